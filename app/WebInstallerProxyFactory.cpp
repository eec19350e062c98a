#include "app/WebInstallerProxyFactory.h"

#include "Core/LogMacros.h"
#include "platform/ui/Application.h"

namespace {

constexpr double kExitDelaySeconds = 2.0;

}  // namespace

std::shared_ptr<WebInstallerProxyDelegate> makeWebInstallerProxy() {
    // This build carries no installer engine: behave as a bridge that cannot be built does,
    // leaving the window up briefly and ending the run.
    CORLITH_LOG_ERROR("The installer engine is not part of this build");
    if (auto* app = platform::ui::Application::current()) {
        app->runAfter(kExitDelaySeconds, [] {
            if (auto* current = platform::ui::Application::current()) current->stop();
        });
    }
    return nullptr;
}
