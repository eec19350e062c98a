/*
 * Runs installerMain inside the test process and checks how the application it launches is set up.
 * EntryRun hands it a bridge factory that samples the current application and queues its stop, so
 * a normal run ends by itself. When a MockAppDelegate is registered, that delegate runs instead
 * and the factory is not reached. Process arguments, the delegate registration and the diagnostics
 * handler are shared by the whole process, so they are put back after use.
 */
#include "app/InstallerMain.h"

#include <gtest/gtest.h>

#include "platform/system/Diagnostics.h"
#include "platform/system/ProcessArguments.h"
#include "platform/ui/Application.h"
#include "tests/app/FakeWebInstallerProxy.h"
#include "tests/support/LogCapture.h"

namespace ui = platform::ui;

namespace {

// Stops the run from its own launch callback. The count is static because the instance comes from
// the registered factory and the test never holds it.
struct StoppingDelegate : ui::IApplicationDelegate {
    void applicationDidFinishLaunching() override {
        ++launched;
        ui::Application::current()->stop();
    }
    static int launched;
};
int StoppingDelegate::launched = 0;

// Runs installerMain with `arguments`; the bridge factory notes what the process looks like
// once launched and ends the run.
struct EntryRun {
    explicit EntryRun(std::vector<const char*> arguments) {
        std::vector<char*> argv;
        for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
        status = installerMain(int(argv.size()), argv.data(), [this] {
            auto* app = ui::Application::current();
            backend = app->backendKind();
            policy = app->activationPolicy();
            bridgeMade = true;
            // Queued rather than called directly, so the factory can return its bridge before the
            // application stops.
            app->runOnMainQueue([app] { app->stop(); });
            return std::make_shared<FakeWebInstallerProxy>();
        });
        const char* reset[] = {"AppTests"};
        platform::saveProcessArguments(1, reset);
    }
    // These values differ from what a silent run must give. Regular is also the expected policy of
    // a normal run, so only bridgeMade proves there that the factory ran.
    int status = -1;
    bool bridgeMade = false;
    ui::BackendKind backend = ui::BackendKind::Automatic;
    ui::ActivationPolicy policy = ui::ActivationPolicy::Regular;
};

TEST(InstallerMainTest, ASilentRunHasNoDisplayAndNoTaskBarEntry) {
    EntryRun run({"HalvoInstaller", "/Silent", "True", "/caller", "portal"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.bridgeMade);
    EXPECT_EQ(run.backend, ui::BackendKind::Headless);
    EXPECT_EQ(run.policy, ui::ActivationPolicy::Accessory);
}

TEST(InstallerMainTest, AnyOtherSilentValueIsANormalRun) {
    for (const char* value : {"yes", "0", ""}) {
        EntryRun run({"HalvoInstaller", "/silent", value});
        EXPECT_TRUE(run.bridgeMade) << value;
        EXPECT_EQ(run.policy, ui::ActivationPolicy::Regular) << value;
    }
}

TEST(InstallerMainTest, ARegisteredMockAppDelegateRunsInsteadOfTheInstaller) {
    registerApplicationDelegateClass("MockAppDelegate", [] { return std::make_shared<StoppingDelegate>(); });
    EntryRun run({"HalvoInstaller"});
    registerApplicationDelegateClass("MockAppDelegate", nullptr);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(StoppingDelegate::launched, 1);
    EXPECT_FALSE(run.bridgeMade);
}

TEST(InstallerMainTest, WhatThePlatformReportsReachesTheLog) {
    testsupport::LogCapture log;
    EntryRun run({"HalvoInstaller", "/silent", "true"});
    platform::Diagnostic(platform::DiagnosticSeverity::Warning) << "A platform report " << 42;
    EXPECT_EQ(log.messagesWith("A platform report "), std::vector<std::string>{"A platform report 42"});
    platform::setDiagnosticsHandler(nullptr);
}

}  // namespace
