/*
 * Ties a backend, GTK or headless, to a queue of tasks, a delegate and a list of windows. Posted
 * tasks wait under a mutex until the backend calls drainMainQueue, which run(),
 * processPendingWork() and advanceClock() each hand to it. run() queues the launch first and then
 * stays in the backend until stop() asks it to quit. Both ways to terminate put the question to
 * the delegate and meet in terminateWith, which announces the end before stopping. Closing the
 * last visible window can lead there too, if the delegate agrees.
 */
#include "platform/ui/Application.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "platform/system/Diagnostics.h"
#include "platform/ui/GtkBackend.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// Does not own the application: create() sets it and the destructor clears it.
std::atomic<Application*> gCurrent{nullptr};

// Exceptions end at the task boundary: one failing task must not take the loop down.
void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        platform::Diagnostic(platform::DiagnosticSeverity::Error) << "A main-queue task threw: " << e.what();
    } catch (...) {
        platform::Diagnostic(platform::DiagnosticSeverity::Error) << "A main-queue task threw an unknown exception";
    }
}

}  // namespace

std::shared_ptr<Application> Application::create(const Options& options) {
    std::unique_ptr<IBackend> backend;
    bool displayUnavailable = false;
    if (options.backend != BackendKind::Headless) {
        backend = makeGtkBackend();
        if (!backend) {
            // Only an explicit request for GTK fails without a display; otherwise the headless
            // backend takes over and mDisplayUnavailable records why.
            if (options.backend == BackendKind::Gtk) {
                platform::Diagnostic(platform::DiagnosticSeverity::Error) << "No display can be opened for the window";
                return nullptr;
            }
            platform::Diagnostic(platform::DiagnosticSeverity::Info)
                << "No display available: running without a window";
            displayUnavailable = true;
        }
    }
    if (!backend) backend = makeHeadlessBackend(options.manualClock);
    std::shared_ptr<Application> app(new Application(std::move(backend)));
    app->mDisplayUnavailable = displayUnavailable;
    gCurrent.store(app.get());
    return app;
}

Application* Application::current() { return gCurrent.load(); }

Application::Application(std::unique_ptr<IBackend> backend)
    : mBackend(std::move(backend)), mMainThread(std::this_thread::get_id()) {}

Application::~Application() {
    Application* self = this;
    // Clears the pointer only while it still names this object, so destroying an older application
    // leaves a newer one current. A failed exchange overwrites its first argument, hence the local
    // copy of `this`.
    gCurrent.compare_exchange_strong(self, nullptr);
}

int Application::run() {
    // Queued and not called here, so the delegate is launched from inside the running loop. After
    // an earlier stop() the loop is not entered at all.
    if (!mLaunched) runOnMainQueue([this] { finishLaunching(); });
    if (!mTerminated) mBackend->run([this] { drainMainQueue(); });
    return 0;
}

void Application::finishLaunching() {
    if (mLaunched) return;
    // Set before the delegate is called, so a launch that comes back here, through a termination
    // signal for instance, does not launch twice.
    mLaunched = true;
    if (mDelegate) mDelegate->applicationDidFinishLaunching();
}

void Application::terminate() {
    if (mTerminating) return;
    terminateWith(mDelegate ? mDelegate->applicationShouldTerminate() : TerminateReply::Now);
}

void Application::terminateAfterSignal() {
    if (mTerminating) return;
    // A signal that came with the process, before the loop's first pass, meets the delegate
    // launched as any later one does: the run it starts then ends as asked.
    finishLaunching();
    terminateWith(mDelegate ? mDelegate->applicationShouldTerminateAfterSignal() : TerminateReply::Now);
}

bool Application::takeWaitingTerminationSignal() {
    // True means that a request was found, even if the delegate then cancels the termination.
    if (!takeTerminationRequest()) return false;
    terminateAfterSignal();
    return true;
}

void Application::terminateWith(TerminateReply reply) {
    // A cancelled request leaves mTerminating false, so a later one asks the delegate again.
    if (reply == TerminateReply::Cancel) return;
    auto delegate = mDelegate;
    // Set before the delegate is told: a terminate() called from applicationWillTerminate returns
    // at once and does not recurse.
    mTerminating = true;
    if (delegate) delegate->applicationWillTerminate();
    stop();
}

void Application::stop() {
    mTerminated = true;
    mBackend->quit();
}

void Application::runOnMainQueue(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue.push_back(std::move(task));
    }
    // Called after the lock is released, so a loop that wakes at once does not have to wait for
    // the mutex.
    mBackend->wake();
}

void Application::runAfter(double seconds, std::function<void()> task) {
    if (!task) return;
    // A negative delay counts as zero. The task goes to the backend's timer and not through the
    // queue, so it needs its own guard against exceptions.
    mBackend->schedule(std::max(0.0, seconds), [task = std::move(task)] { runGuarded(task); });
}

void Application::drainMainQueue() {
    // Tasks queued while these run wait for the next pass, which keeps the order.
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // The tasks run after the lock is released; one that calls runOnMainQueue would otherwise
        // block on the mutex its own thread holds.
        batch.swap(mQueue);
    }
    for (auto& task : batch) runGuarded(task);
}

void Application::processPendingWork() {
    mBackend->processPending([this] { drainMainQueue(); });
}

bool Application::advanceClock(double seconds) {
    return mBackend->advanceClock(seconds, [this] { drainMainQueue(); });
}

bool Application::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    // Measured in real time, whatever clock the backend keeps. The test comes after the work and
    // before the deadline check, so even a timeout of 0 gives one pass and one look at `done`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        processPendingWork();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A hidden main window stays remembered and is returned again once it is visible.
Window* Application::mainWindow() const { return mMainWindow && mMainWindow->isVisible() ? mMainWindow : nullptr; }

void Application::postAccessibilityAnnouncement(Window* window, const std::string& text, int priority) {
    mAnnouncements.push_back(Announcement{text, priority});
    mBackend->announce(window, text, priority);
}

void Application::openUrl(const std::string& url) {
    if (mUrlOpener) {
        mUrlOpener(url);
        return;
    }
    mBackend->openUrl(url);
}

void Application::registerWindow(Window& window) { mWindows.push_back(&window); }

void Application::unregisterWindow(Window& window) {
    mWindows.erase(std::remove(mWindows.begin(), mWindows.end(), &window), mWindows.end());
    // The pointer does not own the window, so it must be dropped here or mainWindow() would follow
    // it after the window is gone.
    if (mMainWindow == &window) mMainWindow = nullptr;
}

void Application::windowDidBecomeMain(Window& window) { mMainWindow = &window; }

void Application::windowDidClose(Window& window) {
    bool anyVisible = std::any_of(mWindows.begin(), mWindows.end(), [](Window* w) { return w->isVisible(); });
    if (anyVisible) return;
    // As after a click on the close button: the question comes once the close has finished.
    runOnMainQueue([this] {
        // Looked at again because tasks queued earlier may have shown a window in the meantime;
        // the delegate is then not asked.
        bool anyStillVisible = std::any_of(mWindows.begin(), mWindows.end(), [](Window* w) { return w->isVisible(); });
        if (!anyStillVisible && mDelegate && mDelegate->applicationShouldTerminateAfterLastWindowClosed()) terminate();
    });
}

}  // namespace platform::ui
