#include "app/InstallerMain.h"
#include "app/WebInstallerProxyFactory.h"

int main(int argc, char** argv) { return installerMain(argc, argv, makeWebInstallerProxy); }
