#include "app/InstallerMain.h"

#include "Core/LogMacros.h"
#include "Utilities/Base/StringUtils.h"
#include "Utilities/MacOSUtils.h"
#include "platform/ProcessArguments.h"
#include "platform/ui/Application.h"

#ifdef CORLITH_APP_TEST_HOOKS
#include <map>
#endif

namespace ui = platform::ui;

#ifdef CORLITH_APP_TEST_HOOKS
namespace {

std::map<std::string, ApplicationDelegateClass>& delegateClasses() {
    static std::map<std::string, ApplicationDelegateClass> classes;
    return classes;
}

}  // namespace

void registerApplicationDelegateClass(const std::string& name, ApplicationDelegateClass makeDelegate) {
    delegateClasses()[name] = std::move(makeDelegate);
}
#endif

int installerMain(int argc, char** argv, WebInstallerProxyFactory makeWebInstaller) {
    platform::saveProcessArguments(argc, argv);

#ifdef CORLITH_APP_TEST_HOOKS
    auto mock = delegateClasses().find("MockAppDelegate");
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
    app->setDelegate(std::make_shared<AppDelegate>(std::move(makeWebInstaller)));
    return app->run();
}
