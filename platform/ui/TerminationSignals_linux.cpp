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

// The table less what the caller started us with ignored: nohup's SIGHUP, and SIGINT and
// SIGQUIT of a job a script put in the background, were given up on purpose.
sigset_t heldSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : terminationSignals()) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, number);
    }
    return set;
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
