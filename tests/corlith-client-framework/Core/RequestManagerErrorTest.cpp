/*
 * Pins the numeric value of the request manager's error codes. One table pairs each enumerator
 * with its number written out as a literal, and a single loop converts the enumerator with toCode,
 * compares the two and collects the results to find duplicates. The numbers have gaps, so they
 * cannot be derived from the order of the rows.
 */
#include "Core/RequestManagerError.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using network::RequestManagerError;

// The numbers leave the process (callbacks, telemetry, stored results) and every user names
// them, so this table is what notices a value renumbered or a number given twice.
TEST(RequestManagerErrorTest, NumbersNeverChange) {
    // The name is carried along only for failure messages, since an enum class value does not
    // print as its name. A new enumerator needs a row of its own here, because the loop sees
    // nothing but this table.
    struct Case {
        const char* name;
        RequestManagerError error;
        // Kept as a plain integer and never computed from the enum, otherwise a renumbering would
        // change both sides of the comparison and pass unnoticed.
        int32_t number;
    };
    const Case cases[] = {
        {"TransferFailed", RequestManagerError::TransferFailed, 1001},
        {"SendFailed", RequestManagerError::SendFailed, 1002},
        {"OutputFile", RequestManagerError::OutputFile, 1005},
        {"ChunkTransformFailed", RequestManagerError::ChunkTransformFailed, 1006},
        {"UploadFailed", RequestManagerError::UploadFailed, 1100},
        {"NoUploadData", RequestManagerError::NoUploadData, 1103},
        {"UploadSegmentFailed", RequestManagerError::UploadSegmentFailed, 1104},
        {"RedirectWithoutLocation", RequestManagerError::RedirectWithoutLocation, 1500},
        {"UnauthorizedAfterRefresh", RequestManagerError::UnauthorizedAfterRefresh, 1501},
        {"HalvoBrumoRefreshFailed", RequestManagerError::HalvoBrumoRefreshFailed, 1502},
        {"MissingCode", RequestManagerError::MissingCode, 1503},
        {"InvalidJson", RequestManagerError::InvalidJson, 1505},
        {"HandlingFailed", RequestManagerError::HandlingFailed, 1506},
        {"JsonParseNotStarted", RequestManagerError::JsonParseNotStarted, 1508},
        {"Disconnected", RequestManagerError::Disconnected, 1509},
        {"EmptyUrl", RequestManagerError::EmptyUrl, 1510},
        {"NoHttpClient", RequestManagerError::NoHttpClient, 1511},
        {"ProxyPromptRefused", RequestManagerError::ProxyPromptRefused, 1513},
        {"NoProxyCredentials", RequestManagerError::NoProxyCredentials, 1514},
        {"NotAuthenticated", RequestManagerError::NotAuthenticated, 1516},
        {"BadUrl", RequestManagerError::BadUrl, 1517},
        {"TooManyRedirects", RequestManagerError::TooManyRedirects, 1518},
        {"UnauthorizedWithoutToken", RequestManagerError::UnauthorizedWithoutToken, 1519},
        {"OneDriveRefreshFailed", RequestManagerError::OneDriveRefreshFailed, 1520},
        {"SharePointRefreshFailed", RequestManagerError::SharePointRefreshFailed, 1523},
        {"GoogleRefreshFailed", RequestManagerError::GoogleRefreshFailed, 1524},
        {"BoxRefreshFailed", RequestManagerError::BoxRefreshFailed, 1529},
        {"BitmojiRefreshFailed", RequestManagerError::BitmojiRefreshFailed, 1534},
        {"CallbackFailed", RequestManagerError::CallbackFailed, 1535},
        {"Cancelled", RequestManagerError::Cancelled, 1536},
        {"ResponseTooLarge", RequestManagerError::ResponseTooLarge, 1537},
    };
    // Shared by all rows, so that a clash is found between any two of them and not only between
    // neighbours.
    std::set<int32_t> seen;
    for (const Case& c : cases) {
        EXPECT_EQ(network::toCode(c.error), c.number) << c.name;
        // insert reports false when the number is already in the set. EXPECT rather than ASSERT
        // lets one run list every row that is wrong.
        EXPECT_TRUE(seen.insert(network::toCode(c.error)).second) << c.name << " shares its number";
    }
}

}  // namespace
