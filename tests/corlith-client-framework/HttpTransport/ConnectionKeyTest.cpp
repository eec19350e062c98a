// Which settings make two clients' connections different: one row per field of the key, each
// changing that field alone, and the settings that must not part connections.

#include "HttpTransport/ConnectionKey.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <cpprest/base_uri.h>

#include "HttpTransport/HttpClientConfig.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace {

using network::transport::connection_key;
using network::transport::connection_key_of;
using network::transport::http_client_config;

// A client's base URI and configuration.
struct Client {
    std::string base = "https://a.test:8443";
    http_client_config config;
};

// Sets a proxy in two parts: the address and user name go into the web_proxy, while the password
// goes to the configuration separately as an encrypted string. The proxy's own credentials
// therefore never carry the password argument, and a row that changes only the password reaches
// the key through set_proxy_password alone.
void throughProxy(http_client_config& config, const std::string& address, const std::string& user,
                  const std::string& password) {
    web::web_proxy proxy{web::uri(address)};
    proxy.set_credentials(web::credentials(user, std::string()));
    config.set_proxy(proxy);
    config.set_proxy_password(corlith::encrypted_corlith_string(password));
}

// Builds the key from the base URI and the configuration. A missing key is recorded as a failure
// naming the URI, and a default key takes its place, so the table goes on with its next row
// instead of reading an empty optional.
connection_key keyOf(const Client& client) {
    const std::optional<connection_key> key = connection_key_of(web::uri(client.base), client.config);
    EXPECT_TRUE(key.has_value()) << client.base;
    return key.value_or(connection_key());
}

TEST(ConnectionKeyTest, EachFieldAloneMakesAnotherKey) {
    testing_support::TestFolder folder;
    const std::string anchors = folder.write("anchors.pem", "anchors");
    // Same content as the first file under another name, so keys that differ here can only do so
    // by which file is named, not by what is in it.
    const std::string otherAnchors = folder.write("other-anchors.pem", "anchors");
    // Shared by the chain-check rows, so that "pinning 1" and "pinning 2" differ in the name
    // alone.
    const auto pinning = [](const auto&) { return true; };
    // One field's case: `first` prepares both clients and `second` is then applied to the second
    // one only. For "proxy user", both start as alice and the second is set up again as bob, with
    // the same address and password.
    struct Row {
        const char* field;
        std::function<void(Client&)> first;
        std::function<void(Client&)> second;
    };
    // For the rows whose starting point is a default client.
    const auto nothing = [](Client&) {};
    const auto proxied = [](Client& c) { throughProxy(c.config, "http://proxy.test:3128", "alice", "secret"); };
    const Row rows[] = {
        {"scheme", nothing, [](Client& c) { c.base = "http://a.test:8443"; }},
        {"host", nothing, [](Client& c) { c.base = "https://b.test:8443"; }},
        // Two origins of one host.
        {"port", nothing, [](Client& c) { c.base = "https://a.test:8444"; }},
        {"proxy: none and one", nothing, proxied},
        {"proxy: another address", proxied,
         [](Client& c) { throughProxy(c.config, "http://other-proxy.test:3128", "alice", "secret"); }},
        {"proxy user", proxied, [](Client& c) { throughProxy(c.config, "http://proxy.test:3128", "bob", "secret"); }},
        {"proxy password", proxied,
         [](Client& c) { throughProxy(c.config, "http://proxy.test:3128", "alice", "other"); }},
        {"certificate validation", nothing, [](Client& c) { c.config.set_validate_certificates(false); }},
        {"server name indication", nothing, [](Client& c) { c.config.set_tlsext_sni_enabled(false); }},
        {"trust anchors: none and a file", nothing, [&](Client& c) { c.config.set_extra_trust_anchors_file(anchors); }},
        {"trust anchors: another file of the same content",
         [&](Client& c) { c.config.set_extra_trust_anchors_file(anchors); },
         [&](Client& c) { c.config.set_extra_trust_anchors_file(otherAnchors); }},
        {"the framework's chain check: none and one", nothing,
         [&](Client& c) { c.config.set_certificate_chain_check("pinning 1", pinning); }},
        {"the framework's chain check: another name",
         [&](Client& c) { c.config.set_certificate_chain_check("pinning 1", pinning); },
         [&](Client& c) { c.config.set_certificate_chain_check("pinning 2", pinning); }},
        {"client certificate", nothing, [](Client& c) { c.config.set_use_client_certificate(true); }},
        {"per-host limit", nothing, [](Client& c) { c.config.set_max_connections_per_host(2); }},
    };
    // Each pair is compared by !=, by == and by <. Exactly one of a < b and b < a has to hold: a
    // field left out of the ordering would make both false, and a map would then take the two keys
    // for one although == tells them apart.
    for (const Row& row : rows) {
        Client first;
        Client second;
        row.first(first);
        // The second client gets the starting point too; without it the pair would differ in more
        // than the row's field, and the row could pass for the wrong reason.
        row.first(second);
        row.second(second);
        const connection_key a = keyOf(first);
        const connection_key b = keyOf(second);
        EXPECT_NE(a, b) << row.field;
        EXPECT_FALSE(a == b) << row.field;
        // The pools are kept in a map ordered by the key: the field must order too.
        EXPECT_NE(a < b, b < a) << row.field;
    }
}

TEST(ConnectionKeyTest, WhatIsNoConnectionSettingMakesTheSameKey) {
    // A change made to one client of an otherwise equal pair, which must leave the key as it was.
    struct Row {
        const char* what;
        std::function<void(Client&)> change;
    };
    const Row rows[] = {
        {"the base URI's path and query", [](Client& c) { c.base = "https://a.test:8443/api/v1?x=1"; }},
        {"the time-out", [](Client& c) { c.config.set_timeout(std::chrono::seconds(5)); }},
        {"another callback of the framework's check of the same name",
         [](Client& c) { c.config.set_certificate_chain_check("pinning 1", [](const auto&) { return false; }); }},
    };
    for (const Row& row : rows) {
        Client first;
        // Both clients begin with a named check, so the last row replaces only its callback, with
        // one that gives the opposite answer. The keys must still be equal: the name stands for
        // the check, and two checks of one name count as the same.
        first.config.set_certificate_chain_check("pinning 1", [](const auto&) { return true; });
        Client second = first;
        row.change(second);
        const connection_key a = keyOf(first);
        const connection_key b = keyOf(second);
        EXPECT_EQ(a, b) << row.what;
        // Neither key may order before the other, or a map would hold two entries for keys that
        // compare equal.
        EXPECT_FALSE(a < b || b < a) << row.what;
    }
}

// Only a caller's own callback (or options of its own) keeps a client's connections to itself;
// the framework's own check is in the key instead.
TEST(ConnectionKeyTest, OnlyACallersOwnCallbackKeepsAClientAlone) {
    // `alone` is the expected answer of judges_connections_alone for a default configuration after
    // `change`.
    struct Row {
        const char* what;
        std::function<void(http_client_config&)> change;
        bool alone;
    };
    // The same callable serves as the framework's check and as the caller's callback, so the
    // answer has to come from the setter and the name used, not from the callable.
    const auto accept = [](const auto&) { return true; };
    const Row rows[] = {
        {"nothing", [](http_client_config&) {}, false},
        {"the framework's chain check",
         [&](http_client_config& c) { c.set_certificate_chain_check("pinning", accept); }, false},
        {"a caller's chain callback", [&](http_client_config& c) { c.set_certificate_chain_callback(accept); }, true},
        {"a caller's callback set after the framework's check",
         [&](http_client_config& c) {
             // The check comes first and the callback second: a named check set earlier must not
             // hide that the caller has since put in a callback of its own.
             c.set_certificate_chain_check("pinning", accept);
             c.set_certificate_chain_callback(accept);
         },
         true},
        {"a check without a name", [&](http_client_config& c) { c.set_certificate_chain_check("", accept); }, true},
        {"a negotiated-cipher callback",
         [](http_client_config& c) { c.set_negotiated_cipher_callback([](const std::string&) {}); }, true},
        {"a TLS context callback",
         [](http_client_config& c) { c.set_ssl_context_callback([](boost::asio::ssl::context&) {}); }, true},
        {"native-handle options",
         [](http_client_config& c) { c.set_nativehandle_options([](web::http::client::native_handle) {}); }, true},
    };
    for (const Row& row : rows) {
        // A fresh configuration per row, since a callback left from an earlier row would keep the
        // later ones alone as well.
        http_client_config config;
        row.change(config);
        EXPECT_EQ(network::transport::judges_connections_alone(config), row.alone) << row.what;
    }
}

}  // namespace
