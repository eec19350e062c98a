#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/AppDelegate.h"

namespace platform::ui {
class IApplicationDelegate;
}  // namespace platform::ui

// The installer's process entry: reads /silent, makes the application (without a display
// when silent), hands it the application delegate and runs it. Returns the exit status.
int installerMain(int argc, char** argv, WebInstallerProxyFactory makeWebInstaller);

// Sends what the platform layer reports (platform/system/Diagnostics.h) to the root logger at its
// severity. installerMain does it first; tests of the front end may do it themselves.
void routePlatformDiagnosticsToLog();

// Test builds only: an application delegate class the entry looks up by name before
// anything else ("MockAppDelegate"); when one is registered it runs in place of the
// installer's own delegate.
using ApplicationDelegateClass = std::function<std::shared_ptr<platform::ui::IApplicationDelegate>()>;
void registerApplicationDelegateClass(const std::string& name, ApplicationDelegateClass makeDelegate);
