/*
 * Runs tables of inputs through the free functions that name HTTP methods, make tracking ids,
 * classify errors, judge proxy schemes and read retry delays. The two error tests fit together:
 * transportErrorCode() turns a library's error into one number, and getSSLErrorType() gives a
 * meaning to the TLS numbers among them. The proxy test needs objects behind it, a fake framework
 * whose fake settings supply a feature flag.
 */
#include "Network/Interfaces/NetworkHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "Core/Guid.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeSettingsProvider.h"

namespace {

using network::HttpMethod;

TEST(NetworkHelpersTest, MethodNames) {
    struct Case {
        int value;
        const char* logName;
        const char* libraryName;
    };
    // The two names differ at 4, logged as DEL and sent as DELETE. Values without a name of their
    // own, here 7 and -1, log as UNKNOWN and fall back to GET.
    const Case cases[] = {{0, "GET", "GET"},         {1, "POST", "POST"},   {2, "HEAD", "HEAD"},
                          {3, "PUT", "PUT"},         {4, "DEL", "DELETE"},  {5, "PATCH", "PATCH"},
                          {6, "OPTIONS", "OPTIONS"}, {7, "UNKNOWN", "GET"}, {-1, "UNKNOWN", "GET"}};
    for (const Case& c : cases) {
        EXPECT_EQ(network::httpMethodToString(static_cast<HttpMethod>(c.value)), c.logName) << c.value;
        EXPECT_EQ(network::getCasablancaHttpMethod(static_cast<HttpMethod>(c.value)), c.libraryName) << c.value;
    }
}

TEST(NetworkHelpersTest, TrackingIdsAreNewEachTime) {
    const std::string id = network::generateTrackingId(false);
    ASSERT_EQ(id.rfind("CLIENT_", 0), 0u);
    // The prefix CLIENT_ is seven characters long, so the guid starts at index 7.
    EXPECT_TRUE(corlith::guid::isValid(id.substr(7)));
    EXPECT_EQ(id.substr(7), corlith::guid(id.substr(7)).toString()) << "lower-case";
    EXPECT_EQ(network::generateTrackingId(true).rfind("ITCLIENT_", 0), 0u);
    EXPECT_NE(network::generateTrackingId(false), id);
    EXPECT_EQ(network::getConnectivityStatus(), "notImpl");
}

TEST(NetworkHelpersTest, TlsErrorsByMeaning) {
    struct Case {
        int code;
        int32_t type;
    };
    const Case cases[] = {
        // OpenSSL 3: certificate verify failed, unexpected end of stream, bad OCSP staple.
        {0x0A000086, 9},
        {0x0A000126, 11},
        {0x0A000148, 12},
        // The same failures as the older library numbered them.
        {0x1416F086, 9},
        {0x14090086, 10},
        {0x140000DB, 11},
        {0x141BA148, 12},
        {0x0A000102, 13},
        {1, 13},
        {0, 13},
    };
    // Type 13 stands for a code that is not recognised, and isSSLError() is false for exactly
    // those. 0x0A000102 shares its leading byte with recognised codes and still gets 13.
    for (const Case& c : cases) {
        EXPECT_EQ(network::getSSLErrorType(c.code), c.type) << std::hex << c.code;
        EXPECT_EQ(network::isSSLError(c.code), c.type != 13) << std::hex << c.code;
    }
}

TEST(NetworkHelpersTest, TransportErrorsAreClassifiedByTheirCategory) {
    struct Case {
        const char* name;
        std::error_code error;
        int code;
    };
    // Error numbers are unique only within a category, so the category matters as much as the
    // value. A truncated TLS stream becomes 0x0A000126, which getSSLErrorType() maps to 11, while
    // a plain end of file becomes ECONNABORTED. An error that fits no other rule gives 65534.
    const Case cases[] = {
        {"a system error keeps its number", std::error_code(ECONNRESET, std::system_category()), ECONNRESET},
        {"a generic one too", std::make_error_code(std::errc::timed_out), ETIMEDOUT},
        {"the I/O library's system error", boost::system::error_code(ECONNRESET, boost::system::system_category()),
         ECONNRESET},
        {"success", std::error_code(), 0},
        {"a TLS stream cut short", boost::system::error_code(boost::asio::ssl::error::stream_truncated), 0x0A000126},
        {"the TLS library's own code", boost::system::error_code(0x0A000086, boost::asio::error::get_ssl_category()),
         0x0A000086},
        {"the server closed too early", boost::system::error_code(boost::asio::error::eof), ECONNABORTED},
        {"a host name that does not resolve", boost::system::error_code(boost::asio::error::host_not_found), 1},
        {"a service that does not resolve", boost::system::error_code(boost::asio::error::service_not_found), 1},
        {"anything else", boost::system::error_code(boost::asio::error::already_open), 65534},
    };
    for (const Case& c : cases) EXPECT_EQ(network::transportErrorCode(c.error), c.code) << c.name;
}

TEST(NetworkHelpersTest, WhichProxySchemesMayPromptTheUser) {
    struct Case {
        const char* schemes;
        const char* flag;
        bool promptable;
    };
    // One promptable scheme in the list is enough. The flag takes NTLM off the promptable ones but
    // leaves Basic, so "Basic realm=x, NTLM" stays true with the flag on. An empty list behaves
    // like NTLM alone: true with the flag off, false with it on.
    const Case cases[] = {
        {"Negotiate, NTLM", "", true},
        {"Negotiate, NTLM", "TRUE", false},
        {"Negotiate", "", false},
        {"Basic realm=x, NTLM", "true", true},
        {"", "", true},
        {"", "1", false},
        {" , ,", "", true},
        {"Digest realm=\"a\"", "", false},
        {"ntlm", "0", true},
    };
    for (const Case& c : cases) {
        auto settings = std::make_shared<testsupport::FakeSettingsProvider>();
        settings->set("no-prompt-for-ntlm", c.flag);
        auto core = std::make_shared<testsupport::FakeCoreFramework>();
        core->setSettingsProvider(settings);
        EXPECT_EQ(network::isAuthSchemeUserPromptable(c.schemes, corlith::handle<ICoreFramework>(core)), c.promptable)
            << "'" << c.schemes << "' with '" << c.flag << "'";
    }
    // A framework that has no feature flags to read answers as with the flag off.
    auto withoutFlags = std::make_shared<testsupport::FakeCoreFramework>();
    EXPECT_TRUE(network::isAuthSchemeUserPromptable("NTLM", corlith::handle<ICoreFramework>(withoutFlags)));
    EXPECT_TRUE(network::isAuthSchemeUserPromptable("", corlith::handle<ICoreFramework>(withoutFlags)));
    // An empty handle throws even for Basic, whose answer does not depend on the flag.
    EXPECT_THROW(network::isAuthSchemeUserPromptable("Basic", corlith::handle<ICoreFramework>()),
                 corlith::expired_reference_exception);
}

TEST(NetworkHelpersTest, RetryAfterIsReadStrictlyAndBounded) {
    struct Case {
        const char* value;
        std::optional<int64_t> seconds;
    };
    // An empty value means a wait of zero, while nullopt means a value that cannot be used. The
    // largest unsigned 32-bit number, 4294967295, is still cut to a day; one more is refused and
    // not cut.
    const Case cases[] = {
        {"", 0},
        {"  ", 0},
        {"0", 0},
        {"5", 5},
        {" 120 ", 120},
        {"86400", 86400},
        // Longer waits are held to a day.
        {"86401", 86400},
        {"4294967295", 86400},
        // Past 32 bits, signed, with a unit, a fraction or a date: not usable.
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"5s", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::chrono::seconds> wait = network::parseRetryAfter(c.value);
        ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << "'" << c.value << "'";
        if (wait) {
            // The assertion above made both sides agree, so c.seconds holds a value here.
            EXPECT_EQ(wait->count(), *c.seconds) << "'" << c.value << "'";
        }
    }
}

}  // namespace
