#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Backend.h"

namespace platform::ui {

class Window;

enum class ActivationPolicy {
    Regular = 0,     // a normal application with its windows in the task bar
    Accessory = 1,   // no task-bar entry and no menu
    Prohibited = 2,  // no interface at all
};

struct Announcement {
    std::string text;
    int priority = 0;
};

// The process's interface: its loop, its main queue and timers, its windows and its
// delegate. One exists at a time; the thread that creates it is the main thread, and every
// call below is for the main thread unless it says otherwise.
//
// The GTK backend draws real windows; the headless one keeps the same model with nothing
// drawn (silent runs, tests, no display). A headless application can run its timers on a
// manual clock that only advanceClock moves, so tests drive time themselves.
class Application {
public:
    struct Options {
        BackendKind backend = BackendKind::Automatic;
        // Headless only: timers follow a clock that only advanceClock moves.
        bool manualClock = false;
    };

    // The process's application. Automatic falls back to headless (logged) when no display
    // can be opened; an explicit GTK request then gives null.
    static std::shared_ptr<Application> create(const Options& options);
    // The application alive now, or null.
    static Application* current();

    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    BackendKind backendKind() const { return mBackend->kind(); }
    // Automatic found no display and fell back to headless: nobody can see a window.
    bool displayUnavailable() const { return mDisplayUnavailable; }
    IBackend& backend() { return *mBackend; }

    void setDelegate(std::shared_ptr<IApplicationDelegate> delegate) { mDelegate = std::move(delegate); }
    const std::shared_ptr<IApplicationDelegate>& delegate() const { return mDelegate; }

    ActivationPolicy activationPolicy() const { return mActivationPolicy; }
    void setActivationPolicy(ActivationPolicy policy) { mActivationPolicy = policy; }

    // Runs the loop until the application terminates or is stopped; the delegate hears
    // applicationDidFinishLaunching first. Every termination signal (TerminationSignals.h) asks
    // for termination while it runs. Returns 0.
    int run();
    // Tells the delegate that launching finished, without running the loop (tests); once.
    void finishLaunching();
    // Asks the delegate, then ends the loop unless it answers Cancel.
    void terminate();
    // The same for a termination signal (the delegate's applicationShouldTerminateAfterSignal),
    // once the delegate has heard applicationDidFinishLaunching.
    void terminateAfterSignal();
    // Main thread: takes a termination signal that waits (TerminationSignals.h) and asks for
    // termination as terminateAfterSignal does; true when one waited. Both loops take signals
    // through it, and so does a step that cannot be undone, just before it: a signal sent
    // before the step is then heard before it, wherever the loop stood when it came.
    bool takeWaitingTerminationSignal();
    bool isTerminated() const { return mTerminated; }
    // Ends the loop without asking anyone.
    void stop();

    // Any thread: runs `task` on the main thread, in the order queued.
    void runOnMainQueue(std::function<void()> task);
    // Any thread: runs `task` on the main thread once `seconds` have passed.
    void runAfter(double seconds, std::function<void()> task);
    bool isMainThread() const { return std::this_thread::get_id() == mMainThread; }

    // Runs what is due now (queued tasks, due timers, pending input) without blocking.
    void processPendingWork();
    // Manual clock only: moves the clock on by `seconds`, firing the timers that fall due in
    // order; false with a real clock.
    bool advanceClock(double seconds);
    // Keeps processing work until `done` answers true or `timeoutSeconds` of real time pass.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

    // The visible window shown last, or null.
    Window* mainWindow() const;
    const std::vector<Window*>& windows() const { return mWindows; }

    // Asks assistive technology to read `text` (priority 90 is high). Every announcement is
    // also kept in announcements().
    void postAccessibilityAnnouncement(Window* window, const std::string& text, int priority);
    const std::vector<Announcement>& announcements() const { return mAnnouncements; }

    // Opens a web address in the user's browser, or hands it to the opener a test set.
    void openUrl(const std::string& url);
    void setUrlOpenerForTesting(std::function<void(const std::string&)> opener) { mUrlOpener = std::move(opener); }

    // Called by windows.
    void registerWindow(Window& window);
    void unregisterWindow(Window& window);
    void windowDidBecomeMain(Window& window);
    void windowDidClose(Window& window);

private:
    explicit Application(std::unique_ptr<IBackend> backend);
    void terminateWith(TerminateReply reply);
    void drainMainQueue();

    std::unique_ptr<IBackend> mBackend;
    std::shared_ptr<IApplicationDelegate> mDelegate;
    ActivationPolicy mActivationPolicy = ActivationPolicy::Regular;
    std::thread::id mMainThread;
    bool mDisplayUnavailable = false;
    bool mLaunched = false;
    bool mTerminating = false;
    bool mTerminated = false;
    std::mutex mQueueMutex;
    std::vector<std::function<void()>> mQueue;
    std::vector<Window*> mWindows;
    Window* mMainWindow = nullptr;
    std::vector<Announcement> mAnnouncements;
    std::function<void(const std::string&)> mUrlOpener;
};

}  // namespace platform::ui
