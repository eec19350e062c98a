#include <csignal>

#include "app/InstallerMain.h"
#include "app/WebInstallerProxyFactory.h"
#include "platform/ui/TerminationSignals.h"

namespace {

// Before any static constructor of the program (the transport's task pool starts its threads
// in one): every thread then inherits the block, and a signal from now on waits for the loop
// and ends the run as a cancel.
// A file-size limit (ulimit -f) then fails the write that passes it with EFBIG, which the run
// reports as its result, instead of killing the installer before it reports anything. A child
// started through platform::Process gets the default action back.
void holdTerminationSignalsFirst() {
    std::signal(SIGXFSZ, SIG_IGN);
    platform::ui::holdTerminationSignals();
}
[[maybe_unused]] __attribute__((section(".preinit_array"),
                                used)) void (*const kHoldFirst)() = holdTerminationSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
    platform::ui::holdTerminationSignals();
    return installerMain(argc, argv, makeWebInstallerProxy);
}
