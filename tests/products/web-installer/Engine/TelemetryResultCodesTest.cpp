/*
 * Checks the fixed meaning of the installer's numeric result codes and the starting state of an
 * operation result. One table drives each code through its display text, its installation verdict
 * and its call-analyzer category, including numbers outside the vocabulary. The remaining tests
 * cover the description that may carry an installed version, and the fields of an operation result
 * built with and without arguments.
 */
#include "products/web-installer/Engine/TelemetryResultCodes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "products/web-installer/Engine/OperationResult.h"

using webinstaller::InstallationResult;
using webinstaller::TelemetryResultCodes;

namespace {

// The cast is unchecked, so a case can pass a number that the vocabulary does not name, such as
// 203 or -1.
TelemetryResultCodes code(int32_t value) { return static_cast<TelemetryResultCodes>(value); }

// The whole vocabulary, and values outside it, through the three readings telemetry makes.
TEST(TelemetryResultCodesTest, EveryCodeHasItsTextVerdictAndCategory) {
    struct Case {
        int32_t value;
        const char* text;
        const char* verdict;
        const char* category;
    };
    // Text, verdict and category vary independently, so none can be derived from another. Code 10
    // is Failed yet expected, code 12 is NoChange yet other, and code 14 shares its text with
    // unknown numbers but is still NoChange. Codes 7, 109 and 112 share one text, so the text does
    // not identify the code. Only Success has an empty category.
    const Case cases[] = {
        {0, "Success", "Succeeded", ""},
        {1, "Invalid SHA256", "Failed", "other"},
        {2, "SHA256 Failed", "Failed", "other"},
        {3, "Fetch Download Info Failed", "Failed", "other"},
        {4, "Minimal Installer Download Failed", "Failed", "other"},
        {5, "Halvo Download Failed", "Failed", "other"},
        {6, "Temporary Directory Creation Failed", "Failed", "other"},
        {7, "Halvo Install Failed", "Failed", "other"},
        {8, "Halvo Launch Failed", "Failed", "other"},
        {9, "Unknown Error", "Failed", "other"},
        {10, "Retrying installation step", "Failed", "expected"},
        {11, "Missing minimal version component in the upgrade manifest", "Failed", "other"},
        {12, "Skipping fresh install in UpgradeOnly mode", "NoChange", "other"},
        {13, "Already User Installed Application", "NoChange", "expected"},
        {14, "Unknown Error", "NoChange", "other"},
        {100, "Unzip Failed", "Failed", "other"},
        {101, "Could not allocate memory for copying binaries", "Failed", "other"},
        {102, "Copy Binaries To Common Folder Failed", "Failed", "other"},
        {103, "Copying Embedded MSI Failed", "Failed", "other"},
        {104, "Could not find embedded MSI", "Failed", "other"},
        {105, "Get Launcher Link Failed", "Failed", "other"},
        {106, "Installation Cancelled", "NoChange", "expected"},
        {107, "Already Admin Installed Application", "NoChange", "expected"},
        {108, "Missing StubMSI component in the upgrade manifest", "Failed", "other"},
        {109, "Halvo Install Failed", "Failed", "other"},
        {110, "Another installation already in progress", "Failed", "expected"},
        {111, "Permission denied for the installation location", "Failed", "other"},
        {112, "Halvo Install Failed", "Failed", "other"},
        {113, "Access denied, not enough permissions", "Failed", "other"},
        {114, "File or folder already exists and could not be overwritten", "Failed", "other"},
        // Outside the table: between the ranges, past them, a front-end failure, negative.
        {15, "Unknown Error", "Failed", "other"},
        {99, "Unknown Error", "Failed", "other"},
        {115, "Unknown Error", "Failed", "other"},
        {203, "Unknown Error", "Failed", "other"},
        {-1, "Unknown Error", "Failed", "other"},
    };
    for (const Case& c : cases) {
        // Names the failing code, since all rows share the same three expectations.
        SCOPED_TRACE(c.value);
        // EXPECT_STREQ compares characters; EXPECT_EQ on two plain character pointers would
        // compare addresses.
        EXPECT_STREQ(toString(code(c.value)), c.text);
        EXPECT_STREQ(toString(installationResult(code(c.value))), c.verdict);
        EXPECT_EQ(callAnalyzerCategory(code(c.value)), c.category);
    }
}

TEST(TelemetryResultCodesTest, OnlyTheAlreadyInstalledCodesNameTheInstalledVersion) {
    EXPECT_EQ(errorDescription(TelemetryResultCodes::AlreadyUserInstalledApplication, "24.3.1"),
              "Already User Installed Application version 24.3.1");
    EXPECT_EQ(errorDescription(TelemetryResultCodes::AlreadyAdminInstalledApplication, "24.3.1"),
              "Already Admin Installed Application version 24.3.1");
    // With no version known the word "version" is dropped as well, so the text does not end in a
    // dangling suffix.
    EXPECT_EQ(errorDescription(TelemetryResultCodes::AlreadyUserInstalledApplication, ""),
              "Already User Installed Application");
    // Codes 106 and 203 are given a version too and ignore it, so callers can pass one without
    // looking at the code first.
    EXPECT_EQ(errorDescription(TelemetryResultCodes::InstallationCancelled, "24.3.1"), "Installation Cancelled");
    EXPECT_EQ(errorDescription(code(203), "24.3.1"), "Unknown Error");
}

TEST(TelemetryResultCodesTest, AnOperationResultStartsWithoutTheOptionalFacts) {
    // The negative number must come back unchanged as the secondary code, apart from the result
    // code, which is stored as the plain number 8.
    webinstaller::OperationResult result(TelemetryResultCodes::HalvoLaunchFailed, "launch failed", -10810);
    EXPECT_EQ(result.code, 8);
    EXPECT_EQ(result.secondaryCode, -10810);
    EXPECT_EQ(result.message, "launch failed");
    EXPECT_FALSE(result.succeeded());
    // An unset optional means "not known", which differs from a known false or a known zero.
    EXPECT_FALSE(result.writePermissionsCheckPassed.has_value());
    EXPECT_FALSE(result.anotherInstallationInProgress.has_value());
    EXPECT_FALSE(result.firstRegistryValue.has_value());
    EXPECT_FALSE(result.secondRegistryValue.has_value());
    // A default-built result counts as a success, so a failure has to be stated explicitly.
    EXPECT_TRUE(webinstaller::OperationResult().succeeded());
}

}  // namespace
