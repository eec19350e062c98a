/*
 * Checks the path of a report, streamed or passed in one call, to the handler installed at that
 * moment, and that a report is dropped when there is none.
 */
#include "platform/system/Diagnostics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using platform::DiagnosticSeverity;

TEST(DiagnosticsTest, ReportsReachTheInstalledHandlerAndNothingElse) {
    std::vector<std::pair<DiagnosticSeverity, std::string>> received;
    platform::reportDiagnostic(DiagnosticSeverity::Error, "before any handler");  // dropped

    platform::setDiagnosticsHandler(
        [&](DiagnosticSeverity severity, const std::string& text) { received.emplace_back(severity, text); });
    // The pieces and the number 2 arrive as one text in one call, so this whole chain adds a
    // single entry to the list.
    platform::Diagnostic(DiagnosticSeverity::Warning) << "No image named "
                                                      << "logo"
                                                      << " (" << 2 << ")";
    platform::reportDiagnostic(DiagnosticSeverity::Debug, "plain");
    EXPECT_EQ(received, (std::vector<std::pair<DiagnosticSeverity, std::string>>{
                            {DiagnosticSeverity::Warning, "No image named logo (2)"},
                            {DiagnosticSeverity::Debug, "plain"},
                        }));

    // A handler that throws does not take the reporter down.
    platform::setDiagnosticsHandler([](DiagnosticSeverity, const std::string&) { throw std::runtime_error("x"); });
    EXPECT_NO_THROW(platform::reportDiagnostic(DiagnosticSeverity::Info, "thrown away"));

    // The handler outlives a test unless it is taken out, and the first one held a reference to a
    // local of this test.
    platform::setDiagnosticsHandler(nullptr);
    platform::reportDiagnostic(DiagnosticSeverity::Error, "after the handler went");
    // Still the two entries from the first handler.
    EXPECT_EQ(received.size(), 2u);
}
