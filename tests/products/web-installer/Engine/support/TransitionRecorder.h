#pragma once

// Keeps what a state machine reports through its two callbacks, in order, and lets a test
// wait for a transition. Safe to call from several threads at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "products/web-installer/Engine/IInstallerStateMachine.h"
#include "products/web-installer/Engine/InstallerStateMachine.h"

namespace engine_support {

using webinstaller::InstallerState;
using webinstaller::TelemetryResultCodes;

struct Step {
    InstallerState from;
    InstallerState to;
    int code;
    bool operator==(const Step& other) const { return from == other.from && to == other.to && code == other.code; }
};

inline std::ostream& operator<<(std::ostream& out, const Step& step) {
    return out << "(" << webinstaller::InstallerStateMachine::stateNameToString(step.from) << " -> "
               << webinstaller::InstallerStateMachine::stateNameToString(step.to) << ", " << step.code << ")";
}

struct ProgressReport {
    int percent;
    InstallerState state;
};

class TransitionRecorder {
public:
    TransitionRecorder() = default;
    TransitionRecorder(const TransitionRecorder&) = delete;
    TransitionRecorder& operator=(const TransitionRecorder&) = delete;
    // Waits for reports still in a callback: a machine's thread may be finishing one after the
    // test saw the machine go. Everything a callback does to the recorder is under its lock,
    // its last step included, so the recorder goes only once no callback touches it.
    ~TransitionRecorder() {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mReporting == 0; });
    }

    webinstaller::IInstallerStateMachine::StateChangedCallback stateCallback() {
        return [this](InstallerState from, InstallerState to, TelemetryResultCodes code) {
            std::function<void(const Step&)> hook;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mReporting;
                mSteps.push_back({from, to, static_cast<int>(code)});
                hook = mOnStep;
                mChanged.notify_all();
            }
            if (hook) hook({from, to, static_cast<int>(code)});
            reported();
        };
    }
    webinstaller::IInstallerStateMachine::ProgressCallback progressCallback() {
        return [this](int percent, InstallerState state) {
            std::function<void(const ProgressReport&)> hook;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mReporting;
                mProgress.push_back({percent, state});
                hook = mOnProgress;
                mChanged.notify_all();
            }
            if (hook) hook({percent, state});
            reported();
        };
    }
    // Called after each report is kept, outside the lock, on the reporting thread.
    void onStep(std::function<void(const Step&)> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOnStep = std::move(hook);
    }
    void onProgress(std::function<void(const ProgressReport&)> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOnProgress = std::move(hook);
    }

    // Forgets every report (the hooks stay).
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSteps.clear();
        mProgress.clear();
    }

    std::vector<Step> steps() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSteps;
    }
    std::vector<ProgressReport> progress() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress;
    }
    std::vector<int> progressIn(InstallerState state) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> values;
        for (const auto& report : mProgress) {
            if (report.state == state) values.push_back(report.percent);
        }
        return values;
    }
    // Waits (generously) until `count` transitions into `state` were reported.
    bool waitFor(InstallerState state, size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] {
            size_t seen = 0;
            for (const auto& step : mSteps) seen += step.to == state ? 1 : 0;
            return seen >= count;
        });
    }
    bool waitForSteps(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mSteps.size() >= count; });
    }

private:
    void reported() {
        std::lock_guard<std::mutex> lock(mMutex);
        --mReporting;
        mChanged.notify_all();
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Step> mSteps;
    std::vector<ProgressReport> mProgress;
    std::function<void(const Step&)> mOnStep;
    std::function<void(const ProgressReport&)> mOnProgress;
    // Callbacks running now.
    int mReporting = 0;
};

}  // namespace engine_support
