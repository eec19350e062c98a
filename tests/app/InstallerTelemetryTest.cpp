#include "app/InstallerTelemetry.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"

using engine_support::RecordingTelemetry;

TEST(InstallerTelemetryTest, FrontEndCodesAreReportedAboveTheEnginesOwn) {
    struct Case {
        int64_t code;
        int32_t reported;
    } cases[] = {{1, 201}, {13, 213}, {21, 221}, {0, 200}, {22, 200}, {-1, 200}, {int64_t{1} << 40, 200}};
    for (const Case& c : cases) EXPECT_EQ(InstallerTelemetry::mapInstallerErrorCode(c.code), c.reported) << c.code;
}

TEST(InstallerTelemetryTest, AFailureBecomesAFailedResultWithTheMappedCode) {
    auto telemetry = std::make_shared<RecordingTelemetry>();
    InstallerTelemetry bridge(telemetry);
    bridge.sendTelemetryErrorCode(5, "Failed to create upgrades directory");
    bridge.sendTelemetryErrorCode(0, "Error retrieving disk image path for bundle");
    const auto sent = telemetry->results();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].resultCode, 205);
    EXPECT_EQ(sent[0].message, "Failed to create upgrades directory");
    EXPECT_FALSE(sent[0].succeeded);
    EXPECT_EQ(sent[0].errorCode, 205);
    EXPECT_EQ(sent[0].httpStatusCode, 0);
    EXPECT_EQ(sent[1].errorCode, 200);

    // A telemetry that can no longer send is not the reporter's problem.
    telemetry->throwOnNextSend(" reference has expired");
    EXPECT_NO_THROW(bridge.sendTelemetryErrorCode(3, "Local domain directory is not writable"));
    EXPECT_NO_THROW(InstallerTelemetry(nullptr).sendTelemetryErrorCode(3, "x"));
}

TEST(InstallerTelemetryTest, TheWriteCheckIsAFactOfTheContextNotAResult) {
    auto telemetry = std::make_shared<RecordingTelemetry>();
    InstallerTelemetry bridge(telemetry);
    bridge.sendWritePermissionsCheck(false);
    EXPECT_TRUE(telemetry->results().empty());
    ASSERT_EQ(telemetry->contexts().size(), 1u);
    EXPECT_EQ(telemetry->contexts()[0].writePermissionsCheckPassed, std::optional<bool>(false));
    EXPECT_FALSE(telemetry->contexts()[0].priorInstallation.has_value());
}
