/*
 * Checks the step from front-end failures to telemetry. InstallerTelemetry maps a failure code
 * into the range from 200 up and sends it as a failed result, while the write check goes out as
 * context and produces no result. RecordingTelemetry keeps what was sent in order, which lets the
 * tests compare by index, and can be told to throw on the next send.
 */
#include "app/InstallerTelemetry.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"

using engine_support::RecordingTelemetry;

// Codes 1 to 21 are reported as 200 plus the code, so 13 gives 213. Zero, negative codes and codes
// from 22 up all fall back to 200, which means 200 alone does not tell which of them occurred.
TEST(InstallerTelemetryTest, FrontEndCodesAreReportedAboveTheEnginesOwn) {
    struct Case {
        int64_t code;
        int32_t reported;
    } cases[] = {{1, 201}, {13, 213}, {21, 221}, {0, 200}, {22, 200}, {-1, 200}, {int64_t{1} << 40, 200}};
    for (const Case& c : cases) EXPECT_EQ(InstallerTelemetry::mapInstallerErrorCode(c.code), c.reported) << c.code;
}

// The numbers the metrics service has always received: each failure keeps its own.
TEST(InstallerTelemetryTest, EveryFrontEndFailureReachesTelemetryWithItsFixedNumber) {
    using Code = FrontEndFailureCode;
    struct Case {
        Code code;
        int32_t reported;
    } const cases[] = {
        {Code::DiskImagePathNotFound, 200},
        {Code::ArchitectureNotRead, 201},
        {Code::DownloadFolderNotCreated, 202},
        {Code::SystemApplicationsFolderNotWritable, 203},
        {Code::UserApplicationsFolderNotCreated, 204},
        {Code::UpgradesFolderNotCreated, 205},
        {Code::UpgradeFolderNotRenamed, 206},
        {Code::FinderFolderNotCreated, 207},
        {Code::FallbackFolderNotWritable, 208},
        {Code::DownloadFolderMissing, 209},
        {Code::DownloadFolderNotListed, 210},
        {Code::ApplicationNotFound, 211},
        {Code::ApplicationNotMoved, 212},
        {Code::FinderBundleNotCopied, 213},
        {Code::WhereFromNotRead, 214},
        {Code::DiskImageAccessDenied, 215},
        {Code::InvalidMeetingUrl, 216},
        {Code::WhereFromNotParsed, 217},
        {Code::AttributesNotRead, 218},
        {Code::WhereFromFileMissing, 219},
        {Code::WhereFromUnexpectedType, 220},
        {Code::UnknownReleaseChannel, 221},
    };
    auto telemetry = std::make_shared<RecordingTelemetry>();
    InstallerTelemetry bridge(telemetry);
    for (const Case& c : cases) bridge.sendTelemetryErrorCode(c.code, "failure");
    const auto sent = telemetry->results();
    // Must be fatal: the loop below indexes cases by the position of the sent result, so a longer
    // list would read past the end of the table.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].resultCode, cases[i].reported) << i;
        EXPECT_EQ(sent[i].errorCode, cases[i].reported) << i;
    }
}

TEST(InstallerTelemetryTest, AFailureBecomesAFailedResultWithTheMappedCode) {
    // Each failure fills both resultCode and errorCode with the same mapped number, and the HTTP
    // status stays 0 because no request is involved.
    auto telemetry = std::make_shared<RecordingTelemetry>();
    InstallerTelemetry bridge(telemetry);
    bridge.sendTelemetryErrorCode(FrontEndFailureCode::UpgradesFolderNotCreated, "Failed to create upgrades directory");
    bridge.sendTelemetryErrorCode(FrontEndFailureCode::DiskImagePathNotFound,
                                  "Error retrieving disk image path for bundle");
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
    EXPECT_NO_THROW(bridge.sendTelemetryErrorCode(FrontEndFailureCode::ApplicationNotMoved,
                                                  "Failed to move application from source directory"));
    // A bridge built without a telemetry object has to accept the call too, so callers need no
    // null check of their own.
    EXPECT_NO_THROW(InstallerTelemetry(nullptr).sendTelemetryErrorCode(FrontEndFailureCode::ApplicationNotMoved, "x"));
}

TEST(InstallerTelemetryTest, TheWriteCheckIsAFactOfTheContextNotAResult) {
    auto telemetry = std::make_shared<RecordingTelemetry>();
    InstallerTelemetry bridge(telemetry);
    bridge.sendWritePermissionsCheck(false);
    EXPECT_TRUE(telemetry->results().empty());
    ASSERT_EQ(telemetry->contexts().size(), 1u);
    // The optional tells a failed check (false) from a check that was not reported (no value). The
    // context carries just the fact that was sent, so priorInstallation stays unset.
    EXPECT_EQ(telemetry->contexts()[0].writePermissionsCheckPassed, std::optional<bool>(false));
    EXPECT_FALSE(telemetry->contexts()[0].priorInstallation.has_value());
}
