/*
 * Checks how raw socket error numbers are sorted into client errors. A table of codes is run
 * through four lookups, each of which answers a different question about the same number. A second
 * test walks the library's own table and shows that its entries are distinct and can be found by
 * code. Together they pin both the answers and the data behind them.
 */
#include "Core/NetworkClientErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

using network::ClientErrorType;

struct Case {
    const char* name;
    int code;
    ClientErrorType type;
    // Not implied by the other flags: ESRCH is no client error and still gives failover, while
    // ENETDOWN is a client error and gives none.
    bool clientError;
    bool dnsOrTimeout;
    bool failover;
};

// The platform's numbers for the conditions; what the BSD numbers meant must be what counts.
const Case kCases[] = {
    {"EPERM", EPERM, ClientErrorType::NotPermitted, true, true, true},
    {"ESRCH", ESRCH, ClientErrorType::NotAClientError, false, false, true},
    {"EBADF", EBADF, ClientErrorType::BadDescriptor, true, true, true},
    {"EACCES", EACCES, ClientErrorType::AccessDenied, true, true, false},
    {"ENETDOWN", ENETDOWN, ClientErrorType::NetworkDown, true, false, false},
    {"ENETUNREACH", ENETUNREACH, ClientErrorType::NetworkUnreachable, true, true, true},
    {"ECONNRESET", ECONNRESET, ClientErrorType::ConnectionReset, true, true, false},
    {"ENOTCONN", ENOTCONN, ClientErrorType::NotConnected, true, false, false},
    {"ETIMEDOUT", ETIMEDOUT, ClientErrorType::TimedOut, true, true, true},
    {"EHOSTUNREACH", EHOSTUNREACH, ClientErrorType::AccessDenied, true, true, false},
    {"unnamed", 65534, ClientErrorType::Unknown, true, true, true},
    // Neither HTTP statuses nor other errno values are client errors.
    {"ECONNREFUSED", ECONNREFUSED, ClientErrorType::NotAClientError, false, false, false},
    {"ECANCELED", ECANCELED, ClientErrorType::NotAClientError, false, false, false},
    {"ok", 0, ClientErrorType::NotAClientError, false, false, false},
    {"404", 404, ClientErrorType::NotAClientError, false, false, false},
    {"407", 407, ClientErrorType::NotAClientError, false, false, false},
    {"65533", 65533, ClientErrorType::NotAClientError, false, false, false},
    {"-1", -1, ClientErrorType::NotAClientError, false, false, false},
};

TEST(NetworkClientErrorsTest, ClassifiesByTheConditionOnThisPlatform) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network::getClientErrorType(c.code), c.type);
        EXPECT_EQ(network::isClientError(c.code), c.clientError);
        EXPECT_EQ(network::isDNSOrTimeoutError(c.code), c.dnsOrTimeout);
        EXPECT_EQ(network::isProxyFailoverError(c.code), c.failover);
    }
}

TEST(NetworkClientErrorsTest, TableMapsEveryBsdNumberOnce) {
    size_t count = 0;
    const network::ClientErrorCondition* table = network::clientErrorTable(count);
    ASSERT_EQ(count, 11u);
    std::set<int> bsd;
    std::set<int> codes;
    int failovers = 0;
    for (size_t i = 0; i < count; ++i) {
        bsd.insert(table[i].bsdCode);
        codes.insert(table[i].code);
        failovers += table[i].proxyFailover ? 1 : 0;
        // Compares addresses, not contents, so the search must land on this very entry. Two
        // entries with the same code could not both pass.
        EXPECT_EQ(network::findClientErrorCondition(table[i].code), &table[i]) << table[i].name;
    }
    EXPECT_EQ(bsd, (std::set<int>{1, 3, 9, 13, 50, 51, 54, 57, 60, 65, 65534}));
    // As many distinct codes as entries means that no two BSD conditions share one platform
    // number.
    EXPECT_EQ(codes.size(), count);
    // Agrees with the failover column above: EPERM, ESRCH, EBADF, ENETUNREACH, ETIMEDOUT and
    // 65534.
    EXPECT_EQ(failovers, 6);
}

}  // namespace
