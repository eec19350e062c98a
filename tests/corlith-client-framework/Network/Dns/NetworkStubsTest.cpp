// The inert DNS cache, the service that hands it the request manager's notices, the resolver
// hooks, the JSON member readers and the method names.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/ICachingResolver.h"
#include "Network/Interfaces/IDNSCache.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Rest/AdapterExtractUtilities.h"
#include "tests/support/LogCapture.h"

namespace {

// The calls up to the shutdown have no results to compare: the test holds that a cache made from a
// default-constructed handle takes them in this order without throwing.
TEST(DNSCacheTest, AcceptsEveryCallAndResolvesNothing) {
    auto cache = network::IDNSCache::create(corlith::handle<IDataWarehouse>());
    ASSERT_TRUE(cache);
    cache->init();
    cache->setPolicy(true, true, true);
    cache->setTimeToLive(std::chrono::seconds(60));
    cache->reportHostFailure("example.com");
    cache->onNetworkChanged();
    cache->shutdown();
    // Even a cache that has been made and initialized gives no resolver: create returns an empty
    // result.
    EXPECT_FALSE(network::IAsyncResolver::create(cache));
    // Both hooks below set this one flag, so a call to either of them during initialize would
    // show.
    bool called = false;
    network::ICachingResolver::initialize(
        cache, nullptr,
        [&called] {
            called = true;
            return nullptr;
        },
        [&called](const std::string&, bool) { return called = true; });
    EXPECT_FALSE(called);
}

// Writes down every notice, or throws at each when told to.
class RecordingCache : public network::IDNSCache {
public:
    explicit RecordingCache(bool throws) : mThrows(throws) {}
    std::vector<std::string> notices;

    void init() override { note("init"); }
    void shutdown() override { note("shutdown"); }
    void reportHostFailure(const std::string& host) override { note("host " + host); }
    void onNetworkChanged() override { note("network changed"); }
    void setTimeToLive(std::chrono::seconds timeToLive) override { note("ttl " + std::to_string(timeToLive.count())); }
    // The three flags become digits in parameter order, so enabled, not persistent and detailed
    // reads "policy 101".
    void setPolicy(bool enabled, bool persistency, bool detailedLogging) override {
        note(std::string("policy ") + (enabled ? "1" : "0") + (persistency ? "1" : "0") +
             (detailedLogging ? "1" : "0"));
    }

private:
    // The notice is kept before the throw, so a failing cache still shows which calls reached it,
    // and one expected list serves both rounds.
    void note(const std::string& notice) {
        notices.push_back(notice);
        if (mThrows) throw std::runtime_error("cache down");
    }
    bool mThrows;
};

// Each notice of the request manager reaches its cache once, and a cache that fails changes
// nothing for its caller.
TEST(DnsCacheServiceTest, HandsEveryNoticeToItsCacheAndContainsItsFailures) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "a failing cache" : "a working cache");
        auto cache = std::make_shared<RecordingCache>(throws);
        network::DnsCacheService service("", cache, nullptr);
        testsupport::LogCapture log;
        // The cache's exceptions must end inside the service: with the throwing cache each of
        // these calls meets at least one.
        EXPECT_NO_THROW({
            service.init();
            service.reportHostFailure("upgrade.example.com");
            service.onNetworkChange();
            service.applyPolicy(true, std::chrono::seconds(300), false, true);
            service.shutdown();
        });
        // Five calls give six notices, because applyPolicy passes on the policy first and then the
        // time to live. In the throwing round "ttl 300" still has to follow "policy 101", so the
        // failure of the first must not skip the second.
        EXPECT_EQ(cache->notices, (std::vector<std::string>{"init", "host upgrade.example.com", "network changed",
                                                            "policy 101", "ttl 300", "shutdown"}));
        // Each failed notice is logged on its own, hence six messages, two of them from
        // applyPolicy.
        EXPECT_EQ(log.messagesWith("failed: cache down").size(), throws ? 6u : 0u);
    }
}

TEST(AdapterExtractUtilitiesTest, ReadsTypedMembersAndLeavesTheTargetOtherwise) {
    const auto object =
        web::json::value::parse(R"({"name":"halvo","count":3,"urgent":true,"tags":["a",1,"b",null],"empty":[]})");
    std::string text = "old";
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "name", text));
    EXPECT_EQ(text, "halvo");
    // A number is not turned into text: a member of another type counts as a failure, just as a
    // missing one does.
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "count", text));
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "missing", text));
    EXPECT_EQ(text, "halvo");

    bool flag = false;
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "urgent", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "name", flag));

    // The list starts with an entry so that appending can be told from replacing.
    std::vector<std::string> list = {"kept"};
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "tags", list));
    // Elements that are not strings, here 1 and null, are passed over without failing the call.
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));
    // An empty array is a success that adds nothing, while a member that is no array fails; the
    // size stays 3 after both.
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "empty", list));
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "name", list));
    EXPECT_EQ(list.size(), 3u);

    // Not an object at all.
    const auto array = web::json::value::parse(R"(["name"])");
    // The array holds the text "name" as an element, which must not pass for a member of that
    // name.
    EXPECT_FALSE(AdapterExtractUtilities::extract(array, "name", text));
    EXPECT_FALSE(AdapterExtractUtilities::extract(web::json::value::string("x"), "x", list));
}

TEST(NetworkHelpersTest, MethodNamesForLogsAndTelemetry) {
    // The position in the list is the numeric value of the method, so reordering the enumeration
    // breaks this test; value 4, for example, must give "DEL".
    const std::vector<std::string> names = {"GET", "POST", "HEAD", "PUT", "DEL", "PATCH", "OPTIONS"};
    for (int value = 0; value < 7; ++value) {
        EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(value)), names[value]);
    }
    // The values just past either end, 7 and -1, must give the fallback name.
    EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(7)), "UNKNOWN");
    EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(-1)), "UNKNOWN");
}

}  // namespace
