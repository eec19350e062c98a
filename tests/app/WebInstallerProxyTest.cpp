// The engine bridge's translation of the engine's states and result codes into the front
// end's terms, and the log line each unknown value leaves.

#include <gtest/gtest.h>

#include <string>

#include "app/WebInstallerProxy.h"
#include "products/web-installer/Engine/TelemetryResultCodes.h"
#include "tests/support/LogCapture.h"

using webinstaller::InstallerState;
using webinstaller::TelemetryResultCodes;

namespace {

TEST(WebInstallerProxyTest, EngineStatesMapToTheViewStates) {
    struct Case {
        int engine;
        WebInstallerState view;
        // Tells a real Inactive from the fallback: 0 and 2 both give Inactive, but only 2 must
        // log.
        bool logged;  // an unhandled state leaves an Error line
    };
    using W = WebInstallerState;
    // Besides 2 and 3, the values 9 and -1 on either side of the handled range must also take the
    // logged fallback.
    const Case cases[] = {
        {0, W::Inactive, false},    {1, W::CheckPriorInstallation, false},
        {2, W::Inactive, true},     {3, W::Inactive, true},
        {4, W::Downloading, false}, {5, W::Installing, false},
        {6, W::Error, false},       {7, W::Aborting, false},
        {8, W::Final, false},       {9, W::Inactive, true},
        {-1, W::Inactive, true},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count below to that case's own lines.
        testsupport::LogCapture log;
        EXPECT_EQ(WebInstallerProxy::getWebInstalllerState(static_cast<InstallerState>(c.engine)), c.view) << c.engine;
        EXPECT_EQ(log.messagesWith("Unhandled installer state occured.").size(), c.logged ? 1u : 0u) << c.engine;
    }
}

TEST(WebInstallerProxyTest, ResultCodesMapToFailuresThatCanBeRetried) {
    struct Case {
        // Held as a plain int so that the table can also carry codes the translation does not
        // handle.
        int code;
        FailureError error;
        bool logged;
    };
    using F = FailureError;
    // An unhandled code such as 9 gives GeneralFailure, just as the handled 1 does, so the log
    // line is what separates them. Codes 8, 105 and 106 count as no failure, like 0.
    const Case cases[] = {
        {0, F::NoFailure, false},      {1, F::GeneralFailure, false},   {2, F::GeneralFailure, false},
        {3, F::DownloadFailed, false}, {5, F::DownloadFailed, false},   {7, F::GeneralFailure, false},
        {8, F::NoFailure, false},      {100, F::GeneralFailure, false}, {105, F::NoFailure, false},
        {106, F::NoFailure, false},    {9, F::GeneralFailure, true},    {11, F::GeneralFailure, true},
        {12, F::GeneralFailure, true}, {114, F::GeneralFailure, true},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        const auto code = static_cast<TelemetryResultCodes>(c.code);
        const FailureReason reason = WebInstallerProxy::getWebInstallerErrorCode(code);
        EXPECT_EQ(reason.error, c.error) << c.code;
        // Expected for every row, even those that map to NoFailure.
        EXPECT_TRUE(reason.retryable) << c.code;
        const auto lines = log.messagesWith("Unhandled error type occured - ");
        // Must be an ASSERT: with no line captured, lines[0] below would read past the end of an
        // empty vector.
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.code;
        if (c.logged) {
            // The line has to name the code itself, so that an unknown result can be identified
            // from the log.
            EXPECT_NE(lines[0].find(webinstaller::toString(code)), std::string::npos) << lines[0];
        }
    }
}

}  // namespace
