#include "platform/ui/TerminationSignals.h"

#include <signal.h>

#include <atomic>

namespace platform::ui {
namespace {

// Lock-free, so the handler may touch it.
std::atomic<bool> gRequested{false};
struct sigaction gPreviousTerm;
struct sigaction gPreviousInt;
bool gInstalled = false;

void onSignal(int) { gRequested.store(true); }

}  // namespace

void installTerminationSignalHandlers() {
    if (gInstalled) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &gPreviousTerm);
    sigaction(SIGINT, &action, &gPreviousInt);
    gInstalled = true;
}

void removeTerminationSignalHandlers() {
    if (!gInstalled) return;
    sigaction(SIGTERM, &gPreviousTerm, nullptr);
    sigaction(SIGINT, &gPreviousInt, nullptr);
    gInstalled = false;
}

bool takeTerminationRequest() { return gRequested.exchange(false); }

}  // namespace platform::ui
