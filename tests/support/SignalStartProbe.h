#pragma once

// What a started program itself reports of its signal start, for the tests of every way a
// program is started: the reporter (helpers/SignalStartReport.cpp, whose path the test binary
// gets as CORLITH_SIGNAL_START_REPORTER) writes its own "SigBlk:" and "SigIgn:" lines into the
// file named by its first argument.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

#ifdef CORLITH_SIGNAL_START_REPORTER
inline std::string signalStartReporter() { return CORLITH_SIGNAL_START_REPORTER; }
#endif

// The start every program must get, whoever starts it: no signal blocked, none ignored.
inline const std::string kDefaultSignalStart = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// While it lives, the calling thread holds the termination signals blocked (SIGHUP, SIGINT,
// SIGQUIT and SIGTERM, as the installer holds them in every thread) with SIGUSR1 besides, and
// SIGPIPE, SIGUSR2 and SIGHUP are ignored (the hangup as under nohup): a program started
// meanwhile must inherit none of it.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) sigaddset(&held, number);
        pthread_sigmask(SIG_BLOCK, &held, &mSavedMask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int number : {SIGPIPE, SIGUSR2, SIGHUP}) {
            struct sigaction previous {};
            sigaction(number, &ignore, &previous);
            mSavedActions.push_back({number, previous});
        }
    }
    ~HeldSignals() {
        for (auto it = mSavedActions.rbegin(); it != mSavedActions.rend(); ++it)
            sigaction(it->first, &it->second, nullptr);
        pthread_sigmask(SIG_SETMASK, &mSavedMask, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t mSavedMask{};
    std::vector<std::pair<int, struct sigaction>> mSavedActions;
};

// The report written at `path`, once it is there (at most a minute: the program may be
// started asynchronously, on a loaded machine); empty when none came.
inline std::string waitForSignalStartReport(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::ifstream in(path);
        if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testsupport
