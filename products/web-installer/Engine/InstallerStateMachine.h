#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/system/JoinedThread.h"
#include "products/web-installer/Engine/IInstallerStateMachine.h"

namespace webinstaller {

// Must be owned by a std::shared_ptr: the start, retry and stop bodies hold it until they
// finish, and the functions it hands to the core hold it weakly and do nothing once it is
// gone.
class InstallerStateMachine : public IInstallerStateMachine,
                              public std::enable_shared_from_this<InstallerStateMachine> {
public:
    explicit InstallerStateMachine(RequestedInstallMode requestedInstallMode);
    InstallerStateMachine(const InstallerStateMachine&) = delete;
    InstallerStateMachine& operator=(const InstallerStateMachine&) = delete;
    ~InstallerStateMachine() override;

    void init(std::shared_ptr<IInstallerCore> installerCore,
              std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry) override;
    void initCallbacks(const StateChangedCallback& stateChanged, const ProgressCallback& progress) override;
    void start() override;
    void retry() override;
    void stop() override;

    // "Unknown state" for a value outside the enumeration.
    static std::string stateNameToString(InstallerState state);

private:
    // A transition that was made; the new state's work still has to run.
    struct Transition {
        InstallerState from = InstallerState::Inactive;
        InstallerState to = InstallerState::Inactive;
        TelemetryResultCodes code = TelemetryResultCodes::Success;
        uint64_t serial = 0;
    };

    // The rest run with mMutex held.
    bool canMoveToState(InstallerState target) const;
    bool isTransitionToInitialState(InstallerState target) const;
    bool isRetryingState(InstallerState target) const;
    bool makeTransition(InstallerState target, TelemetryResultCodes code, Transition& made);
    // Which state a retry enters after `failed` failed with `code`.
    static InstallerState retryStateAfter(InstallerState failed, TelemetryResultCodes code);
    // Calls the state-change callback, outside the lock, for every transition made so far
    // that has not been reported, in order; returns once the transition `serial` has been
    // reported (at once when this thread is the one reporting, deeper in its stack).
    void reportTransitionsUpTo(uint64_t serial);

    // Requests a transition; `code` is what the state-change callback reports for it.
    void tryEnterState(InstallerState target, TelemetryResultCodes code = TelemetryResultCodes::Success);
    // A step's failure: enters Error unless the machine is aborting or has ended, in one
    // step, so a stop that comes first is never turned into a failure.
    void onStepFailed(TelemetryResultCodes code);
    // Runs the work of the state just entered, unless the machine has moved on since.
    void enterState(const Transition& transition);
    void abortState(InstallerState abortedState);
    void onDownloadProgress(int percent) const;
    void onPriorInstallationChecked(PriorInstallationState answer);
    InstallerState deduceFreshInstallState() const;
    bool isStillIn(const Transition& transition) const;
    std::shared_ptr<IInstallerCore> installerCore() const;
    void sendResultToTelemetry(TelemetryResultCodes code, const std::string& message) const;
    // With an error code other than the result code itself.
    void sendResultToTelemetry(TelemetryResultCodes code, const std::string& message, int errorCode) const;
    // A completion function that makes the transition while the machine still exists.
    std::function<void()> transitionTo(InstallerState target);

    void startBody();
    void retryBody();
    void stopBody();

    // Guards the members below it up to the runs, and makes each transition (rule and state
    // change) one indivisible step. Never held while the core works or a callback runs.
    mutable std::mutex mMutex;
    std::shared_ptr<IInstallerCore> mInstallerCore;
    StateChangedCallback mStateChangedCallback;
    ProgressCallback mProgressCallback;
    InstallerState mCurrentState = InstallerState::Inactive;
    InstallerState mInitialState = InstallerState::DownloadingMinimalInstaller;
    InstallerState mRetryState = InstallerState::Inactive;
    // The code the transition being made reports; 0 between transitions.
    TelemetryResultCodes mPendingResultCode = TelemetryResultCodes::Success;
    std::shared_ptr<IWebInstallerTelemetry> mWebInstallerTelemetry;
    const RequestedInstallMode mRequestedInstallMode;
    // Counts transitions, so a state's work can tell whether the machine has moved on.
    uint64_t mTransitionSerial = 0;
    // Transitions made but not yet reported to the state-change callback, oldest first.
    std::deque<Transition> mUnreported;
    uint64_t mReportedSerial = 0;
    // The thread calling the state-change callback at the moment, if any.
    std::optional<std::thread::id> mReportingThread;
    std::condition_variable mReported;

    // The runs of start and retry, and of stop; each joined by the next of its kind and at
    // destruction.
    std::mutex mStartRunMutex;
    platform::JoinedThread mStartRun;
    std::mutex mStopRunMutex;
    platform::JoinedThread mStopRun;
};

}  // namespace webinstaller
