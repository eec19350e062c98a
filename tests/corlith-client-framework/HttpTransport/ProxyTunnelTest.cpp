// HTTPS through CONNECT tunnels: scripted proxies for what a real proxy will not do (refusals,
// 407s framed every way, endless 407s, proxies that close or say nothing), and an NTLM proxy
// that checks the exchange through the system's GSSAPI.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <cpprest/asyncrt_utils.h>

#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/ProxyError.h"
#include "support/TransportTestKit.h"
#include "tests/support/NginxServer.h"
#include "tests/support/NtlmProxy.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SquidProxy.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::NginxServer;
using testsupport::ScriptedServer;
using transporttest::Exchange;
using transporttest::fetch;
using transporttest::get;
using namespace std::chrono_literals;

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kBasicChallenge = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";

NginxServer::Options origin() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(testsupport::answerRoute("= /ok", 200, "text/plain", "fine"));
    return options;
}

network::transport::http_client_config through(const std::string& proxy, const std::string& user = "",
                                               const std::string& password = "") {
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    web::web_proxy webProxy{web::uri(proxy)};
    if (!user.empty()) webProxy.set_credentials(web::credentials(user, password));
    config.set_proxy(webProxy);
    return config;
}

std::string basic(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Basic " + utility::conversions::to_base64(std::vector<unsigned char>(pair.begin(), pair.end()));
}

// The CONNECT heads a scripted proxy read, in order.
class Heads {
public:
    void add(const std::string& head) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeads.push_back(head);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeads;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mHeads;
};

TEST(ProxyTunnelTest, TheTunnelCarriesTlsToTheOriginWhoseChainIsJudgedForTheOrigin) {
    NginxServer server(origin());
    Heads heads;
    ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
        const std::string head = connection.readUntil("\r\n\r\n");
        heads.add(head);
        if (connection.write(kEstablished)) connection.relay(server.port());
    });
    std::vector<std::string> judged;
    network::transport::http_client_config config = through(proxy.origin());
    config.set_certificate_chain_callback([&](const std::shared_ptr<network::certificate_info>& chain) {
        judged.push_back(chain->host_name);
        return true;
    });
    auto client = transporttest::client("https://localhost:" + std::to_string(server.port()), config);
    web::http::http_request request = get("/ok");
    request.headers().add("User-Agent", "corlith-test/1");
    const Exchange first = fetch(*client, request);
    ASSERT_TRUE(first.ok()) << first.what;
    EXPECT_EQ(first.body, "fine");
    const Exchange second = fetch(*client, get("/ok"));
    ASSERT_TRUE(second.ok()) << second.what;

    const std::string target = "localhost:" + std::to_string(server.port());
    ASSERT_EQ(heads.all().size(), 1u) << "the second request reuses the tunnel";
    EXPECT_EQ(heads.all()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                  "\r\nProxy-Connection: Keep-Alive\r\nUser-Agent: corlith-test/1\r\n\r\n");
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(judged, std::vector<std::string>{"localhost"});
    EXPECT_EQ(testsupport::logField(server.accessLog(2)[0], "serverName"), "localhost");
}

TEST(ProxyTunnelTest, ARealProxyTunnelsToTheOriginOncePerConnection) {
    NginxServer server(origin());
    testsupport::SquidProxy proxy{testsupport::SquidProxy::Options{}};
    auto client = transporttest::client(server.origin(), through(proxy.address()));
    for (int i = 0; i < 2; ++i) {
        const Exchange exchange = fetch(*client, get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "fine");
    }
    // The second request went over the pooled tunnel; squid logs a tunnel when it ends.
    client.reset();
    const auto entries = proxy.accessLog(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "CONNECT");
    EXPECT_EQ(entries[0].url, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.accessLog(2).size(), 2u);
}

TEST(ProxyTunnelTest, ARealProxyAskingForBasicCredentials) {
    NginxServer server(origin());
    testsupport::SquidProxy::Options options;
    options.basicUsers = {{"alice", "s3cret"}};
    testsupport::SquidProxy proxy(options);
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        int status;
        std::vector<int> logged;  // squid's status for each CONNECT of the attempt
    };
    const Case cases[] = {
        {"right", "alice", "s3cret", 200, {407, 200}},
        {"wrong", "alice", "wrong", 407, {407, 407}},
        {"none", "", "", 407, {407}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = transporttest::client(server.origin(), through(proxy.address(), c.user, c.password));
        const Exchange exchange = fetch(*client, get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.status, c.status);
        if (c.status == 407) {
            EXPECT_TRUE(exchange.headers.has("Proxy-Authenticate"));
        }
        client.reset();
        const auto entries = proxy.accessLog(seen + c.logged.size());
        ASSERT_EQ(entries.size(), seen + c.logged.size());
        for (size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(entries[seen + i].method, "CONNECT");
            EXPECT_EQ(entries[seen + i].status, c.logged[i]);
        }
        seen = entries.size();
    }
}

TEST(ProxyTunnelTest, AnAnswerOtherThan200Or407IsAProxyFailureAndItsBodyGoesNowhere) {
    for (const char* status : {"403 Forbidden", "502 Bad Gateway", "201 Created"}) {
        SCOPED_TRACE(status);
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            connection.write(std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Length: 26\r\n\r\n<html>Your bank here</html>");
            connection.hold();
        });
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin()));
        const Exchange exchange = fetch(*client, get("/"));
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what, std::string("The proxy refused the tunnel with ") + status);
        EXPECT_STREQ(exchange.error.category().name(), "proxy");
        EXPECT_EQ(exchange.error.value(), std::stoi(status));
    }
}

TEST(ProxyTunnelTest, A407IsAnsweredOnceWithBasicWhateverFramesItsBody) {
    NginxServer server(origin());
    struct Case {
        const char* name;
        std::string answer;  // the 407 after its status line
        bool reconnects;
    };
    const Case cases[] = {
        {"by length", kBasicChallenge + "Content-Length: 5\r\n\r\nnope!", false},
        {"chunked", kBasicChallenge + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nnope!\r\n3\r\n...\r\n0\r\nT: 1\r\n\r\n",
         false},
        {"Connection wins over Proxy-Connection",
         kBasicChallenge + "Connection: keep-alive\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false},
        {"Proxy-Connection: close", kBasicChallenge + "Proxy-Connection: close\r\nContent-Length: 3\r\n\r\nbye", true},
        {"until the proxy closes", kBasicChallenge + "\r\nthe end", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heads heads;
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            for (;;) {
                const std::string head = connection.readUntil("\r\n\r\n");
                if (head.empty()) return;
                heads.add(head);
                if (head.find("Proxy-Authorization: " + basic("alice", "s3cret") + "\r\n") != std::string::npos) {
                    if (connection.write(kEstablished)) connection.relay(server.port());
                    return;
                }
                connection.write("HTTP/1.1 407 Proxy Authentication Required\r\n" + c.answer);
                if (c.reconnects) {
                    connection.closeAbruptly();
                    return;
                }
            }
        });
        auto client = transporttest::client(server.origin(), through(proxy.origin(), "alice", "s3cret"));
        web::http::http_response response;
        const Exchange exchange = fetch(*client, get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "fine");
        ASSERT_EQ(heads.all().size(), 2u);
        EXPECT_EQ(heads.all()[0].find("Proxy-Authorization"), std::string::npos);
        EXPECT_EQ(proxy.connections(), c.reconnects ? 2 : 1);
    }
}

TEST(ProxyTunnelTest, A407ThatCannotBeAnsweredGoesToTheCallerWithItsBody) {
    struct Case {
        const char* name;
        std::string user;
        std::string offers;
        size_t connects;  // CONNECT requests the proxy sees
    };
    const Case cases[] = {
        {"no credentials", "", kBasicChallenge, 1},
        {"credentials the proxy keeps refusing", "alice", kBasicChallenge, 2},
        {"no offer", "alice", "", 1},
        {"Negotiate alone", "alice", "Proxy-Authenticate: Negotiate\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heads heads;
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            for (;;) {
                const std::string head = connection.readUntil("\r\n\r\n");
                if (head.empty()) return;
                heads.add(head);
                connection.write("HTTP/1.1 407 Proxy Authentication Required\r\n" + c.offers +
                                 "Content-Length: 6\r\n\r\ndenied");
            }
        });
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin(), c.user, "wrong"));
        const Exchange exchange = fetch(*client, get("/"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.status, 407);
        EXPECT_EQ(exchange.reason, "Proxy Authentication Required");
        EXPECT_EQ(exchange.body, "denied");
        EXPECT_EQ(heads.all().size(), c.connects);

        // The connection the 407 came on never serves another request.
        fetch(*client, get("/"));
        EXPECT_EQ(proxy.connections(), 2);
    }
}

TEST(ProxyTunnelTest, ProxiesThatBreakTheExchange) {
    struct Case {
        const char* name;
        std::function<void(ScriptedServer::Connection&)> script;
        std::string what;
    };
    const Case cases[] = {
        {"closes before answering",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Failed to read HTTP status line from proxy"},
        {"answers something else than HTTP",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             connection.write("SSH-2.0-OpenSSH\r\n\r\n");
             connection.hold();
         },
         "Invalid HTTP status line during proxy connection"},
        {"closes in the middle of the 407's body",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge + "Content-Length: 100\r\n\r\nshort");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"sends a challenge that is not base64",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             connection.write("HTTP/1.1 407 No\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.write("HTTP/1.1 407 No\r\nProxy-Authenticate: NTLM !!\r\nContent-Length: 0\r\n\r\n");
             connection.hold();
         },
         "Encountered exception while negotiating proxy authentication: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxy(c.script);
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin(), "TESTDOM\\alice", "pw"));
        const Exchange exchange = fetch(*client, get("/"));
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what.substr(0, c.what.size()), c.what);
    }
}

TEST(ProxyTunnelTest, ASilentProxyTimesOut) {
    ScriptedServer proxy([](ScriptedServer::Connection& connection) { connection.hold(); });
    network::transport::http_client_config config = through(proxy.origin());
    config.set_timeout(200ms);
    auto client = transporttest::client("https://127.0.0.1:9", config);
    const Exchange exchange = fetch(*client, get("/"));
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.error, std::errc::timed_out) << exchange.what;
}

TEST(ProxyTunnelTest, ACancelWhileTheProxyThinksEndsTheRequest) {
    std::atomic<bool> asked{false};
    ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        asked = true;
        connection.hold();
    });
    auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin()));
    pplx::cancellation_token_source source;
    auto pending = std::async(std::launch::async, [&] { return fetch(*client, get("/"), source.get_token()); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return asked.load(); }));
    source.cancel();
    const Exchange exchange = pending.get();
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.error, std::errc::operation_canceled) << exchange.what;
}

TEST(ProxyTunnelTest, NtlmThroughTheSystemsGssapi) {
    NginxServer server(origin());
    struct Case {
        const char* name;
        std::vector<std::string> offers;
        std::string user;
        std::string password;
        bool closeBetweenLegs;
        int status;  // 200 from the origin, or the proxy's 407
    };
    const Case cases[] = {
        {"offered alone", {"NTLM"}, "TESTDOM\\alice", "s3cret", false, 200},
        {"after Basic", {"Basic realm=\"corp\"", "NTLM"}, "TESTDOM\\alice", "s3cret", false, 200},
        {"before Basic", {"NTLM", "Basic realm=\"corp\""}, "TESTDOM\\alice", "s3cret", false, 200},
        {"in one value", {"Basic realm=\"corp\", NTLM"}, "TESTDOM\\alice", "s3cret", false, 200},
        {"a wrong password", {"NTLM"}, "TESTDOM\\alice", "wrong", false, 407},
        {"a proxy that closes between the legs", {"NTLM"}, "TESTDOM\\alice", "s3cret", true, 407},
        {"Negotiate alone", {"Negotiate"}, "TESTDOM\\alice", "s3cret", false, 407},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::NtlmProxy::Options options;
        options.users = {{"alice", "s3cret"}};
        options.offers = c.offers;
        options.closeBetweenLegs = c.closeBetweenLegs;
        testsupport::NtlmProxy proxy(options);
        auto client = transporttest::client(server.origin(), through(proxy.address(), c.user, c.password));
        web::http::http_response response;
        const Exchange exchange = fetch(*client, get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(exchange.body, "fine");
            EXPECT_EQ(proxy.connections(), 1) << "both legs on one connection";
            EXPECT_EQ(proxy.seen().size(), 3u);
            EXPECT_EQ(proxy.accepted(), std::vector<std::string>{"TESTDOM\\alice"});
        } else {
            EXPECT_TRUE(proxy.accepted().empty());
            EXPECT_LE(proxy.seen().size(), 4u);
        }
    }
}

TEST(ProxyTunnelTest, TheSchemeOfAnAnsweredChallengeStaysWithTheResponse) {
    NginxServer server(origin());
    testsupport::NtlmProxy::Options options;
    options.users = {{"alice", "s3cret"}};
    testsupport::NtlmProxy proxy(options);
    auto client = transporttest::client(server.origin(), through(proxy.address(), "alice@TESTDOM", "s3cret"));
    web::http::http_response response = network::transport::request(*client, get("/ok")).get();
    EXPECT_EQ(response.status_code(), 200);
    EXPECT_EQ(network::transport::proxy_auth_scheme(response), "ntlm");
    EXPECT_EQ(response.extract_string().get(), "fine");
}

}  // namespace
