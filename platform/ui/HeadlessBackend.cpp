/*
 * Runs the application without a display: an event loop built on a condition variable, with no
 * widgets behind views or windows. run() alternates between processPending(), which drains the
 * main queue and fires due timers until nothing new turns up, and a short wait that wake() or
 * quit() ends. The mutex guards the flags, the timer heap and the manual clock, and it is released
 * whenever outside work runs, so that work may call back into the backend. With a manual clock,
 * time moves only through advanceClock(), which makes timers repeatable.
 */
#include "platform/ui/HeadlessBackend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/system/Diagnostics.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// How often a blocked loop looks for a termination signal: a signal cannot wake a condition
// variable.
constexpr auto kSignalPollInterval = std::chrono::milliseconds(100);
// A pass that keeps queueing new work is cut off after this many rounds.
constexpr int kMaxRoundsPerPass = 1000;

class HeadlessBackend : public IBackend {
public:
    explicit HeadlessBackend(bool manualClock) : mManualClock(manualClock), mStart(std::chrono::steady_clock::now()) {}

    BackendKind kind() const override { return BackendKind::Headless; }
    std::unique_ptr<IWindowPeer> createWindowPeer(Window&) override { return nullptr; }
    std::unique_ptr<IViewPeer> createViewPeer(View&) override { return nullptr; }

    void run(const std::function<void()>& drainMainQueue) override {
        holdTerminationSignals();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Clears the flag left by an earlier run; a quit() made before this point has no
            // effect.
            mQuit = false;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mQuit) break;
            }
            // The signal first: one that came while the loop waited was there before the work
            // queued meanwhile (an engine's end, say, whose report would install the client).
            if (Application* app = Application::current()) app->takeWaitingTerminationSignal();
            processPending(drainMainQueue);

            std::unique_lock<std::mutex> lock(mMutex);
            // Checked under the same lock the wait releases, so a wake() that came after
            // processPending() is not slept through. The flag stays set here; processPending()
            // clears it.
            if (mQuit || mWoken) continue;
            auto wait = kSignalPollInterval;
            // Sleeps until the first timer is due, within the poll interval: one due in 30 ms
            // gives 30 ms, one in 2 s gives 100 ms, and an overdue one gives 0. Manual time does
            // not pass while waiting, so those timers are ignored here.
            if (!mManualClock && !mTimers.empty()) {
                auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::duration<double>(mTimers.front().due - nowLocked()));
                wait = std::clamp(untilDue, std::chrono::milliseconds(0), kSignalPollInterval);
            }
            mCondition.wait_for(lock, wait, [this] { return mQuit || mWoken; });
        }
    }

    void quit() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mQuit = true;
        mCondition.notify_all();
    }

    void wake() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWoken = true;
        mCondition.notify_all();
    }

    void schedule(double seconds, std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTimers.push_back(Timer{nowLocked() + seconds, mNextSequence++, std::move(task)});
        std::push_heap(mTimers.begin(), mTimers.end(), later);
        mCondition.notify_all();
    }

    void processPending(const std::function<void()>& drainMainQueue) override {
        for (int round = 0; round < kMaxRoundsPerPass; ++round) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Cleared before the queue is drained, so that a wake() arriving during the drain
                // leaves the flag set and earns another round.
                mWoken = false;
            }
            drainMainQueue();
            bool fired = fireDueTimers();
            std::lock_guard<std::mutex> lock(mMutex);
            if (!fired && !mWoken) return;
        }
    }

    // Moves the manual clock and runs what falls due on the way. From 0 with timers at 1 and 3,
    // advancing by 2 fires the first with the clock at 1 and stops at 2; if that task schedules
    // another for 0.5 later, it fires at 1.5. Returns false when the clock is real.
    bool advanceClock(double seconds, const std::function<void()>& drainMainQueue) override {
        if (!mManualClock) return false;
        processPending(drainMainQueue);
        double target;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A negative amount counts as 0, so the clock does not run backwards.
            target = mManualNow + std::max(0.0, seconds);
        }
        for (;;) {
            {
                // Step to each timer in turn so that work a timer queues runs before later timers.
                std::lock_guard<std::mutex> lock(mMutex);
                if (mTimers.empty() || mTimers.front().due > target) {
                    mManualNow = target;
                    break;
                }
                // A timer scheduled with a negative delay is due in the past; the maximum keeps
                // the clock from following it.
                mManualNow = std::max(mManualNow, mTimers.front().due);
            }
            processPending(drainMainQueue);
        }
        processPending(drainMainQueue);
        return true;
    }

    void announce(Window*, const std::string& text, int priority) override {
        platform::Diagnostic(platform::DiagnosticSeverity::Info)
            << "Accessibility announcement (priority " << priority << "): " << text;
    }

    void openUrl(const std::string& url) override {
        platform::Diagnostic(platform::DiagnosticSeverity::Info)
            << "No display to open a browser on; not opening " << url;
    }

    bool click(View& view) override {
        auto* button = dynamic_cast<Button*>(&view);
        // False for a view that is not a button, and otherwise whatever performClick() returns.
        return button && button->performClick();
    }

    bool pressKey(Window& window, Key key) override { return window.handleKey(key); }

    bool pressCloseButton(Window& window) override {
        window.performClose();
        return true;
    }

    bool capture(Window&, const std::string&) override { return false; }

    bool frameOnScreen(View&, Rect&) override { return false; }
    bool showsFocusRing(View&) override { return false; }

private:
    struct Timer {
        double due;
        uint64_t sequence;
        std::function<void()> task;
    };

    // Heap order: the earliest due time first, then the order of scheduling.
    static bool later(const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }

    // Seconds on the clock in use, the real one counting from construction. The caller must hold
    // mMutex, which guards mManualNow.
    double nowLocked() const {
        if (mManualClock) return mManualNow;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
    }

    bool fireDueTimers() {
        // Tasks are moved out under the lock and run after it is released, because a task that
        // calls schedule() would otherwise lock the mutex twice. A timer added by a task waits for
        // the next round, even with no delay.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            double now = nowLocked();
            while (!mTimers.empty() && mTimers.front().due <= now) {
                std::pop_heap(mTimers.begin(), mTimers.end(), later);
                due.push_back(std::move(mTimers.back().task));
                mTimers.pop_back();
            }
        }
        for (auto& task : due) task();
        return !due.empty();
    }

    const bool mManualClock;
    const std::chrono::steady_clock::time_point mStart;
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mQuit = false;
    bool mWoken = false;
    double mManualNow = 0;
    uint64_t mNextSequence = 0;
    std::vector<Timer> mTimers;
};

}  // namespace

std::unique_ptr<IBackend> makeHeadlessBackend(bool manualClock) {
    return std::make_unique<HeadlessBackend>(manualClock);
}

}  // namespace platform::ui
