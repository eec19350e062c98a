/*
 * Takes the process from its entry point to a running application and its exit status. The program
 * search path is narrowed first, the arguments are saved before /silent is asked for, and platform
 * messages reach the log before the application is made. In test builds a registered mock delegate
 * takes over before /silent is read.
 */
#include "app/InstallerMain.h"

#include "Base/StringUtils.h"
#include "Core/LogMacros.h"
#include "Utilities/MacOSUtils.h"
#include "platform/system/Diagnostics.h"
#include "platform/system/Process.h"
#include "platform/system/ProcessArguments.h"
#include "platform/ui/Application.h"

#ifdef CORLITH_APP_TEST_HOOKS
#include <map>
#endif

namespace ui = platform::ui;

namespace {

corlith::RootLoggerLevel::Level logLevelOf(platform::DiagnosticSeverity severity) {
    switch (severity) {
        case platform::DiagnosticSeverity::Debug: return corlith::RootLoggerLevel::Debug;
        case platform::DiagnosticSeverity::Info: return corlith::RootLoggerLevel::Info;
        case platform::DiagnosticSeverity::Warning: return corlith::RootLoggerLevel::Warn;
        case platform::DiagnosticSeverity::Error: return corlith::RootLoggerLevel::Error;
    }
    // Reached only by a value outside the four cases. With no default label above, a compiler can
    // warn when a new severity is not handled.
    return corlith::RootLoggerLevel::Error;
}

}  // namespace

void routePlatformDiagnosticsToLog() {
    // The handler captures nothing, so it depends on no object's lifetime.
    platform::setDiagnosticsHandler([](platform::DiagnosticSeverity severity, const std::string& text) {
        CORLITH_LOG(logLevelOf(severity), text);
    });
}

#ifdef CORLITH_APP_TEST_HOOKS
namespace {

// The map is built at first use, so a static initialiser in another source file can register a
// class before main runs.
std::map<std::string, ApplicationDelegateClass>& delegateClasses() {
    static std::map<std::string, ApplicationDelegateClass> classes;
    return classes;
}

}  // namespace

void registerApplicationDelegateClass(const std::string& name, ApplicationDelegateClass makeDelegate) {
    // A second registration under the same name replaces the first.
    delegateClasses()[name] = std::move(makeDelegate);
}
#endif

int installerMain(int argc, char** argv, WebInstallerProxyFactory makeWebInstaller) {
    // Before anything can start a program: what a library starts by name is then looked up
    // only in the folders a program we start gets, not in those of whoever started us.
    if (!platform::searchProgramsOnlyInStartedProgramPath()) return 1;
    platform::saveProcessArguments(argc, argv);
    routePlatformDiagnosticsToLog();

#ifdef CORLITH_APP_TEST_HOOKS
    auto mock = delegateClasses().find("MockAppDelegate");
    // An entry holding an empty function is passed over, and the normal start goes on.
    if (mock != delegateClasses().end() && mock->second) {
        auto app = ui::Application::create(ui::Application::Options{});
        app->setDelegate(mock->second());
        app->run();
        return 0;
    }
#endif

    bool silent = StringUtils::toBool(MacOSUtils::getCommandLineArgumentValue("/silent"));
    // A silent run never opens a display: no window, no task-bar entry.
    ui::Application::Options options;
    options.backend = silent ? ui::BackendKind::Headless : ui::BackendKind::Automatic;
    auto app = ui::Application::create(options);
    if (!app) return 1;
    if (silent) app->setActivationPolicy(ui::ActivationPolicy::Accessory);
    // The factory is moved into the delegate, so makeWebInstaller must not be used after this.
    app->setDelegate(std::make_shared<AppDelegate>(std::move(makeWebInstaller)));
    return app->run();
}
