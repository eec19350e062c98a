// The inert DNS cache and resolver hooks, the JSON member readers and the method names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/ICachingResolver.h"
#include "Network/Interfaces/IDNSCache.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Rest/AdapterExtractUtilities.h"

namespace {

TEST(DNSCacheTest, AcceptsEveryCallAndResolvesNothing) {
    auto cache = network::IDNSCache::create(corlith::handle<IDataWarehouse>());
    ASSERT_TRUE(cache);
    cache->init();
    cache->setPolicy(true, true, true);
    cache->setTimeToLive(std::chrono::seconds(60));
    cache->reportHostFailure("example.com");
    EXPECT_FALSE(network::IAsyncResolver::create(cache));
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

TEST(AdapterExtractUtilitiesTest, ReadsTypedMembersAndLeavesTheTargetOtherwise) {
    const auto object =
        web::json::value::parse(R"({"name":"halvo","count":3,"urgent":true,"tags":["a",1,"b",null],"empty":[]})");
    std::string text = "old";
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "name", text));
    EXPECT_EQ(text, "halvo");
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "count", text));
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "missing", text));
    EXPECT_EQ(text, "halvo");

    bool flag = false;
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "urgent", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "name", flag));

    std::vector<std::string> list = {"kept"};
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "tags", list));
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));
    EXPECT_TRUE(AdapterExtractUtilities::extract(object, "empty", list));
    EXPECT_FALSE(AdapterExtractUtilities::extract(object, "name", list));
    EXPECT_EQ(list.size(), 3u);

    // Not an object at all.
    const auto array = web::json::value::parse(R"(["name"])");
    EXPECT_FALSE(AdapterExtractUtilities::extract(array, "name", text));
    EXPECT_FALSE(AdapterExtractUtilities::extract(web::json::value::string("x"), "x", list));
}

TEST(NetworkHelpersTest, MethodNamesForLogsAndTelemetry) {
    const std::vector<std::string> names = {"GET", "POST", "HEAD", "PUT", "DEL", "PATCH", "OPTIONS"};
    for (int value = 0; value < 7; ++value) {
        EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(value)), names[value]);
    }
    EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(7)), "UNKNOWN");
    EXPECT_EQ(network::httpMethodToString(static_cast<network::HttpMethod>(-1)), "UNKNOWN");
}

}  // namespace
