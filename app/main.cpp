#include "app/InstallerMain.h"
#include "app/WebInstallerProxyFactory.h"
#include "platform/ui/TerminationSignals.h"

int main(int argc, char** argv) {
    // Before anything else can start a thread: a signal from now on waits for the loop and
    // ends the run as a cancel.
    platform::ui::holdTerminationSignals();
    return installerMain(argc, argv, makeWebInstallerProxy);
}
