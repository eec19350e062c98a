#include "platform/ui/Application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/ui/TerminationSignals.h"
#include "platform/ui/Window.h"
#include "tests/support/TerminationSignalCases.h"

namespace ui = platform::ui;

namespace {

std::shared_ptr<ui::Application> manualApp() {
    ui::Application::Options options;
    options.backend = ui::BackendKind::Headless;
    options.manualClock = true;
    return ui::Application::create(options);
}

struct RecordingDelegate : ui::IApplicationDelegate {
    void applicationDidFinishLaunching() override {
        ++launches;
        if (onLaunch) onLaunch();
    }
    ui::TerminateReply applicationShouldTerminate() override {
        ++terminationRequests;
        return reply;
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return terminateAfterLastWindow; }
    void applicationWillTerminate() override { ++willTerminate; }

    std::function<void()> onLaunch;
    ui::TerminateReply reply = ui::TerminateReply::Now;
    bool terminateAfterLastWindow = true;
    int launches = 0;
    int terminationRequests = 0;
    int willTerminate = 0;
};

// A headless application on the real clock, whose loop runs as the installer's does.
std::shared_ptr<ui::Application> headlessApp() {
    ui::Application::Options options;
    options.backend = ui::BackendKind::Headless;
    return ui::Application::create(options);
}

// A delegate that refuses every termination, so that a test counts the requests; the test
// sets it on the application once it has said what a launch does.
std::shared_ptr<RecordingDelegate> refusingDelegate() {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->reply = ui::TerminateReply::Cancel;
    return delegate;
}

TEST(ApplicationTest, MainQueueRunsEveryThreadsTasksOnTheMainThreadInOrder) {
    auto app = manualApp();
    constexpr int kThreads = 4;
    constexpr int kTasks = 200;
    std::vector<std::vector<int>> seen(kThreads);
    bool allOnMain = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i)
                app->runOnMainQueue([&, t, i] {
                    allOnMain = allOnMain && app->isMainThread();
                    seen[t].push_back(i);
                });
        });
    for (auto& thread : threads) thread.join();
    app->processPendingWork();

    EXPECT_TRUE(allOnMain);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kTasks)) << "thread " << t;
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(ApplicationTest, TimersFireInDueOrderAsTheManualClockReachesThem) {
    auto app = manualApp();
    std::vector<std::string> fired;
    app->runAfter(2.0, [&] { fired.push_back("2s"); });
    app->runAfter(0.5, [&] {
        fired.push_back("0.5s");
        // Scheduled from a timer: due at 1.5 s on the same clock.
        app->runAfter(1.0, [&] { fired.push_back("1.5s"); });
    });
    app->runAfter(2.0, [&] { fired.push_back("2s second"); });

    app->advanceClock(0.4);
    EXPECT_TRUE(fired.empty());
    app->advanceClock(1.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"0.5s", "1.5s"}));
    app->advanceClock(0.1);
    EXPECT_EQ(fired, (std::vector<std::string>{"0.5s", "1.5s", "2s", "2s second"}));
}

TEST(ApplicationTest, ATaskThatThrowsDoesNotStopTheOthers) {
    auto app = manualApp();
    int ran = 0;
    app->runOnMainQueue([] { throw std::runtime_error("boom"); });
    app->runOnMainQueue([&] { ++ran; });
    app->runAfter(1, [] { throw 42; });
    app->runAfter(1, [&] { ++ran; });
    app->advanceClock(1);
    EXPECT_EQ(ran, 2);
}

TEST(ApplicationTest, TerminationAsksTheDelegateAndEndsTheRunOnlyWhenAllowed) {
    auto app = headlessApp();
    auto delegate = refusingDelegate();
    delegate->onLaunch = [&] {
        app->terminate();  // refused
        app->runAfter(0.05, [&] {
            delegate->reply = ui::TerminateReply::Now;
            app->terminate();
        });
    };
    app->setDelegate(delegate);

    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(delegate->launches, 1);
    EXPECT_EQ(delegate->terminationRequests, 2);
    EXPECT_EQ(delegate->willTerminate, 1);
    EXPECT_TRUE(app->isTerminated());
}

// Every signal by which a terminal or a session ends a program, during the run and before
// the loop's first pass: one termination request each, once the delegate has launched, and
// the process goes on to end as the delegate says.
TEST(ApplicationTest, EveryTerminationSignalIsATerminationRequest) {
    // The table every loop and every test of the signals reads.
    EXPECT_EQ(platform::ui::terminationSignals(), (std::vector<int>{SIGHUP, SIGINT, SIGQUIT, SIGTERM}));
    for (bool beforeTheLoop : {false, true}) {
        for (const testsupport::TerminationSignalCase& c : testsupport::terminationSignalCases()) {
            SCOPED_TRACE(std::string(c.name) + (beforeTheLoop ? " before the loop" : " during the run"));
            ui::Application::Options options;
            options.backend = ui::BackendKind::Headless;
            auto app = ui::Application::create(options);
            auto delegate = std::make_shared<RecordingDelegate>();
            int requestsAtLaunch = -1;
            delegate->onLaunch = [&] {
                requestsAtLaunch = delegate->terminationRequests;
                if (!beforeTheLoop) std::raise(c.signal);
            };
            app->setDelegate(delegate);
            if (beforeTheLoop) {
                // As the installer's main does first: from now on the signal waits for the loop.
                ui::holdTerminationSignals();
                std::raise(c.signal);
            }

            app->run();
            EXPECT_EQ(delegate->launches, 1);
            EXPECT_EQ(requestsAtLaunch, 0) << "the request came before the delegate launched";
            EXPECT_EQ(delegate->terminationRequests, 1);
            EXPECT_TRUE(app->isTerminated());
            EXPECT_FALSE(ui::takeTerminationRequest()) << "the signal was taken once";
        }
    }
}

// A signal and a task queued after it while the loop waits (an engine's end, whose report
// would install the client, just after a SIGTERM): the loop takes the signal first, so the
// task meets a run already asked to end.
TEST(ApplicationTest, ASignalIsTakenBeforeTheWorkQueuedAfterIt) {
    auto app = headlessApp();
    auto delegate = refusingDelegate();
    int requestsWhenTheTaskRan = -1;
    std::thread engine;
    delegate->onLaunch = [&] {
        ui::holdTerminationSignals();
        engine = std::thread([&] {
            // Long enough for the loop to be waiting, whatever the load.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), SIGTERM);
            app->runOnMainQueue([&] {
                requestsWhenTheTaskRan = delegate->terminationRequests;
                app->stop();
            });
        });
    };
    app->setDelegate(delegate);
    app->run();
    engine.join();
    EXPECT_EQ(requestsWhenTheTaskRan, 1) << "the task queued after the signal ran before it was taken";
    EXPECT_FALSE(ui::takeTerminationRequest()) << "the signal was taken once";
}

// A signal sent while the loop is busy (running the task that is about to do what cannot be
// undone) is heard by that task when it asks, before the loop would have taken it, and once.
TEST(ApplicationTest, AStepThatCannotBeUndoneHearsTheSignalSentWhileTheLoopWasBusy) {
    auto app = headlessApp();
    auto delegate = refusingDelegate();
    std::vector<std::pair<bool, int>> asked;
    delegate->onLaunch = [&] {
        ui::holdTerminationSignals();
        app->runOnMainQueue([&] {
            asked.emplace_back(app->takeWaitingTerminationSignal(), delegate->terminationRequests);
            kill(getpid(), SIGTERM);
            asked.emplace_back(app->takeWaitingTerminationSignal(), delegate->terminationRequests);
            asked.emplace_back(app->takeWaitingTerminationSignal(), delegate->terminationRequests);
            app->stop();
        });
    };
    app->setDelegate(delegate);
    app->run();
    EXPECT_EQ(asked, (std::vector<std::pair<bool, int>>{{false, 0}, {true, 1}, {false, 1}}));
    EXPECT_EQ(delegate->terminationRequests, 1) << "the loop heard it again";
}

TEST(ApplicationTest, ClosingTheLastVisibleWindowTerminatesWhenTheDelegateSaysSo) {
    for (bool terminateAfterLastWindow : {true, false}) {
        auto app = manualApp();
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->terminateAfterLastWindow = terminateAfterLastWindow;
        app->setDelegate(delegate);
        ui::Window first(ui::Size{100, 100});
        ui::Window second(ui::Size{100, 100});
        first.makeKeyAndOrderFront();
        second.makeKeyAndOrderFront();
        EXPECT_EQ(app->mainWindow(), &second);

        first.close();
        app->processPendingWork();
        EXPECT_FALSE(app->isTerminated()) << "one window is still open";
        second.close();
        app->processPendingWork();
        EXPECT_EQ(app->isTerminated(), terminateAfterLastWindow);
        EXPECT_EQ(app->mainWindow(), nullptr);
    }
}

TEST(ApplicationTest, AnnouncementsAreKeptAndUrlsGoToTheTestOpener) {
    auto app = manualApp();
    std::vector<std::string> opened;
    app->setUrlOpenerForTesting([&](const std::string& url) { opened.push_back(url); });
    app->postAccessibilityAnnouncement(nullptr, "Opening Halvo.", 90);
    app->openUrl("https://example.test/");
    ASSERT_EQ(app->announcements().size(), 1u);
    EXPECT_EQ(app->announcements()[0].text, "Opening Halvo.");
    EXPECT_EQ(app->announcements()[0].priority, 90);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/"});
}

}  // namespace
