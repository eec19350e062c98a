/*
 * Drives one installation through its states, on a thread for each start, retry or stop and on
 * whatever threads the core calls back. A move has three parts: makeTransition decides it under
 * mMutex, reportTransitionsUpTo tells the front end with the lock released, and enterState begins
 * the new state's work in the core. The core's completion handlers then ask for the next move,
 * while its failures come in through onStepFailed. mMutex guards the current state, the retry
 * state, the callbacks and the queue of unreported transitions. The machine must be owned by a
 * shared_ptr, and init must come before start.
 */
#include "products/web-installer/Engine/InstallerStateMachine.h"

#include <exception>
#include <thread>
#include <utility>

#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "products/web-installer/Engine/IInstallerCore.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"

namespace webinstaller {

namespace {

// In these two states late failure and progress reports from the core are dropped. Error is not
// among them, since a retry can still lead out of it.
bool isStopping(InstallerState state) { return state == InstallerState::Aborting || state == InstallerState::Final; }

// A state in which the core works on the installation; a stop cancels it.
bool isWorking(InstallerState state) {
    switch (state) {
        case InstallerState::CheckPriorInstallation:
        case InstallerState::DownloadingMinimalInstaller:
        case InstallerState::InstallingMinimalInstaller:
        case InstallerState::DownloadingAppBundle:
        case InstallerState::InstallingAppBundle: return true;
        default: return false;
    }
}

void logException(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only standard way to get from an exception_ptr back to a typed
        // exception and its what() text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown");
    }
}

// A run's work, with what it throws logged.
std::function<void()> logged(std::function<void()> body) {
    // The returned function owns the body, so it may outlive the caller's scope. Whatever the body
    // throws ends here and does not reach the thread that runs it.
    return [body = std::move(body)] {
        try {
            body();
        } catch (...) {
            logException(std::current_exception());
        }
    };
}

}  // namespace

InstallerStateMachine::InstallerStateMachine(RequestedInstallMode requestedInstallMode)
    : mRequestedInstallMode(requestedInstallMode) {}

InstallerStateMachine::~InstallerStateMachine() {
    // The runs hold the machine, so their work has returned by now: the joins wait only for
    // their threads to end. The run that released the last reference is handed to the late
    // joiner by its own join.
    {
        std::lock_guard<std::mutex> lock(mStopRunMutex);
        mStopRun.join();
    }
    std::lock_guard<std::mutex> lock(mStartRunMutex);
    mStartRun.join();
}

void InstallerStateMachine::init(std::shared_ptr<IInstallerCore> installerCore,
                                 std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry) {
    // The core is called through this local copy with mMutex released, because the callbacks
    // registered below take that mutex themselves.
    std::shared_ptr<IInstallerCore> core;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstallerCore = std::move(installerCore);
        mWebInstallerTelemetry = std::move(webInstallerTelemetry);
        core = mInstallerCore;
    }
    // The machine holds the core, so a strong reference in callbacks kept by the core would form a
    // cycle and neither would be destroyed. With a weak one, a report that comes after the
    // machine's end does nothing.
    const std::weak_ptr<InstallerStateMachine> weakSelf = weak_from_this();
    if (core) {
        core->initCallbacksEx(
            [weakSelf](int percent) {
                if (auto self = weakSelf.lock()) self->onDownloadProgress(percent);
            },
            [weakSelf](TelemetryResultCodes code) {
                if (auto self = weakSelf.lock()) self->onStepFailed(code);
            });
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // startBody takes this as its first target, and canMoveToState admits CheckPriorInstallation
    // only while it equals this value.
    mInitialState = InstallerState::CheckPriorInstallation;
}

void InstallerStateMachine::initCallbacks(const StateChangedCallback& stateChanged, const ProgressCallback& progress) {
    // The callbacks may be replaced during a run: each report copies the callback under this lock,
    // so a call under way finishes with the old one and the next report uses the new one.
    std::lock_guard<std::mutex> lock(mMutex);
    mStateChangedCallback = stateChanged;
    mProgressCallback = progress;
}

// Each run waits for the one before it of its kind (the assignment joins it); a start, retry
// or stop asked for from that run's own thread hands it to the late joiner instead.
void InstallerStateMachine::start() {
    // This mutex guards only the thread handle, which start and retry share. Stop has a handle and
    // mutex of its own, so it need not wait behind a start that is joining an earlier run.
    std::lock_guard<std::mutex> lock(mStartRunMutex);
    // The captured shared_ptr keeps the machine alive until the body has returned.
    // shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the machine.
    mStartRun = platform::JoinedThread("installer-run", logged([self = shared_from_this()] { self->startBody(); }));
}

void InstallerStateMachine::retry() {
    std::lock_guard<std::mutex> lock(mStartRunMutex);
    mStartRun = platform::JoinedThread("installer-run", logged([self = shared_from_this()] { self->retryBody(); }));
}

void InstallerStateMachine::stop() {
    std::lock_guard<std::mutex> lock(mStopRunMutex);
    mStopRun = platform::JoinedThread("installer-stop", logged([self = shared_from_this()] { self->stopBody(); }));
}

std::string InstallerStateMachine::stateNameToString(InstallerState state) {
    // There is no default label, so a compiler can warn when a new enumerator lacks a name. A
    // number outside the enum leaves the switch and gives "Unknown state". The names also go into
    // telemetry messages, not just the log.
    switch (state) {
        case InstallerState::Inactive: return "Inactive";
        case InstallerState::CheckPriorInstallation: return "CheckPriorInstallation";
        case InstallerState::DownloadingMinimalInstaller: return "DownloadingMinimalInstaller";
        case InstallerState::InstallingMinimalInstaller: return "InstallingMinimalInstaller";
        case InstallerState::DownloadingAppBundle: return "DownloadingAppBundle";
        case InstallerState::InstallingAppBundle: return "InstallingAppBundle";
        case InstallerState::Error: return "Error";
        case InstallerState::Aborting: return "Aborting";
        case InstallerState::Final: return "Final";
    }
    return "Unknown state";
}

void InstallerStateMachine::startBody() {
    // Called before the first transition, so the core has begun its run by the time enterState
    // asks it for work. A missing core is tolerated here; enterState logs it and begins nothing.
    if (auto core = installerCore()) core->beginRun();
    InstallerState target;
    TelemetryResultCodes code = TelemetryResultCodes::Success;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        target = mInitialState;
    }
    // None of these can begin an installation. The target is replaced by Final with UnknownError,
    // so the front end is told that the run ended rather than hearing nothing.
    if (target == InstallerState::Inactive || target == InstallerState::Error || target == InstallerState::Final) {
        CORLITH_LOG_WARN("Cannot start state machine with " << stateNameToString(target) << " as initial state!");
        code = TelemetryResultCodes::UnknownError;
        target = InstallerState::Final;
    } else {
        CORLITH_LOG_INFO("Starting state machine with initial state: " << stateNameToString(target));
    }
    tryEnterState(target, code);
}

void InstallerStateMachine::retryBody() {
    InstallerState current;
    InstallerState retryState;
    {
        // Both values are read under one lock, so they belong to the same moment; read apart, a
        // transition between them could pair Error with another state's retry target.
        std::lock_guard<std::mutex> lock(mMutex);
        current = mCurrentState;
        retryState = mRetryState;
    }
    // makeTransition sets mRetryState on entering Error and resets it to Inactive on any other
    // move. After a failed DownloadingAppBundle the pair is Error and DownloadingAppBundle, and
    // the download is entered again.
    if (current == InstallerState::Error && retryState != InstallerState::Inactive) {
        CORLITH_LOG_INFO("Attempting to retry state: " << stateNameToString(retryState));
        if (auto core = installerCore()) core->beginRun();
        sendResultToTelemetry(TelemetryResultCodes::RetryingInstallationStep, stateNameToString(retryState));
        tryEnterState(retryState);
        return;
    }
    CORLITH_LOG_WARN("Conditions not met for retrying! mCurrentState: "
                     << stateNameToString(current) << " mRetryState: " << stateNameToString(retryState));
    // A retry outside Error ends the run with UnknownError, unless the machine is already in
    // Aborting or Final, where makeTransition refuses the move.
    tryEnterState(InstallerState::Final, TelemetryResultCodes::UnknownError);
}

void InstallerStateMachine::stopBody() {
    InstallerState current;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Read for the log only. makeTransition reads the state again under its own lock, and that
        // later value decides what abortState cancels. A second stop changes nothing, since
        // Aborting is refused once the machine is in Aborting or Final.
        current = mCurrentState;
    }
    CORLITH_LOG_INFO("Stopping state machine while currently in state: " << stateNameToString(current));
    tryEnterState(InstallerState::Aborting);
}

// Must be called with mMutex held. It judges the target against the current state alone; the
// special rules for Aborting and Final as the current state are applied by makeTransition before
// it asks.
bool InstallerStateMachine::canMoveToState(InstallerState target) const {
    const InstallerState from = mCurrentState;
    switch (target) {
        case InstallerState::Inactive: return false;
        case InstallerState::CheckPriorInstallation: return isTransitionToInitialState(target);
        case InstallerState::DownloadingMinimalInstaller:
            return from == InstallerState::CheckPriorInstallation || isRetryingState(target);
        case InstallerState::InstallingMinimalInstaller:
            return from == InstallerState::CheckPriorInstallation ||
                   from == InstallerState::DownloadingMinimalInstaller || isRetryingState(target);
        // An upgrade, or a fresh install without the minimal installer, comes straight from the
        // check; otherwise the minimal installer goes first. The third way in is a retry, either
        // of this download or after a rejected archive.
        case InstallerState::DownloadingAppBundle:
            return from == InstallerState::CheckPriorInstallation ||
                   from == InstallerState::InstallingMinimalInstaller || isRetryingState(target);
        case InstallerState::InstallingAppBundle:
            return from == InstallerState::DownloadingAppBundle || isRetryingState(target);
        case InstallerState::Error: return from != InstallerState::Final;
        case InstallerState::Aborting:
        case InstallerState::Final: return true;
    }
    return false;
}

bool InstallerStateMachine::isTransitionToInitialState(InstallerState target) const {
    // Inactive is refused as a target, so once the machine has left it this condition cannot hold
    // again.
    return mCurrentState == InstallerState::Inactive && target == mInitialState;
}

bool InstallerStateMachine::isRetryingState(InstallerState target) const {
    return mCurrentState == InstallerState::Error && target == mRetryState;
}

// Must be called with mMutex held. False means the request was dropped and made is untouched. True
// means the machine has moved, though not necessarily to the requested target: an illegal move
// becomes Final, so callers must go on with made.to.
bool InstallerStateMachine::makeTransition(InstallerState target, TelemetryResultCodes code, Transition& made) {
    if (mCurrentState == InstallerState::Final) {
        CORLITH_LOG_ERROR("State machine already stopped while trying to enter state " << stateNameToString(target));
        return false;
    }
    // Once a stop has begun, only its own end is entered: a start the stop overtook, a retry
    // or a step's end asked for meanwhile is no failure, and the stop decides how the run ends.
    const bool endWithoutFailure = target == InstallerState::Final && code == TelemetryResultCodes::Success;
    if (mCurrentState == InstallerState::Aborting && !endWithoutFailure) {
        CORLITH_LOG_INFO("Not entering state " << stateNameToString(target) << ": the machine is stopping");
        return false;
    }
    mPendingResultCode = code;
    if (!canMoveToState(target)) {
        // The caller's code is replaced as well. Asking for InstallingAppBundle with Success while
        // in CheckPriorInstallation, for example, gives a transition to Final with UnknownError.
        mPendingResultCode = TelemetryResultCodes::UnknownError;
        CORLITH_LOG_ERROR("Illegal state transition attempted from " << stateNameToString(mCurrentState) << " to "
                                                                     << "Final");
        target = InstallerState::Final;
    }
    made.from = mCurrentState;
    made.to = target;
    made.code = mPendingResultCode;
    // Serials grow by one with each transition. reportTransitionsUpTo uses them to tell what has
    // been reported, and isStillIn to tell whether the machine has moved since.
    made.serial = ++mTransitionSerial;
    // Reported once the lock is let go, in this order, before the new state's work starts.
    mUnreported.push_back(made);
    mCurrentState = target;
    CORLITH_LOG_INFO("Entered state: " << stateNameToString(target));
    mRetryState = target == InstallerState::Error ? retryStateAfter(made.from, made.code) : InstallerState::Inactive;
    mPendingResultCode = TelemetryResultCodes::Success;
    return true;
}

InstallerState InstallerStateMachine::retryStateAfter(InstallerState failed, TelemetryResultCodes code) {
    // An archive that fails its check before extraction has been deleted: only a new
    // download can give the retry something to extract.
    const bool archiveRejected =
        code == TelemetryResultCodes::InvalidSha256 || code == TelemetryResultCodes::Sha256Failed;
    // InvalidSha256 during InstallingAppBundle gives DownloadingAppBundle, while any other code
    // there gives InstallingAppBundle again, which reuses the archive already downloaded.
    if (failed == InstallerState::InstallingAppBundle && archiveRejected) return InstallerState::DownloadingAppBundle;
    return failed;
}

// Returns once the transition with this serial has been reported, by this thread or another. One
// thread at a time acts as reporter and empties the queue. Say thread A is reporting 5 when thread
// B makes 6: B waits, A finds 6 in the queue and reports it too, then B wakes, sees 6 reported and
// returns.
void InstallerStateMachine::reportTransitionsUpTo(uint64_t serial) {
    std::unique_lock<std::mutex> lock(mMutex);
    const std::thread::id self = std::this_thread::get_id();
    // Another thread is reporting: it reports this transition too, in its turn.
    while (mReportedSerial < serial && mReportingThread) {
        // Made from inside a callback on this thread: the outer call reports it next.
        if (*mReportingThread == self) return;
        // The wait releases mMutex, which the reporting thread needs after each callback to record
        // its progress.
        mReported.wait(lock);
    }
    if (mReportedSerial >= serial) return;
    mReportingThread = self;
    while (!mUnreported.empty()) {
        const Transition next = mUnreported.front();
        mUnreported.pop_front();
        // Copied under the lock, so initCallbacks can replace the member while this call is
        // running.
        const StateChangedCallback callback = mStateChangedCallback;
        // std::mutex is not recursive: a callback that reached back into the machine with mMutex
        // held would deadlock.
        lock.unlock();
        if (callback) {
            try {
                callback(next.from, next.to, next.code);
            } catch (...) {
                // An exception must not leave the loop. mReportingThread would stay set, and
                // threads waiting for a later serial would wait forever.
                logException(std::current_exception());
            }
        } else {
            CORLITH_LOG_WARN(
                "Empty state change callback while trying to notify transition to:  " << stateNameToString(next.to));
        }
        lock.lock();
        // Advanced only after the callback has returned, so a thread waiting for this serial does
        // not begin its state's work while the front end is still handling the change.
        mReportedSerial = next.serial;
        mReported.notify_all();
    }
    // Cleared under the same lock that found the queue empty. A transition made later therefore
    // finds no reporter, and its own thread takes the role.
    mReportingThread.reset();
    mReported.notify_all();
}

// Decides, reports, then works. The lock covers only the decision, so the core can call a
// completion handler from inside enterState and that handler can come back here without deadlock.
// A refused request ends at the first part.
void InstallerStateMachine::tryEnterState(InstallerState target, TelemetryResultCodes code) {
    Transition made;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!makeTransition(target, code, made)) return;
    }
    reportTransitionsUpTo(made.serial);
    enterState(made);
}

void InstallerStateMachine::onStepFailed(TelemetryResultCodes code) {
    Transition made;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Tested under the same lock that makes the transition, so a stop cannot slip in between.
        // The failure that a cancelled step reports usually ends here and does not turn the stop
        // into an Error.
        if (isStopping(mCurrentState)) {
            CORLITH_LOG_INFO("Not notifying of error " << toString(code)
                                                       << " while in state:  " << stateNameToString(mCurrentState));
            return;
        }
        if (!makeTransition(InstallerState::Error, code, made)) return;
    }
    reportTransitionsUpTo(made.serial);
    enterState(made);
}

bool InstallerStateMachine::isStillIn(const Transition& transition) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Serials are compared because the state alone can mislead. If DownloadingAppBundle was
    // entered as 2, failed as 3 and was retried as 4, the state matches again, but the caller
    // holding 2 must not begin a second download.
    if (mTransitionSerial == transition.serial) return true;
    CORLITH_LOG_INFO("Not starting the work of state " << stateNameToString(transition.to)
                                                       << ": the machine has moved on to "
                                                       << stateNameToString(mCurrentState));
    return false;
}

std::function<void()> InstallerStateMachine::transitionTo(InstallerState target) {
    // The handler carries only the target; whether the move is still allowed is decided when it
    // runs. A download that completes after a stop asks for InstallingAppBundle, and
    // makeTransition drops it.
    return [weakSelf = weak_from_this(), target] {
        if (auto self = weakSelf.lock()) self->tryEnterState(target);
    };
}

std::shared_ptr<IInstallerCore> InstallerStateMachine::installerCore() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a counted copy, so the caller can use the core without mMutex and the core outlives
    // the call even if init replaces the member.
    return mInstallerCore;
}

// Begins the work of the state just entered; a step's end is reported later through the handler
// passed to the core. It works from the transition and not from mCurrentState, which other threads
// may have changed since.
void InstallerStateMachine::enterState(const Transition& transition) {
    const std::shared_ptr<IInstallerCore> core = installerCore();
    if (!core) {
        CORLITH_LOG_ERROR("No installer core to enter state " << stateNameToString(transition.to));
        return;
    }
    const bool isStep = transition.to != InstallerState::Error && transition.to != InstallerState::Aborting &&
                        transition.to != InstallerState::Final;
    // A stop or a failure may have come between the transition and here; its state's work
    // then must not start (an extraction begun now would miss the stop's cancellation).
    if (isStep && !isStillIn(transition)) return;

    try {
        switch (transition.to) {
            case InstallerState::CheckPriorInstallation:
                if (core->isOSSupported()) {
                    // The answer comes back through a weak reference, so a check still running
                    // does not keep the machine alive.
                    core->checkPriorInstallation([weakSelf = weak_from_this()](PriorInstallationState answer) {
                        if (auto self = weakSelf.lock()) self->onPriorInstallationChecked(answer);
                    });
                } else {
                    const TelemetryResultCodes code = TelemetryResultCodes::OperatingSystemNotSupported;
                    sendResultToTelemetry(code, toString(code));
                    onStepFailed(code);
                }
                break;
            case InstallerState::DownloadingMinimalInstaller:
                // Clears what an earlier attempt may have left before the download begins. False
                // is only logged, since having nothing to clean gives the same answer.
                if (!core->cleanUpMinimalInstallerDownloadPart()) {
                    CORLITH_LOG_WARN(
                        "Could not clean up minimal installer download part or threre was nothing to clean");
                }
                core->downloadMinimalInstaller(transitionTo(InstallerState::InstallingMinimalInstaller));
                break;
            case InstallerState::InstallingMinimalInstaller:
                // The && skips the clean-up unless the state was entered from Error, that is, by a
                // retry. An installation that follows a fresh download or the check goes straight
                // on.
                if (transition.from == InstallerState::Error && !core->cleanUpMinimalInstallerInstallPart()) {
                    CORLITH_LOG_WARN("Could not clean up minimal installer install part or there was nothing to clean");
                }
                core->installMinimalInstaller(transitionTo(InstallerState::DownloadingAppBundle));
                break;
            case InstallerState::DownloadingAppBundle:
                if (!core->cleanUpAppBundleDownloadPart()) {
                    CORLITH_LOG_WARN("Could not clean up app bundle download part or there was nothing to clean");
                }
                core->downloadAppBundleArchive(transitionTo(InstallerState::InstallingAppBundle));
                break;
            case InstallerState::InstallingAppBundle:
                if (!core->cleanUpAppBundleInstallPart()) {
                    CORLITH_LOG_WARN("Could not clean up app bundle install part or there was nothing to clean");
                }
                core->unpackAppBundleArchive(transitionTo(InstallerState::Final));
                break;
            case InstallerState::Error:
                // Waits for retry or stop.
                break;
            // mCurrentState is Aborting already, so the state to cancel has to come from the
            // transition.
            case InstallerState::Aborting: abortState(transition.from); break;
            case InstallerState::Final:
                // Runs after the front end has been told of Final, and for a completed run as well
                // as an aborted one. A failed clean-up is only logged and does not alter the
                // result already reported.
                if (!core->cleanUpAppBundleDownloadPart()) {
                    CORLITH_LOG_WARN("Could not clean up app bundle download part");
                }
                if (!core->cleanUpMinimalInstallerDownloadPart()) {
                    CORLITH_LOG_WARN("Could not clean up minimal installer download part");
                }
                break;
            case InstallerState::Inactive: break;
        }
    } catch (...) {
        // A step that throws would otherwise leave the machine waiting for a report that
        // never comes.
        logException(std::current_exception());
        // A failure raised in Aborting or Final would be dropped by onStepFailed, so only a step
        // reports one. For a step it leads to Error, from which the front end can retry or stop.
        if (isStep) {
            const TelemetryResultCodes code = TelemetryResultCodes::UnknownError;
            sendResultToTelemetry(code, "Exception thrown in state " + stateNameToString(transition.to));
            onStepFailed(code);
        }
    }
}

// Runs on the thread that entered Aborting, in a fixed order: cancel the running step, report the
// cancellation, clean up, enter Final. enterState has checked that there is a core before calling
// it.
void InstallerStateMachine::abortState(InstallerState abortedState) {
    CORLITH_LOG_INFO("Aborting state: " << stateNameToString(abortedState));
    const std::shared_ptr<IInstallerCore> core = installerCore();
    switch (abortedState) {
        case InstallerState::DownloadingMinimalInstaller: core->cancelMinimalInstallerDownload(); break;
        case InstallerState::InstallingMinimalInstaller: core->cancelInstallation(); break;
        case InstallerState::DownloadingAppBundle: core->cancelAppBundleDownload(); break;
        case InstallerState::InstallingAppBundle: core->cancelInstallation(); break;
        // CheckPriorInstallation has nothing to cancel here. If its answer arrives later and asks
        // for a download, makeTransition refuses it. In Inactive and Error no step is running.
        default: break;
    }
    // A stop before the first step began (a signal right after the start) cancels the run
    // as one during a step does.
    if (isWorking(abortedState) || abortedState == InstallerState::Inactive) {
        // Sent after the cancellation, which a step's own success report cannot overtake: a
        // step that finished just before the stop still ends a run nobody completes. With the
        // error code of a step's own cancellation report (0): the cancelled step sends that
        // report from its own thread, before or after this one, and the run's result must not
        // depend on which of the two the telemetry heard last.
        sendResultToTelemetry(TelemetryResultCodes::InstallationCancelled,
                              "Stopped while in state " + stateNameToString(abortedState), 0);
    }
    if (!core->cleanUpMinimalInstallerInstallPart()) {
        CORLITH_LOG_WARN("Could not clean up minimal installer install part");
    }
    // makeTransition lets Aborting lead only to Final with Success. If the run has reached Final
    // by another way meanwhile, this request is refused and changes nothing.
    tryEnterState(InstallerState::Final);
}

void InstallerStateMachine::onDownloadProgress(int percent) const {
    InstallerState state;
    ProgressCallback callback;
    {
        // State and callback are copied together, so the front end gets the percentage with the
        // state that held when the report arrived, even if the machine moves on before the call.
        std::lock_guard<std::mutex> lock(mMutex);
        state = mCurrentState;
        callback = mProgressCallback;
    }
    if (isStopping(state)) {
        CORLITH_LOG_INFO("Discarding progress value  " << percent << " while in state:  " << stateNameToString(state));
        return;
    }
    if (!callback) {
        CORLITH_LOG_WARN("Empty progress callback" << percent << " while in state:  " << stateNameToString(state));
        return;
    }
    // Outside the lock: the front end may stop the machine from here.
    try {
        callback(percent, state);
    } catch (...) {
        logException(std::current_exception());
    }
}

void InstallerStateMachine::onPriorInstallationChecked(PriorInstallationState answer) {
    switch (answer) {
        // An upgrade is allowed in both install modes, so the mode is not consulted. It also skips
        // the minimal installer, which only a fresh install considers.
        case PriorInstallationState::UpgradeAvailable: tryEnterState(InstallerState::DownloadingAppBundle); break;
        case PriorInstallationState::UpToDate: tryEnterState(InstallerState::Final); break;
        case PriorInstallationState::Unknown: {
            // Neither a fresh install nor an upgrade may go over a client nobody could see.
            const TelemetryResultCodes code = TelemetryResultCodes::AccessDenied;
            sendResultToTelemetry(code, toString(code));
            onStepFailed(code);
            break;
        }
        case PriorInstallationState::NotInstalled:
            if (mRequestedInstallMode == RequestedInstallMode::UpgradeOnly) {
                const TelemetryResultCodes code = TelemetryResultCodes::SkippingFreshInstallInUpgradeOnlyMode;
                // The result is sent before onStepFailed, so telemetry has the reason before the
                // front end hears of Error. The other failures raised in this class keep the same
                // order.
                sendResultToTelemetry(code, toString(code));
                onStepFailed(code);
            } else {
                tryEnterState(deduceFreshInstallState());
            }
            break;
    }
}

// All three answers are states that canMoveToState accepts from CheckPriorInstallation. With the
// minimal installer supported but no download needed, the answer is InstallingMinimalInstaller;
// without support it is DownloadingAppBundle and the second question is not asked.
InstallerState InstallerStateMachine::deduceFreshInstallState() const {
    const std::shared_ptr<IInstallerCore> core = installerCore();
    if (!core->supportsMinimalInstaller()) return InstallerState::DownloadingAppBundle;
    return core->shouldDownloadMinimalInstaller() ? InstallerState::DownloadingMinimalInstaller
                                                  : InstallerState::InstallingMinimalInstaller;
}

void InstallerStateMachine::sendResultToTelemetry(TelemetryResultCodes code, const std::string& message) const {
    // The code's own number doubles as the error code. The longer overload is called directly
    // where the two must differ, as in abortState, which passes 0.
    sendResultToTelemetry(code, message, static_cast<int>(code));
}

void InstallerStateMachine::sendResultToTelemetry(TelemetryResultCodes code, const std::string& message,
                                                  int errorCode) const {
    std::shared_ptr<IWebInstallerTelemetry> telemetry;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copied so that the send happens without mMutex; callers must not hold that mutex either,
        // since it is taken here. Without telemetry the result is dropped silently.
        telemetry = mWebInstallerTelemetry;
    }
    if (!telemetry) return;
    const int number = static_cast<int>(code);
    // Everything sent from this class goes out as a failed result, including the notice that a
    // step is being retried; the code's number and the message tell them apart.
    telemetry->sendResult(corlith::Result::FailedResult(number, message, std::string()), errorCode, 0);
}

}  // namespace webinstaller
