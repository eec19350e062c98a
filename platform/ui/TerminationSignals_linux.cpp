#include "platform/ui/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/system/Diagnostics.h"

namespace platform::ui {
namespace {

std::atomic<int> gDescriptor{-1};

// Whether a signal the process was started with ignored stays ignored: only the hangup, which
// is what nohup ignores it for. A shell without job control starts a job in the background
// with SIGINT and SIGQUIT ignored, and the scripts that run the installer that way stop it
// with `kill -INT`: those, and SIGTERM, end the run whatever the installer inherited.
bool keepsAnInheritedIgnore(int number) { return number == SIGHUP; }

bool startedIgnored(int number) {
    struct sigaction current {};
    return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The table less the hangup when nohup gave it up.
sigset_t heldSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : terminationSignals()) {
        if (keepsAnInheritedIgnore(number) && startedIgnored(number)) continue;
        sigaddset(&set, number);
    }
    return set;
}

// Once blocked, a signal started ignored gets its default action back, so that it is queued
// for the descriptor rather than dropped, and a program started later does not inherit the
// ignore. Blocked first: the default action can then never be taken.
void restoreDefaultActions(const sigset_t& held) {
    for (int number : terminationSignals()) {
        if (!sigismember(&held, number) || !startedIgnored(number)) continue;
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        sigaction(number, &defaultAction, nullptr);
    }
}

}  // namespace

const std::vector<int>& terminationSignals() {
    static const std::vector<int> kSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    return kSignals;
}

void holdTerminationSignals() {
    static std::once_flag held;
    std::call_once(held, [] {
        // Blocked before the descriptor exists, so that nothing falls between the two; a
        // descriptor rather than a handler, so that nothing runs in a signal's context.
        const sigset_t set = heldSignalSet();
        if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
            platform::Diagnostic(platform::DiagnosticSeverity::Error)
                << "Cannot hold the termination signals: error " << error;
            return;
        }
        const int descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (descriptor < 0) {
            // Held without a way to take them, they would never end anything.
            const int error = errno;
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            platform::Diagnostic(platform::DiagnosticSeverity::Error)
                << "Cannot take the termination signals: error " << error;
            return;
        }
        restoreDefaultActions(set);
        gDescriptor.store(descriptor);
    });
}

int terminationSignalDescriptor() { return gDescriptor.load(); }

bool takeTerminationRequest() {
    const int descriptor = gDescriptor.load();
    if (descriptor < 0) return false;
    bool taken = false;
    signalfd_siginfo information;
    for (;;) {
        const ssize_t got = ::read(descriptor, &information, sizeof information);
        if (got == static_cast<ssize_t>(sizeof information)) {
            taken = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return taken;
    }
}

}  // namespace platform::ui
