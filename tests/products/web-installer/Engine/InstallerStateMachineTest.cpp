/*
 * Drives InstallerStateMachine with a scripted installer core and checks the transitions, progress
 * reports, core calls and telemetry results that come out. ScriptedCore logs the step calls and
 * keeps the callbacks the machine hands it, and a test moves the run on by invoking them through
 * complete(), answerPrior(), fail() or progress(). The fixture joins that core, a
 * RecordingTelemetry and a TransitionRecorder to a machine made by build(). A run can go on in
 * other threads after start() returns, so tests wait for a transition or a call before acting on
 * it, and let go of the machine with settle() or release() before comparing full records.
 */
#include "products/web-installer/Engine/InstallerStateMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "products/web-installer/Engine/IInstallerCore.h"
#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"
#include "tests/products/web-installer/Engine/support/TransitionRecorder.h"

using engine_support::RecordingTelemetry;
using engine_support::Step;
using engine_support::TransitionRecorder;
using webinstaller::InstallerState;
using webinstaller::InstallerStateMachine;
using webinstaller::PriorInstallationState;
using webinstaller::RequestedInstallMode;
using webinstaller::TelemetryResultCodes;

namespace {

using S = InstallerState;

// An installer core whose steps finish when the test says so. Every call is noted by name.
class ScriptedCore : public webinstaller::IInstallerCore {
public:
    // This flag and priorAnswer are plain fields read without mMutex, so a test sets them before
    // it starts the machine.
    bool osSupported = true;
    // When set, checkPriorInstallation answers at once; otherwise the test answers.
    std::optional<PriorInstallationState> priorAnswer;

    // Returns a copy, so a test can walk the log while the machine's threads still add to it.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Takes mMutex through calls(), so it must not be used where the lock is already held.
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& call : calls()) n += call == name ? 1 : 0;
        return n;
    }
    // Waits (generously) until the step was called `times` times.
    bool waitForCall(const std::string& name, int times = 1) const {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate runs with mMutex held, so it counts in mCalls directly; calling count()
        // here would lock the same non-recursive mutex twice. A call made before the wait began
        // counts too, because the predicate is checked first.
        return mCalled.wait_for(lock, std::chrono::seconds(30), [&] {
            int n = 0;
            for (const auto& call : mCalls) n += call == name ? 1 : 0;
            return n >= times;
        });
    }
    // The completion of the latest call of the step, once it was called.
    void complete(const std::string& step) {
        // A failed ASSERT leaves only this helper, not the test that called it. The completion
        // then runs on the calling thread with mMutex free, as the machine may call straight back
        // into this core, for example to clean up before the next step.
        ASSERT_TRUE(waitForCall(step));
        take(step)();
    }
    // Answers a check that was left open because priorAnswer was empty. The callback stays stored,
    // so it can be invoked late, even after the run has ended.
    void answerPrior(PriorInstallationState answer) {
        ASSERT_TRUE(waitForCall("checkPriorInstallation"));
        std::function<void(PriorInstallationState)> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mPriorCallback;
        }
        callback(answer);
    }
    // Reports a failure at once on the calling thread, without waiting for a step to begin. The
    // callback must have been set through initCallbacksEx() first, since invoking an empty
    // std::function throws.
    void fail(TelemetryResultCodes code) {
        std::function<void(TelemetryResultCodes)> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mError;
        }
        callback(code);
    }
    // Like fail(), this invokes a copy outside the lock. The core does not say which step the
    // figure belongs to; the state recorded with it comes from the machine.
    void progress(int percent) {
        std::function<void(int)> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callback = mProgress;
        }
        callback(percent);
    }

    void init(std::shared_ptr<webinstaller::IDownloadManager>, std::shared_ptr<webinstaller::IWebInstallerTelemetry>,
              const std::string&) override {}
    void initCallbacksEx(const std::function<void(int)>& progress,
                         const std::function<void(TelemetryResultCodes)>& error) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mProgress = progress;
        mError = error;
    }
    // Fixed answers that leave no entry in the log, so a test that compares calls() does not see
    // that they were asked for.
    InstallationStatus isHalvoInstalled() const override { return 2; }
    webinstaller::OperationResult launchHalvo() const override { return {}; }
    bool shouldDownloadMinimalInstaller() const override { return false; }
    bool supportsMinimalInstaller() const override { return false; }
    bool cleanUpDownloadPart() override { return note("cleanUpDownloadPart", false); }
    bool cleanUpInstallPart() override { return note("cleanUpInstallPart", false); }
    bool cleanUpMinimalInstallerDownloadPart() override { return note("cleanUpMinimalInstallerDownloadPart", false); }
    bool cleanUpMinimalInstallerInstallPart() override { return note("cleanUpMinimalInstallerInstallPart", false); }
    bool cleanUpAppBundleDownloadPart() override { return note("cleanUpAppBundleDownloadPart", true); }
    bool cleanUpAppBundleInstallPart() override { return note("cleanUpAppBundleInstallPart", true); }
    void beginRun() override { note("beginRun", true); }
    void cancelInstallation() override { note("cancelInstallation", true); }
    void cancelMinimalInstallerDownload() const override { note("cancelMinimalInstallerDownload", true); }
    void cancelAppBundleDownload() const override { note("cancelAppBundleDownload", true); }
    void downloadMinimalInstaller(const std::function<void()>& done) override {
        keep("downloadMinimalInstaller", done);
    }
    bool installMinimalInstaller(const std::function<void()>& done) override {
        keep("installMinimalInstaller", done);
        return true;
    }
    void downloadAppBundleArchive(const std::function<void()>& done) override {
        keep("downloadAppBundleArchive", done);
    }
    void unpackAppBundleArchive(const std::function<void()>& done) override { keep("unpackAppBundleArchive", done); }
    void setInstallerStartTimeMetric(const TimePoint&) override {}
    // The call is logged and the callback stored before any answer is given. An immediate answer
    // runs inside this very call, so mMutex must be free by then: with NotInstalled the machine
    // can go on to the download, which locks it again in keep().
    void checkPriorInstallation(const std::function<void(PriorInstallationState)>& answer) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back("checkPriorInstallation");
            mPriorCallback = answer;
        }
        mCalled.notify_all();
        if (priorAnswer) answer(*priorAnswer);
    }
    bool closeAlreadyRunningApp() const override { return true; }
    std::pair<TelemetryResultCodes, std::string> getPriorInstallationTelemetryCodes() const override { return {}; }
    bool isOSSupported() const override { return osSupported; }
    std::pair<int, uint64_t> get7zArchiveDetails(platform::ReadOnlyFile&, const std::string&,
                                                 const ExtractionErrorCallback&) override {
        return {0, 0};
    }
    bool unzipAndCleanUpArchive(const std::string&, const std::string&, const AppManifestInfo&) override {
        return false;
    }
    void createProgressThread(const int&) override {}
    void stopProgressThread() override {}
    bool doExtraction(platform::ReadOnlyFile&, const std::string&) override { return false; }

private:
    // Const because some of the cancel methods that use it are const, which is also why the log,
    // the mutex and the condition variable are mutable. Waiters are notified after the lock is
    // dropped, so they can take it at once.
    bool note(const std::string& name, bool answer) const {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back(name);
        }
        mCalled.notify_all();
        return answer;
    }
    // Logs the call and stores its completion under one lock, so whoever sees the call in
    // waitForCall() also finds the completion in take(). A second call of the same step replaces
    // the first completion, so after a retry complete() finishes the new attempt.
    void keep(const std::string& name, const std::function<void()>& done) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back(name);
            mDone[name] = done;
        }
        mCalled.notify_all();
    }
    // Copies the completion and leaves it in the map. at() throws for a step that was not asked
    // for, which is why complete() waits for the call first.
    std::function<void()> take(const std::string& name) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDone.at(name);
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mCalled;
    mutable std::vector<std::string> mCalls;
    // The latest completion of each step, under the name the step has in mCalls.
    std::map<std::string, std::function<void()>> mDone;
    std::function<void(PriorInstallationState)> mPriorCallback;
    std::function<void(int)> mProgress;
    std::function<void(TelemetryResultCodes)> mError;
};

// Drops the test's reference and waits until the runs and callbacks that still hold the
// machine are over, so everything they do is recorded.
void release(std::shared_ptr<InstallerStateMachine>& machine) {
    // The weak pointer expires once the last owner is gone, including a run still busy on another
    // thread. The core outlives this wait and still holds the callbacks it was given, so the wait
    // can succeed only if those do not own the machine. After 30 seconds it gives up and the
    // assertion fails.
    std::weak_ptr<InstallerStateMachine> watch = machine;
    machine.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(watch.expired());
}

// Holds one machine with its core, telemetry and recorder. The members are public because the case
// lambdas in the stop test reach them through a reference to this base class, which protected
// access would not allow.
class InstallerStateMachineTest : public ::testing::Test {
public:
    // The machine is joined to whatever mCore and mTelemetry point to now, so a test that wants
    // fresh ones must replace them before this call. Without callbacks, only the recorder is left
    // out; the core and telemetry are still attached.
    void build(RequestedInstallMode mode = RequestedInstallMode::Default, bool withCallbacks = true) {
        mMachine = std::make_shared<InstallerStateMachine>(mode);
        mMachine->init(mCore, mTelemetry);
        if (withCallbacks) mMachine->initCallbacks(mRecorder.stateCallback(), mRecorder.progressCallback());
    }
    // Starts a fresh install and waits until the archive download was asked for.
    void startDownloading() {
        mCore->priorAnswer = PriorInstallationState::NotInstalled;
        build();
        mMachine->start();
        // The reported transition and the call to the core are separate events, so both are
        // awaited. Afterwards a test may use fail() or progress() directly, although neither of
        // them waits for the step.
        ASSERT_TRUE(mRecorder.waitFor(S::DownloadingAppBundle));
        ASSERT_TRUE(mCore->waitForCall("downloadAppBundleArchive"));
    }
    // Waits for the run bodies, so what they did is all recorded.
    void settle() { release(mMachine); }

    // Shared with the machine, so these stay readable after settle() has let the machine go. Tests
    // that loop over cases put new ones here for each case to start from empty logs.
    std::shared_ptr<ScriptedCore> mCore = std::make_shared<ScriptedCore>();
    std::shared_ptr<RecordingTelemetry> mTelemetry = std::make_shared<RecordingTelemetry>();
    // Declared before mMachine, so when the fixture is destroyed its reference to the machine is
    // dropped before the recorder goes.
    TransitionRecorder mRecorder;
    std::shared_ptr<InstallerStateMachine> mMachine;
};

TEST_F(InstallerStateMachineTest, FreshInstallRunsEveryStepInOrder) {
    startDownloading();
    // Both steps report through the same progress callback. 40 is sent while downloading and 70
    // while extracting, and the checks below expect each under the state the machine was in.
    mCore->progress(40);
    mCore->complete("downloadAppBundleArchive");
    ASSERT_TRUE(mRecorder.waitFor(S::InstallingAppBundle));
    mCore->progress(70);
    mCore->complete("unpackAppBundleArchive");
    ASSERT_TRUE(mRecorder.waitFor(S::Final));
    settle();

    EXPECT_EQ(mRecorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                    {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                    {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                                    {S::InstallingAppBundle, S::Final, 0}}));
    EXPECT_EQ(mRecorder.progressIn(S::DownloadingAppBundle), std::vector<int>{40});
    EXPECT_EQ(mRecorder.progressIn(S::InstallingAppBundle), std::vector<int>{70});
    // Each step cleans up before it works; Final cleans up the download parts.
    EXPECT_EQ(mCore->calls(), (std::vector<std::string>{
                                  "beginRun", "checkPriorInstallation", "cleanUpAppBundleDownloadPart",
                                  "downloadAppBundleArchive", "cleanUpAppBundleInstallPart", "unpackAppBundleArchive",
                                  "cleanUpAppBundleDownloadPart", "cleanUpMinimalInstallerDownloadPart"}));
    // A run that succeeds makes the machine send no telemetry result of its own.
    EXPECT_TRUE(mTelemetry->results().empty());
}

// Each row gives the answer to the check and the one step that must follow it. Where that step is
// an error, its code is also the only result sent: 12 for an upgrade with nothing installed, 113
// for an unknown installation, 14 for an unsupported system.
TEST_F(InstallerStateMachineTest, PriorInstallationOutcomes) {
    struct Case {
        const char* name;
        RequestedInstallMode mode;
        bool osSupported;
        PriorInstallationState answer;
        Step last;
        std::vector<int> telemetry;
    };
    const Case cases[] = {
        {"up to date",
         RequestedInstallMode::Default,
         true,
         PriorInstallationState::UpToDate,
         {S::CheckPriorInstallation, S::Final, 0},
         {}},
        {"upgrade",
         RequestedInstallMode::UpgradeOnly,
         true,
         PriorInstallationState::UpgradeAvailable,
         {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
         {}},
        {"nothing to upgrade",
         RequestedInstallMode::UpgradeOnly,
         true,
         PriorInstallationState::NotInstalled,
         {S::CheckPriorInstallation, S::Error, 12},
         {12}},
        // A client nobody could see is neither installed over nor taken for none.
        {"installation unknown",
         RequestedInstallMode::Default,
         true,
         PriorInstallationState::Unknown,
         {S::CheckPriorInstallation, S::Error, 113},
         {113}},
        {"installation unknown, only upgrades asked for",
         RequestedInstallMode::UpgradeOnly,
         true,
         PriorInstallationState::Unknown,
         {S::CheckPriorInstallation, S::Error, 113},
         {113}},
        {"unsupported system",
         RequestedInstallMode::Default,
         false,
         PriorInstallationState::NotInstalled,
         {S::CheckPriorInstallation, S::Error, 14},
         {14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mCore = std::make_shared<ScriptedCore>();
        mTelemetry = std::make_shared<RecordingTelemetry>();
        TransitionRecorder recorder;
        mCore->osSupported = c.osSupported;
        mCore->priorAnswer = c.answer;
        auto machine = std::make_shared<InstallerStateMachine>(c.mode);
        machine->init(mCore, mTelemetry);
        machine->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
        machine->start();
        // Waits for a number of steps, not for a state, because the rows end in Final, Error or
        // DownloadingAppBundle. In the upgrade row the download is left unfinished, and release()
        // must still see the machine go.
        ASSERT_TRUE(recorder.waitForSteps(2));
        release(machine);
        EXPECT_EQ(recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0}, c.last}));
        EXPECT_EQ(mTelemetry->resultCodes(), c.telemetry);
        // An unsupported system is refused before the check, so the core is not asked for it at
        // all, even though the step is reported as leaving CheckPriorInstallation.
        EXPECT_EQ(mCore->count("checkPriorInstallation"), c.osSupported ? 1 : 0);
    }
    // The machine's own results carry the code's text and no HTTP status.
    const auto sent = mTelemetry->results();
    // mTelemetry still belongs to the last row of the table, so the unsupported system must stay
    // last for the message and the code 14 below to match.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, webinstaller::toString(TelemetryResultCodes::OperatingSystemNotSupported));
    EXPECT_EQ(sent[0].errorCode, 14);
    EXPECT_EQ(sent[0].httpStatusCode, 0);
}

TEST_F(InstallerStateMachineTest, RetryReentersTheFailedStep) {
    startDownloading();
    mCore->fail(TelemetryResultCodes::HalvoDownloadFailed);
    ASSERT_TRUE(mRecorder.waitFor(S::Error));
    mMachine->retry();
    // The second arrival in this state is the retry; the first one was recorded by
    // startDownloading().
    ASSERT_TRUE(mRecorder.waitFor(S::DownloadingAppBundle, 2));
    settle();

    const auto steps = mRecorder.steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[2], (Step{S::DownloadingAppBundle, S::Error, 5}));
    EXPECT_EQ(steps[3], (Step{S::Error, S::DownloadingAppBundle, 0}));
    EXPECT_EQ(mCore->count("downloadAppBundleArchive"), 2);
    // Each run begins by lifting what an earlier one cancelled, before its step works.
    const auto calls = mCore->calls();
    // The last three calls belong to the retried run. settle() has waited for that run, so the
    // download request is already in the log.
    const std::vector<std::string> retried(calls.end() - 3, calls.end());
    EXPECT_EQ(retried,
              (std::vector<std::string>{"beginRun", "cleanUpAppBundleDownloadPart", "downloadAppBundleArchive"}));
    const auto sent = mTelemetry->results();
    // The download failure shows as code 5 in the transition, but the machine sends no result for
    // it here. The single result is that of the retry: code 10, with the name of the step entered
    // again as its message.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].resultCode, 10);
    EXPECT_EQ(sent[0].message, "DownloadingAppBundle");
    EXPECT_EQ(sent[0].errorCode, 10);
}

// The cause of the failure decides where a retry goes. After a checksum failure the archive itself
// is in doubt, so it is fetched again; after UnzipFailed the run goes back to the extraction and
// keeps the download.
TEST_F(InstallerStateMachineTest, ARejectedArchiveIsDownloadedAgainOnRetry) {
    struct Case {
        TelemetryResultCodes failure;
        S retried;
    } cases[] = {
        {TelemetryResultCodes::InvalidSha256, S::DownloadingAppBundle},
        {TelemetryResultCodes::Sha256Failed, S::DownloadingAppBundle},
        {TelemetryResultCodes::UnzipFailed, S::InstallingAppBundle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        mCore = std::make_shared<ScriptedCore>();
        mTelemetry = std::make_shared<RecordingTelemetry>();
        // Without this, the steps of the previous case would satisfy the waits in
        // startDownloading() before the new machine had got that far.
        mRecorder.clear();
        startDownloading();
        mCore->complete("downloadAppBundleArchive");
        ASSERT_TRUE(mRecorder.waitFor(S::InstallingAppBundle));
        mCore->fail(c.failure);
        ASSERT_TRUE(mRecorder.waitFor(S::Error));
        mMachine->retry();
        // The five steps are the check, the download, the extraction, the error and the retried
        // step, so the last one recorded is where the retry went.
        ASSERT_TRUE(mRecorder.waitForSteps(5));
        settle();
        EXPECT_EQ(mRecorder.steps().back(), (Step{S::Error, c.retried, 0}));
        EXPECT_EQ(mTelemetry->results().back().message, InstallerStateMachine::stateNameToString(c.retried));
    }
}

TEST_F(InstallerStateMachineTest, RefusedRetriesEndInFinalWithNine) {
    // A failed prior-installation check cannot be entered again.
    mCore->priorAnswer = PriorInstallationState::NotInstalled;
    build(RequestedInstallMode::UpgradeOnly);
    mMachine->start();
    ASSERT_TRUE(mRecorder.waitFor(S::Error));
    mMachine->retry();
    ASSERT_TRUE(mRecorder.waitFor(S::Final));
    settle();
    EXPECT_EQ(mRecorder.steps().back(), (Step{S::Error, S::Final, 9}));
    // 12 comes from the failed check and 10 from the retry, which is reported although it is
    // refused.
    EXPECT_EQ(mTelemetry->resultCodes(), (std::vector<int>{12, 10}));

    // Nor is a retry outside Error.
    mRecorder.clear();
    // The new core has no priorAnswer, so the check stays open until answerPrior() below. The
    // telemetry is kept from the first half and is not looked at again.
    mCore = std::make_shared<ScriptedCore>();
    build();
    mMachine->start();
    ASSERT_TRUE(mRecorder.waitFor(S::CheckPriorInstallation));
    // The check is under way: a run already over never asks for it.
    ASSERT_TRUE(mCore->waitForCall("checkPriorInstallation"));
    mMachine->retry();
    ASSERT_TRUE(mRecorder.waitFor(S::Final));
    // The check's late answer finds the run over and changes nothing.
    mCore->answerPrior(PriorInstallationState::UpgradeAvailable);
    settle();
    EXPECT_EQ(mRecorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                    {S::CheckPriorInstallation, S::Final, 9}}));
}

// Stops the machine in four different states. Each time exactly two more steps must follow, into
// Aborting and on to Final, both with code 0.
TEST_F(InstallerStateMachineTest, StopCancelsWhatRunsAndEndsTheRun) {
    struct Case {
        const char* name;
        // Brings a freshly equipped fixture to the state in which it is to be stopped. An ASSERT
        // that fails inside it leaves only the lambda, and the test goes on.
        std::function<void(InstallerStateMachineTest&)> reach;
        S stoppedIn;
        // The one cancel method the core must receive, or null where there is none to call: a
        // check has no cancel of its own here, and after a failure no step is running.
        const char* cancellation;
        // What the run reports: a stop that cancels a step is a cancelled installation.
        std::vector<int> results;
    };
    const Case cases[] = {
        {"while checking",
         [](InstallerStateMachineTest& t) {
             t.build();
             t.mMachine->start();
             ASSERT_TRUE(t.mRecorder.waitFor(S::CheckPriorInstallation));
         },
         S::CheckPriorInstallation,
         nullptr,
         {106}},
        {"while downloading",
         [](InstallerStateMachineTest& t) { t.startDownloading(); },
         S::DownloadingAppBundle,
         "cancelAppBundleDownload",
         {106}},
        {"while extracting",
         [](InstallerStateMachineTest& t) {
             t.startDownloading();
             t.mCore->complete("downloadAppBundleArchive");
             ASSERT_TRUE(t.mRecorder.waitFor(S::InstallingAppBundle));
         },
         S::InstallingAppBundle,
         "cancelInstallation",
         {106}},
        {"after a failure",
         [](InstallerStateMachineTest& t) {
             t.startDownloading();
             t.mCore->fail(TelemetryResultCodes::HalvoDownloadFailed);
             ASSERT_TRUE(t.mRecorder.waitFor(S::Error));
         },
         S::Error,
         nullptr,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mCore = std::make_shared<ScriptedCore>();
        mTelemetry = std::make_shared<RecordingTelemetry>();
        mRecorder.clear();
        c.reach(*this);
        // The number of steps taken so far differs by case, from one while checking to four after
        // a failure, so the checks below count from here.
        const size_t before = mRecorder.steps().size();
        mMachine->stop();
        ASSERT_TRUE(mRecorder.waitFor(S::Final));
        // What the cancelled step reports later is only logged.
        mCore->fail(TelemetryResultCodes::InstallationCancelled);
        mCore->progress(90);
        settle();

        const auto steps = mRecorder.steps();
        ASSERT_EQ(steps.size(), before + 2);
        EXPECT_EQ(steps[before], (Step{c.stoppedIn, S::Aborting, 0}));
        EXPECT_EQ(steps[before + 1], (Step{S::Aborting, S::Final, 0}));
        // Adds up all three cancel methods, so a cancel sent to the wrong step fails the case as
        // well as a missing one.
        const int cancellations = mCore->count("cancelAppBundleDownload") + mCore->count("cancelInstallation") +
                                  mCore->count("cancelMinimalInstallerDownload");
        EXPECT_EQ(cancellations, c.cancellation ? 1 : 0);
        if (c.cancellation) {
            EXPECT_EQ(mCore->count(c.cancellation), 1);
        }
        for (const auto& report : mRecorder.progress()) EXPECT_NE(report.percent, 90);
        EXPECT_EQ(mTelemetry->resultCodes(), c.results);
        // With the error code of the step's own cancellation report, which reaches the telemetry
        // before or after this one.
        for (const auto& sent : mTelemetry->results()) EXPECT_EQ(sent.errorCode, 0);
    }
}

// A stop asked for right after the start (a signal as the installer starts), whichever of
// the two runs first: the run ends as a cancel, never as a failure. The start that the stop
// overtook enters nothing; a stop before the first step cancels as one during a step does.
TEST_F(InstallerStateMachineTest, AStopRightAfterTheStartIsACancelWhicheverRunsFirst) {
    // Which of the two runs first is up to the scheduler, so the race is repeated. No priorAnswer
    // is set, so the check stays open and only the stop can end the run.
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        mCore = std::make_shared<ScriptedCore>();
        mTelemetry = std::make_shared<RecordingTelemetry>();
        mRecorder.clear();
        build();
        mMachine->start();
        mMachine->stop();
        ASSERT_TRUE(mRecorder.waitFor(S::Final));
        settle();

        const auto steps = mRecorder.steps();
        // The stop alone accounts for two steps, into Aborting and into Final. A start that got
        // there first adds the entry into the check before them.
        ASSERT_GE(steps.size(), 2u);
        for (const Step& step : steps) EXPECT_EQ(step.code, 0) << step;
        EXPECT_EQ(steps.back(), (Step{S::Aborting, S::Final, 0}));
        EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step& step) { return step.to == S::Final; }), 1);
        EXPECT_EQ(mTelemetry->resultCodes(), std::vector<int>{106});
    }
}

TEST_F(InstallerStateMachineTest, CallbacksRunOutsideTheMachinesLock) {
    // A bridge that installs new callbacks from inside one, and a view that takes its time:
    // neither may hold up the machine's other threads.
    startDownloading();
    // Within this test the name hides the function release(); settle() still reaches that
    // function, as it is called from the fixture.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> reinstalled;
    std::promise<bool> progressPassed;
    TransitionRecorder later;
    // Kept out here, so a callback that cannot get through does not wait for them for ever.
    std::future<void> install;
    std::future<void> report;
    // Runs inside the machine's state callback, on the thread that completes the download, and
    // acts only on the entry into extraction. Both promises are set once, since a second
    // set_value() would throw.
    mRecorder.onStep([&](const Step& step) {
        if (step.to != S::InstallingAppBundle) return;
        // Another thread replaces the callbacks while this one is still inside the old one. If the
        // machine held its lock during callbacks, the call could not finish, the wait would end
        // after five seconds and the promise would carry false.
        install = std::async(std::launch::async,
                             [&] { mMachine->initCallbacks(later.stateCallback(), later.progressCallback()); });
        reinstalled.set_value(install.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        // By now the new callbacks are in place, so these 10 percent are expected in `later`, not
        // in mRecorder.
        report = std::async(std::launch::async, [&] { mCore->progress(10); });
        progressPassed.set_value(report.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        released.wait();
    });
    // complete() does not return until the handler is let go, so it needs a thread of its own:
    // here it would block the test before release.set_value() is reached.
    std::thread completing([&] { mCore->complete("downloadAppBundleArchive"); });
    EXPECT_TRUE(reinstalled.get_future().get());
    EXPECT_TRUE(progressPassed.get_future().get());
    release.set_value();
    completing.join();
    mCore->complete("unpackAppBundleArchive");
    ASSERT_TRUE(later.waitFor(S::Final));
    settle();
    EXPECT_EQ(later.progressIn(S::InstallingAppBundle), std::vector<int>{10});
    // The entry into extraction went to the old callback, which was the one running when it was
    // replaced, so `later` sees only the last step.
    EXPECT_EQ(later.steps(), (std::vector<Step>{{S::InstallingAppBundle, S::Final, 0}}));
}

TEST_F(InstallerStateMachineTest, FinalIsTerminal) {
    mCore->priorAnswer = PriorInstallationState::UpToDate;
    build();
    mMachine->start();
    ASSERT_TRUE(mRecorder.waitFor(S::Final));
    // A stop, a second start, a retry and late reports from the core all come after Final. The two
    // steps of the run must remain the only ones, with no progress and no second check.
    mMachine->stop();
    mMachine->start();
    mMachine->retry();
    mCore->progress(50);
    mCore->fail(TelemetryResultCodes::HalvoDownloadFailed);
    settle();
    EXPECT_EQ(mRecorder.steps().size(), 2u);
    EXPECT_TRUE(mRecorder.progress().empty());
    EXPECT_EQ(mCore->count("checkPriorInstallation"), 1);
}

TEST_F(InstallerStateMachineTest, RunsWithoutCallbacks) {
    mCore->priorAnswer = PriorInstallationState::NotInstalled;
    // With no recorder attached there is no transition to wait for, so the core's log is the only
    // evidence of how far the run got.
    build(RequestedInstallMode::Default, false);
    mMachine->start();
    settle();  // waits for the start body, which runs up to the download
    EXPECT_EQ(mCore->count("downloadAppBundleArchive"), 1);
}

TEST_F(InstallerStateMachineTest, ConcurrentRequestsAreMadeOneAtATime) {
    // A download that ends while the user quits, a late failure and progress, all at once:
    // whatever wins, the reports form one chain that ends in Final, and nothing follows it.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        mCore = std::make_shared<ScriptedCore>();
        mRecorder.clear();
        startDownloading();
        // Holds the four threads back until all of them exist, so that their requests overlap as
        // much as possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            mCore->complete("downloadAppBundleArchive");
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            mMachine->stop();
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            mCore->fail(TelemetryResultCodes::HalvoDownloadFailed);
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) mCore->progress(i);
        });
        go = true;
        for (auto& thread : threads) thread.join();
        // The stop gets the run to Final whichever request wins: a failure leaves the machine in
        // Error, where a stop still works, and an extraction that has begun is never completed
        // here, so it cannot end the run by itself.
        ASSERT_TRUE(mRecorder.waitFor(S::Final));
        settle();

        const auto steps = mRecorder.steps();
        // Each step must start in the state where the one before it ended. Two requests handled at
        // the same time could both leave the same state and would break the chain.
        for (size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].from, steps[i - 1].to) << steps[i];
        EXPECT_EQ(steps.back().to, S::Final);
        size_t finals = 0;
        for (const auto& step : steps) finals += step.to == S::Final ? 1 : 0;
        EXPECT_EQ(finals, 1u);
    }
}

}  // namespace
