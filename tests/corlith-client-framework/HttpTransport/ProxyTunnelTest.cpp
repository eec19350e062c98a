// HTTPS through CONNECT tunnels: scripted proxies for what a real proxy will not do (refusals,
// 407s framed every way, endless 407s, proxies that close or say nothing), and an NTLM proxy
// that checks the exchange through the system's GSSAPI.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// A whole answer, blank line included, so whatever a script writes after it already belongs to the
// tunnel.
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// Ends with its own line end and no blank line, so a case can append further fields or close the
// head itself.
const std::string kBasicChallenge = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";

// `requestsPerConnection`: after that many the origin ends the connection, and squid, which logs
// a tunnel when it ends, logs its CONNECT (a client's pool outlives the client).
NginxServer::Options origin(int requestsPerConnection = 100000) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // nginx closes a connection after this many requests. The default is high enough that no test
    // reaches it, which leaves the tunnel open for reuse.
    options.serverDirectives.push_back("keepalive_requests " + std::to_string(requestsPerConnection) + ";");
    options.add(testsupport::answerRoute("= /ok", 200, "text/plain", "fine"));
    return options;
}

// Trusts the test root for the origin's certificate. Without a user the password is dropped and
// the proxy has no credentials at all, which the cases named "none" and "no credentials" count on.
network::transport::http_client_config through(const std::string& proxy, const std::string& user = "",
                                               const std::string& password = "") {
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    web::web_proxy webProxy{web::uri(proxy)};
    if (!user.empty()) webProxy.set_credentials(web::credentials(user, password));
    config.set_proxy(webProxy);
    return config;
}

// Builds the expected header value on its own, without the provider under test.
std::string basic(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Basic " + utility::conversions::to_base64(std::vector<unsigned char>(pair.begin(), pair.end()));
}

// The CONNECT heads a scripted proxy read, in order.
class Heads {
public:
    // Scripts add heads while the test's own thread may be reading them, hence the lock.
    void add(const std::string& head) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeads.push_back(head);
    }
    // Hands out a copy, so the caller can index and compare it after the lock is gone.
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
        // From here on the script passes bytes through without reading them, so the TLS handshake
        // runs between the client and the origin. A failed write means the client has gone and
        // there is nothing to relay.
        if (connection.write(kEstablished)) connection.relay(server.port());
    });
    std::vector<std::string> judged;
    network::transport::http_client_config config = through(proxy.origin());
    config.set_certificate_chain_callback([&](const std::shared_ptr<network::certificate_info>& chain) {
        judged.push_back(chain->host_name);
        return true;
    });
    // Uses a name instead of the loopback address because TLS sends no server name for an address,
    // and the last check reads that name from the origin's log.
    auto client = transporttest::client("https://localhost:" + std::to_string(server.port()), config);
    web::http::http_request request = get("/ok");
    // The CONNECT is expected to carry the User-Agent of the request that caused it, not a
    // default.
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
    // One handshake, judged once and under the origin's name: the proxy's own host is not put to
    // the callback, and the reused tunnel is not judged again.
    EXPECT_EQ(judged, std::vector<std::string>{"localhost"});
    EXPECT_EQ(testsupport::logField(server.accessLog(2)[0], "serverName"), "localhost");
}

TEST(ProxyTunnelTest, ARealProxyTunnelsToTheOriginOncePerConnection) {
    // Two requests use up the connection, so the origin closes the tunnel after the second and
    // squid writes its log entry.
    NginxServer server(origin(2));
    testsupport::SquidProxy proxy{testsupport::SquidProxy::Options{}};
    auto client = transporttest::client(server.origin(), through(proxy.address()));
    for (int i = 0; i < 2; ++i) {
        const Exchange exchange = fetch(*client, get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "fine");
    }
    // The second request went over the pooled tunnel, which the origin ended after it.
    const auto entries = proxy.accessLog(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "CONNECT");
    EXPECT_EQ(entries[0].url, "127.0.0.1:" + std::to_string(server.port()));
    // Two requests at the origin against one CONNECT at the proxy prove that the tunnel was
    // reused.
    EXPECT_EQ(server.accessLog(2).size(), 2u);
}

TEST(ProxyTunnelTest, ARealProxyAskingForBasicCredentials) {
    // With one request for each connection, the tunnel ends after every answer. Squid then logs
    // the CONNECT that succeeded, and no open tunnel is left for the next case to ride on.
    NginxServer server(origin(1));
    testsupport::SquidProxy::Options options;
    options.basicUsers = {{"alice", "s3cret"}};
    testsupport::SquidProxy proxy(options);
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        int status;
        // The first CONNECT goes out without credentials, so a client that has some shows up
        // twice: {407, 200} for the right password, {407, 407} for a wrong one. Without
        // credentials there is no second attempt.
        std::vector<int> logged;  // squid's status for each CONNECT of the attempt
    };
    const Case cases[] = {
        {"right", "alice", "s3cret", 200, {407, 200}},
        {"wrong", "alice", "wrong", 407, {407, 407}},
        {"none", "", "", 407, {407}},
    };
    // Squid's log grows over all cases. After "right" it holds 2 entries, so "wrong" looks at
    // entries 2 and 3 and "none" at entry 4.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = transporttest::client(server.origin(), through(proxy.address(), c.user, c.password));
        const Exchange exchange = fetch(*client, get("/ok"));
        // A 407 handed to the caller counts as a proper answer, not as a failed exchange, so this
        // holds for all three cases.
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.status, c.status);
        if (c.status == 407) {
            EXPECT_TRUE(exchange.headers.has("Proxy-Authenticate"));
        }
        const auto entries = proxy.accessLog(seen + c.logged.size());
        ASSERT_EQ(entries.size(), seen + c.logged.size());
        for (size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(entries[seen + i].method, "CONNECT");
            EXPECT_EQ(entries[seen + i].status, c.logged[i]);
        }
        seen = entries.size();
    }
}

// Clients share kept tunnels only with the same proxy credentials: a client with another
// password must be asked for its own, not ride the tunnel the right password opened.
TEST(ProxyTunnelTest, AnotherPasswordNeverRidesATunnelTheRightOneOpened) {
    // The origin keeps its connections open here, so the first client's tunnel is still there to
    // be taken when the second client comes.
    NginxServer server(origin());
    testsupport::SquidProxy::Options options;
    options.basicUsers = {{"alice", "s3cret"}};
    testsupport::SquidProxy proxy(options);
    // The client is a temporary and is gone after this statement, but its tunnel stays in the
    // pool, which outlives it. The second client must not be given that tunnel.
    const Exchange right =
        fetch(*transporttest::client(server.origin(), through(proxy.address(), "alice", "s3cret")), get("/ok"));
    ASSERT_TRUE(right.ok()) << right.what;
    EXPECT_EQ(right.status, 200);
    const Exchange wrong =
        fetch(*transporttest::client(server.origin(), through(proxy.address(), "alice", "wrong")), get("/ok"));
    ASSERT_TRUE(wrong.answered) << wrong.what;
    EXPECT_EQ(wrong.status, 407);
    // One request arrived, the one with the right password; the other client stopped at the proxy.
    EXPECT_EQ(server.accessLog(1).size(), 1u);
}

TEST(ProxyTunnelTest, AnAnswerOtherThan200Or407IsAProxyFailureAndItsBodyGoesNowhere) {
    // 201 is in the list to show that a success code other than 200 does not open a tunnel either.
    for (const char* status : {"403 Forbidden", "502 Bad Gateway", "201 Created"}) {
        SCOPED_TRACE(status);
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            connection.write(std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Length: 26\r\n\r\n<html>Your bank here</html>");
            // Keeps the connection open, so the failure must come from the answer and not from a
            // close.
            connection.hold();
        });
        // No script here relays to this address: it just fills in the CONNECT line, and nothing
        // has to listen on it.
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin()));
        const Exchange exchange = fetch(*client, get("/"));
        // The proxy's page must not pass for the origin's answer, so the request fails and the
        // body is not handed over.
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what, std::string("The proxy refused the tunnel with ") + status);
        EXPECT_STREQ(exchange.error.category().name(), "proxy");
        // std::stoi stops at the blank, so "403 Forbidden" gives 403, the number the error carries
        // in the "proxy" category.
        EXPECT_EQ(exchange.error.value(), std::stoi(status));
    }
}

// The client has to read the 407's body to its exact end before it sends the second CONNECT on the
// same connection. A byte too few or too many would be taken for the start of the next answer, so
// each framing is proved by the tunnel that follows it.
TEST(ProxyTunnelTest, A407IsAnsweredOnceWithBasicWhateverFramesItsBody) {
    NginxServer server(origin());
    struct Case {
        const char* name;
        std::string answer;  // the 407 after its status line
        // True when the answer leaves the connection unusable, either because it says so or
        // because its body ends with the close. The client then has to open a second connection
        // for its credentials.
        bool reconnects;
    };
    // In the folded case the line after X-Note begins with a tab and so belongs to that field's
    // value. A reader that took it for a real Transfer-Encoding would look for chunks in "nope!"
    // and fail. The chunked cases add an extension after the size and trailers after the last
    // chunk, all of which must be read and dropped.
    const Case cases[] = {
        {"by length", kBasicChallenge + "Content-Length: 5\r\n\r\nnope!", false},
        {"chunked",
         kBasicChallenge + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nnope!\r\n3\r\n...\r\n0\r\nT: 1\r\n\r\n", false},
        {"Connection wins over Proxy-Connection",
         kBasicChallenge + "Connection: keep-alive\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false},
        {"Proxy-Connection: close", kBasicChallenge + "Proxy-Connection: close\r\nContent-Length: 3\r\n\r\nbye", true},
        {"until the proxy closes", kBasicChallenge + "\r\nthe end", true},
        {"a folded header line",
         kBasicChallenge + "X-Note: a\r\n\tTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nnope!", false},
        {"chunked with a folded trailer",
         kBasicChallenge + "Transfer-Encoding: chunked\r\n\r\n5\r\nnope!\r\n0\r\nT: 1\r\n 2\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heads heads;
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            // One round for each CONNECT on this connection, so a client that keeps the connection
            // comes back here for its second attempt.
            for (;;) {
                const std::string head = connection.readUntil("\r\n\r\n");
                // An empty head means the client closed without asking again.
                if (head.empty()) return;
                heads.add(head);
                // Matches the whole header line with its end, so a value that merely begins with
                // the right credentials does not open the tunnel.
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
        // The credentials are not volunteered: the first CONNECT goes out without them and waits
        // to be asked.
        EXPECT_EQ(heads.all()[0].find("Proxy-Authorization"), std::string::npos);
        EXPECT_EQ(proxy.connections(), c.reconnects ? 2 : 1);
    }
}

TEST(ProxyTunnelTest, A407ThatCannotBeAnsweredGoesToTheCallerWithItsBody) {
    struct Case {
        const char* name;
        std::string user;
        std::string offers;
        // Two just where a Basic offer meets a user name. Basic gives a single header, so the
        // second 407 goes to the caller. With no credentials, no offer or Negotiate alone there is
        // nothing to answer with, and the first 407 is passed on.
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
            // Refuses without end, so the number of CONNECTs is limited by the client alone.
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
        // Counted before the second fetch below, which adds CONNECTs of its own.
        EXPECT_EQ(heads.all().size(), c.connects);

        // The connection the 407 came on never serves another request.
        fetch(*client, get("/"));
        // The first exchange used one connection even when it sent two CONNECTs, so the second
        // connection belongs to the second fetch.
        EXPECT_EQ(proxy.connections(), 2);
    }
}

TEST(ProxyTunnelTest, ProxiesThatBreakTheExchange) {
    struct Case {
        const char* name;
        // Runs for a connection the client opens and plays the proxy's whole part, close included.
        std::function<void(ScriptedServer::Connection&)> script;
        // The beginning of the error text. One case ends in words of the code that decodes base64,
        // so the comparison stops at this length.
        std::string what;
    };
    const Case cases[] = {
        {"closes before answering",
         [](ScriptedServer::Connection& connection) {
             // The CONNECT is read first, so the client fails while waiting for the status line
             // and not while writing.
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
             // Five of the 100 announced bytes arrive before the close. The body must be reported
             // as broken off, not taken as a short one.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge + "Content-Length: 100\r\n\r\nshort");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"begins the 407's header block with a folded line",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // The first line after the status line is folded but has no field before it to
             // continue, so the head is invalid.
             connection.write("HTTP/1.1 407 No\r\n\tTransfer-Encoding: chunked\r\n" + kBasicChallenge +
                              "Content-Length: 0\r\n\r\n");
             // A client that accepted the 407 would send its credentials now, meet the close below
             // and report a missing status line. The expected text therefore proves that the fault
             // was found in the 407 itself. The other cases that read twice before closing work
             // the same way.
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Invalid HTTP header during proxy connection"},
        {"puts a line without a colon in the 407's head",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge + "Content-Length: 0\r\nno colon\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Invalid HTTP header during proxy connection"},
        {"frames the 407's body with an empty length before a valid one",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // The two lengths must be judged together. A reader that skipped the empty one would
             // take the 5, read "nope!" and carry on.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge +
                              "Content-Length:\r\nContent-Length: 5\r\n\r\nnope!");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"sends a head beyond 64 KiB",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // 100 KiB in one field is beyond the 64 KiB a head may have, so the client gives up
             // although the head would end properly.
             connection.write("HTTP/1.1 407 No\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
             connection.hold();
         },
         "HTTP response head too large during proxy connection"},
        {"puts a blank before a colon in the 407's head",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // HTTP allows no blank between a field's name and its colon, so this must not be read
             // as a length of 0.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge + "Content-Length : 0\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Invalid HTTP header during proxy connection"},
        {"frames the 407's body with gzip and chunked in two lines",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // The two lines form one list, gzip then chunked. A reader that looked at the last
             // line alone would find a well-formed chunked body here.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge +
                              "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnope!\r\n0\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"frames the 407's body with a chunk size of 0x5",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // Chunk sizes are bare hex digits. A conversion such as strtoul with base 16 accepts
             // the "0x" and would read this as 5, which fits the data and would hide the fault.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge +
                              "Transfer-Encoding: chunked\r\n\r\n0x5\r\nnope!\r\n0\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"ends the 407's chunked body with a trailer line that is no field",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // The last chunk is followed by a line without a colon, which is no trailer field, so
             // the body has no valid end.
             connection.write("HTTP/1.1 407 No\r\n" + kBasicChallenge +
                              "Transfer-Encoding: chunked\r\n\r\n0\r\nnope!\r\n\r\n");
             connection.readUntil("\r\n\r\n");
             connection.closeAbruptly();
         },
         "Failed to read HTTP message body from proxy"},
        {"sends a challenge that is not base64",
         [](ScriptedServer::Connection& connection) {
             connection.readUntil("\r\n\r\n");
             // The fault needs two legs: the bare offer makes the client send its opening NTLM
             // message, and the second 407 then brings a challenge that cannot be decoded.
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
        // The user name serves both schemes. With credentials at hand a client that overlooked the
        // fault would go on with the exchange instead of passing the 407 to the caller.
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin(), "TESTDOM\\alice", "pw"));
        const Exchange exchange = fetch(*client, get("/"));
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what.substr(0, c.what.size()), c.what);
    }
}

// A message the reader cannot take fails its request with one error whoever asked: a server's
// answer through the exchange and a proxy's 407 through the tunnel alike.
TEST(ProxyTunnelTest, AFramingFaultFailsWithTheSameErrorThroughTheExchangeAndTheTunnel) {
    // Each line has 11 + 1000 + 2 = 1013 bytes, so the loop stops after 65 lines with 65845 bytes,
    // just above the limit of 65536. No single line is long; the sum is what breaks the limit.
    std::string bigTrailer;
    while (bigTrailer.size() <= 64 * 1024) bigTrailer += "X-Trailer: " + std::string(1000, 't') + "\r\n";
    struct Case {
        const char* name;
        std::string rest;  // the answer after its status line
        // Compared as a std::errc condition, so any error category that maps to it matches.
        std::errc error;
    };
    const Case cases[] = {
        {"a field line without a colon", "no colon\r\nContent-Length: 0\r\n\r\n", std::errc::protocol_error},
        {"a length that is no number", "Content-Length: five\r\n\r\nnope!", std::errc::protocol_error},
        {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n\r\nzz\r\nnope!\r\n0\r\n\r\n",
         std::errc::protocol_error},
        {"a chunk's data without its line end", "Transfer-Encoding: chunked\r\n\r\n5\r\nnope!xx0\r\n\r\n",
         std::errc::protocol_error},
        {"a trailer line that is no field", "Transfer-Encoding: chunked\r\n\r\n0\r\nnope!\r\n\r\n",
         std::errc::protocol_error},
        {"a trailer beyond 64 KiB", "Transfer-Encoding: chunked\r\n\r\n0\r\n" + bigTrailer + "\r\n",
         std::errc::message_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the same faulty answer for two status lines. The inner lambda holds `statusLine`
        // by value because it runs long after this call has returned, while `c` lives as long as
        // the loop's round.
        const auto answering = [&c](const std::string& statusLine) {
            return [&c, statusLine](ScriptedServer::Connection& connection) {
                connection.readUntil("\r\n\r\n");
                connection.write(statusLine + kBasicChallenge + c.rest);
                // Leaves the connection open, so a reader that misses the fault cannot be saved by
                // an early close.
                connection.hold();
            };
        };
        ScriptedServer server(answering("HTTP/1.1 200 OK\r\n"));
        ScriptedServer proxy(answering("HTTP/1.1 407 Proxy Authentication Required\r\n"));
        const Exchange direct = fetch(*transporttest::client(server.origin()), get("/"));
        // No credentials are set, so a readable 407 would simply reach the caller. The failure can
        // come from its framing alone.
        const Exchange tunnelled =
            fetch(*transporttest::client("https://127.0.0.1:9", through(proxy.origin())), get("/"));
        EXPECT_TRUE(direct.failed);
        EXPECT_TRUE(tunnelled.failed);
        EXPECT_FALSE(tunnelled.answered);
        EXPECT_EQ(direct.error, c.error) << direct.what << ": " << direct.error.message();
        EXPECT_EQ(tunnelled.error, c.error) << tunnelled.what << ": " << tunnelled.error.message();
    }
}

// The proxy's answer ends its head where a server's does, an LF-only head included: a CRLFCRLF in
// the 407's body is body.
TEST(ProxyTunnelTest, A407WithLfLineEndsReachesTheCallerWithItsWholeBody) {
    ScriptedServer proxy([](ScriptedServer::Connection& connection) {
        if (connection.readUntil("\r\n\r\n").empty()) return;
        // The length of 10 covers "AB", the four bytes of CR LF CR LF and "WXYZ". A reader that
        // searched for CR LF CR LF as the end of the head would swallow "AB" into the head and
        // then wait for bytes that do not come.
        connection.write("HTTP/1.1 407 Proxy Authentication Required\nContent-Length: 10\n\nAB\r\n\r\nWXYZ");
        connection.hold();
    });
    network::transport::http_client_config config = through(proxy.origin());
    // Keeps such a wait short: the script holds the connection open, so just the time-out would
    // end it.
    config.set_timeout(5s);
    auto client = transporttest::client("https://127.0.0.1:9", config);
    const Exchange exchange = fetch(*client, get("/"));
    ASSERT_TRUE(exchange.ok()) << exchange.what;
    EXPECT_EQ(exchange.status, 407);
    EXPECT_EQ(exchange.body, "AB\r\n\r\nWXYZ");
}

// Every answer to CONNECT is read as any response is, by the one reader: its head's end
// whatever its line ends, interim answers skipped (their field lines checked too), the success's
// field lines checked and its length and codings ignored, nothing after it taken for the
// server's TLS. A proxy that reads the request and answers, then relays to the origin.
TEST(ProxyTunnelTest, AnswersToConnect) {
    NginxServer server(origin());
    struct Case {
        const char* name;
        // Everything the proxy writes before it relays or goes quiet, interim answers included.
        std::string answer;
        // The tunnel stands (the origin's "fine" comes back) when empty.
        std::string failure;
    };
    const std::string invalidHeader = "Invalid HTTP header during proxy connection";
    const std::string invalidStatus = "Invalid HTTP status line during proxy connection";
    // 33 answers of 25 bytes make 825 bytes, far below the 64 KiB limit, so this case can fail
    // just by the number of interim answers.
    std::string interimFlood;
    for (int i = 0; i < 33; ++i) interimFlood += "HTTP/1.1 100 Continue\r\n\r\n";
    // The 64 KiB limit holds for each head on its own: two interim heads of 40 KiB pass although
    // they make 80 KiB together, while one field with 64 KiB of value fails. Content-Length and
    // Transfer-Encoding of a 200 announce nothing, since a tunnel begins right after the head, but
    // bytes that do arrive with the head are refused. The NUL case gives its length of 38 because
    // the literal would otherwise end at the NUL.
    const Case cases[] = {
        {"LF line ends", "HTTP/1.1 200 Connection established\n\n", ""},
        {"LF line ends and a field", "HTTP/1.1 200 Connection established\nProxy-Agent: test\n\n", ""},
        {"a CR LF head after an LF one", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\r\n\r\n", ""},
        {"100 Continue, then 200", "HTTP/1.1 100 Continue\r\n\r\n" + kEstablished, ""},
        {"103 with a field, then 200", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kEstablished, ""},
        {"100 Continue, then 403", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "The proxy refused the tunnel with 403 Forbidden"},
        {"101 is no tunnel", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
         "The proxy refused the tunnel with 101 Switching Protocols"},
        {"more interim answers than any proxy sends", interimFlood + kEstablished, invalidStatus},
        {"an interim answer with a line that is no field", "HTTP/1.1 100 Continue\r\nno colon\r\n\r\n" + kEstablished,
         invalidHeader},
        {"an interim answer with a NUL in a value",
         std::string("HTTP/1.1 100 Continue\r\nX-Note: a\0b\r\n\r\n", 38) + kEstablished, invalidHeader},
        {"200 with a line that is no field", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", invalidHeader},
        {"200 with a blank before a colon", "HTTP/1.1 200 OK\r\nProxy-Agent : x\r\n\r\n", invalidHeader},
        {"200 with a folded line first", "HTTP/1.1 200 OK\r\n\tProxy-Agent: x\r\n\r\n", invalidHeader},
        {"200 with a length of nothing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
        {"200 with chunked and no chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
        {"200 with a length and a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", invalidStatus},
        {"200, then stray bytes", kEstablished + "\x16\x03\x01", invalidStatus},
        {"a head beyond 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP response head too large during proxy connection"},
        {"interim answers beyond 64 KiB together",
         "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(40 * 1024, 'a') +
             "\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: " + std::string(40 * 1024, 'a') + "\r\n\r\n" + kEstablished,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            if (connection.readUntil("\r\n\r\n").empty()) return;
            if (!connection.write(c.answer)) return;
            if (c.failure.empty()) {
                // Relays just where the tunnel is expected to stand. The origin's "fine" can then
                // come back if the client began its TLS at the right byte.
                connection.relay(server.port());
            } else {
                // The client must reject the answer by itself: a close at this point could produce
                // an error of its own.
                connection.hold();
            }
        });
        network::transport::http_client_config config = through(proxy.origin());
        // Bounds a reader that waits for an end the answer never has.
        config.set_timeout(10s);
        auto client = transporttest::client(server.origin(), config);
        const Exchange exchange = fetch(*client, get("/ok"));
        if (c.failure.empty()) {
            ASSERT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.body, "fine");
        } else {
            EXPECT_FALSE(exchange.answered);
            EXPECT_EQ(exchange.what, c.failure);
        }
    }
}

// A proxy's own answer is read by the rule every response is: chunked beside a length frames the
// body by its chunks, and the length goes.
TEST(ProxyTunnelTest, A407ChunkedBesideALengthReachesTheCallerWithoutTheLength) {
    ScriptedServer proxy([](ScriptedServer::Connection& connection) {
        if (connection.readUntil("\r\n\r\n").empty()) return;
        // The two framings disagree on purpose. By length the body would be "AB"'s two bytes cut
        // from the chunk's size line; by chunks it is the four bytes "ABCD".
        connection.write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n"
            "Transfer-Encoding: chunked\r\n\r\n4\r\nABCD\r\n0\r\n\r\n");
        connection.hold();
    });
    auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin()));
    const Exchange exchange = fetch(*client, get("/"));
    ASSERT_TRUE(exchange.ok()) << exchange.what;
    EXPECT_EQ(exchange.status, 407);
    EXPECT_EQ(exchange.body, "ABCD");
    // The length described a body the caller did not get, so it must not be left among the
    // headers.
    EXPECT_FALSE(exchange.headers.has("Content-Length"));
}

TEST(ProxyTunnelTest, ASilentProxyTimesOut) {
    // The proxy accepts the connection but neither reads nor answers, so the wait for the answer
    // to CONNECT has to be covered by the time-out too.
    ScriptedServer proxy([](ScriptedServer::Connection& connection) { connection.hold(); });
    network::transport::http_client_config config = through(proxy.origin());
    config.set_timeout(200ms);
    auto client = transporttest::client("https://127.0.0.1:9", config);
    const Exchange exchange = fetch(*client, get("/"));
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.error, std::errc::timed_out) << exchange.what;
}

TEST(ProxyTunnelTest, ACancelWhileTheProxyThinksEndsTheRequest) {
    // Set by the proxy's script and read by the test's thread, hence atomic.
    std::atomic<bool> asked{false};
    ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        asked = true;
        connection.hold();
    });
    auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin()));
    pplx::cancellation_token_source source;
    // fetch blocks until the exchange ends, so it needs a thread of its own for the test to cancel
    // it meanwhile.
    auto pending = std::async(std::launch::async, [&] { return fetch(*client, get("/"), source.get_token()); });
    // Waits until the proxy has read the CONNECT. A cancel sent earlier might hit the connecting
    // phase and test something else.
    ASSERT_TRUE(testsupport::waitUntil([&] { return asked.load(); }));
    source.cancel();
    const Exchange exchange = pending.get();
    EXPECT_FALSE(exchange.answered);
    // The caller can tell its own cancel from a time-out, although both end the same wait.
    EXPECT_EQ(exchange.error, std::errc::operation_canceled) << exchange.what;
}

TEST(ProxyTunnelTest, NtlmThroughTheSystemsGssapi) {
    NginxServer server(origin());
    struct Case {
        const char* name;
        std::vector<std::string> offers;
        std::string user;
        std::string password;
        // Makes the proxy drop the connection between the opening message and the final one, which
        // NTLM does not survive because it authenticates the connection it runs on.
        bool closeBetweenLegs;
        // The 407s are answers the caller receives, so the exchange itself counts as completed in
        // these cases too.
        int status;  // 200 from the origin, or the proxy's 407
    };
    // The four orders of offers lead to the same result because NTLM is taken wherever it is
    // offered. Negotiate alone is not answered, even though the user name and password would be
    // right.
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
            // A client that opened a new connection for the second leg would lose the state the
            // proxy keeps from the first.
            EXPECT_EQ(proxy.connections(), 1) << "both legs on one connection";
            // Three CONNECTs: one without credentials, one with the negotiate message and one with
            // the authenticate message.
            EXPECT_EQ(proxy.seen().size(), 3u);
            EXPECT_EQ(proxy.accepted(), std::vector<std::string>{"TESTDOM\\alice"});
        } else {
            EXPECT_TRUE(proxy.accepted().empty());
            // An upper bound, since the cases stop at different points; it shows that a refusal
            // does not lead to endless attempts.
            EXPECT_LE(proxy.seen().size(), 4u);
        }
    }
}

// An NTLM challenge (type 2) message as a proxy could send it: a UTF-16 target name and target
// information (names, flags, no time, so no clock decides the outcome), each of which a case
// may break.
struct NtlmChallenge {
    static constexpr uint32_t kFlags = 0xE2898215;  // what the mechanism asks for, target information, version
    // Decides the size of the fixed part in base64(): 56 bytes when set, 48 when cleared.
    static constexpr uint32_t kVersionFlag = 0x02000000;

    uint32_t flags = kFlags;
    // Lengths and offsets are worked out from this and targetInfo in base64(), so changing them
    // here leaves a message whose fields still agree with each other.
    std::vector<uint8_t> targetName = utf16("TESTDOM");
    // A list of id and value pairs closed by id 0. Ids 2 and 1 carry names, 6 carries four bytes
    // of flags.
    std::vector<uint8_t> targetInfo = pairs({{2, utf16("TESTDOM")}, {1, utf16("PROXY")}, {6, {0, 0, 0, 0}}, {0, {}}});
    // Applied to the finished message.
    std::function<void(std::vector<uint8_t>&)> tweak;

    // Good for ASCII text alone: each character becomes its byte and a zero, so "TESTDOM" gives 14
    // bytes.
    static std::vector<uint8_t> utf16(const std::string& text) {
        std::vector<uint8_t> bytes;
        for (char c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
        return bytes;
    }
    // Writes each pair as a two-byte id, a two-byte length and the value, low byte first: {6, {0,
    // 0, 0, 0}} becomes 06 00 04 00 00 00 00 00. No closing pair is added, so a case that omits
    // {0, {}} gets a list without an end.
    static std::vector<uint8_t> pairs(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& list) {
        std::vector<uint8_t> bytes;
        for (const auto& [id, value] : list) {
            const auto length = static_cast<uint16_t>(value.size());
            bytes.insert(bytes.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                       static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
            bytes.insert(bytes.end(), value.begin(), value.end());
        }
        return bytes;
    }
    // Overwrites bytes already there, low byte first; the vector must reach at least to `at` + 1.
    static void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
        bytes[at] = static_cast<uint8_t>(value);
        bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    static void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    // Lays out the fixed part, then the target name, then the target information, and encodes the
    // result. With the defaults the name's 14 bytes begin at 56, the information's 44 bytes at 70,
    // and the message has 114 bytes.
    std::string base64() const {
        const size_t header = (flags & kVersionFlag) != 0 ? 56 : 48;
        std::vector<uint8_t> bytes(header, 0);
        const char signature[] = "NTLMSSP";
        // Copies eight characters, so the literal's closing NUL goes along as the last byte of the
        // signature.
        std::copy(signature, signature + 8, bytes.begin());
        put32(bytes, 8, 2);
        // A field is described by its length, the same length again as its maximum, and its offset
        // from the start of the message: here at 12, 14 and 16, for the information at 40, 42 and
        // 44.
        put16(bytes, 12, static_cast<uint16_t>(targetName.size()));
        put16(bytes, 14, static_cast<uint16_t>(targetName.size()));
        put32(bytes, 16, static_cast<uint32_t>(header));
        put32(bytes, 20, flags);
        // A fixed server challenge, 11 22 33 up to 88, so the message is the same on each run.
        for (size_t i = 0; i < 8; ++i) bytes[24 + i] = static_cast<uint8_t>(0x11 * (i + 1));
        put16(bytes, 40, static_cast<uint16_t>(targetInfo.size()));
        put16(bytes, 42, static_cast<uint16_t>(targetInfo.size()));
        // The information follows the name directly, so its offset moves with the name's length.
        // An empty list still gets a valid offset, the end of the message.
        put32(bytes, 44, static_cast<uint32_t>(header + targetName.size()));
        if (header == 56) bytes[48] = 10;
        bytes.insert(bytes.end(), targetName.begin(), targetName.end());
        bytes.insert(bytes.end(), targetInfo.begin(), targetInfo.end());
        // Comes last so that it can make lengths, offsets or the size lie about the finished
        // message, which changing the members cannot do.
        if (tweak) tweak(bytes);
        return utility::conversions::to_base64(bytes);
    }
};

TEST(ProxyTunnelTest, AMalformedNtlmChallengeNeverReachesTheMechanism) {
    using Bytes = std::vector<uint8_t>;
    // Starts from a well-formed challenge and applies one change, so a case differs from the
    // accepted one in just what its name says.
    const auto with = [](std::function<void(NtlmChallenge&)> change) {
        NtlmChallenge challenge;
        change(challenge);
        return challenge;
    };
    struct Case {
        const char* name;
        NtlmChallenge challenge;
        // The last part of the expected error text, so a case fails if its challenge is rejected
        // for another reason.
        std::string fault;  // empty: well-formed, the mechanism answers it
    };
    // The out-of-range values also probe the arithmetic of the check. An information offset of
    // 0xFFFFFFFF plus its 44 bytes wraps in 32 bits to 43, which would look like a place inside
    // the message. The offset 8 for the name lies inside the message but in its fixed part, and
    // has to be refused as well.
    const Case cases[] = {
        {"well-formed", NtlmChallenge(), ""},
        {"without target information", with([](NtlmChallenge& c) { c.targetInfo.clear(); }), ""},
        {"without the version", with([](NtlmChallenge& c) { c.flags &= ~NtlmChallenge::kVersionFlag; }), ""},
        {"an empty target name", with([](NtlmChallenge& c) { c.targetName.clear(); }), "no target name"},
        {"an empty target name and no target information", with([](NtlmChallenge& c) {
             // Both parts are empty, and the missing name is still reported: leaving out the
             // information is allowed, leaving out the name is not.
             c.targetName.clear();
             c.targetInfo.clear();
         }),
         "no target name"},
        {"a target name longer than the message",
         with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { NtlmChallenge::put16(b, 12, 0xFFFF); }; }),
         "target name outside the message"},
        {"a target name behind the end",
         with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { NtlmChallenge::put32(b, 16, 0xFFFFFFF0); }; }),
         "target name outside the message"},
        {"a target name in the fixed part",
         with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { NtlmChallenge::put32(b, 16, 8); }; }),
         "target name outside the message"},
        {"a target name of odd length in UTF-16", with([](NtlmChallenge& c) { c.targetName.pop_back(); }),
         "target name not UTF-16"},
        {"target information behind the end",
         with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { NtlmChallenge::put32(b, 44, 0xFFFFFFFF); }; }),
         "target information outside the message"},
        {"target information longer than the message",
         with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { NtlmChallenge::put16(b, 40, 0x1000); }; }),
         "target information outside the message"},
        {"target information without its end", with([](NtlmChallenge& c) {
             // A single complete pair and then nothing: the list stops without the closing id 0.
             c.targetInfo = NtlmChallenge::pairs({{2, NtlmChallenge::utf16("TESTDOM")}});
         }),
         "target information without its end"},
        {"target information cut inside a pair's head", with([](NtlmChallenge& c) {
             // Two bytes are fewer than the four an id and a length need, so a reader must check
             // the room before it reads the length.
             c.targetInfo = {2, 0};
         }),
         "target information without its end"},
        {"a pair longer than its list", with([](NtlmChallenge& c) {
             c.targetInfo = NtlmChallenge::pairs({{2, NtlmChallenge::utf16("TESTDOM")}, {0, {}}});
             // Position 2 is the length of the first pair. It now claims 32767 bytes in a list of
             // 22.
             NtlmChallenge::put16(c.targetInfo, 2, 0x7FFF);
         }),
         "target information pair beyond its list"},
        {"an end of the list with a value", with([](NtlmChallenge& c) {
             // The closing pair must be empty; here it carries two bytes.
             c.targetInfo = NtlmChallenge::pairs({{0, {1, 2}}});
         }),
         "target information end with a value"},
        {"a name of odd length", with([](NtlmChallenge& c) {
             // Three bytes cannot be whole UTF-16 units, although the pair itself fits its list.
             c.targetInfo = NtlmChallenge::pairs({{2, {'a', 0, 'b'}}, {0, {}}});
         }),
         "target information name not UTF-16"},
        {"flags of two bytes", with([](NtlmChallenge& c) {
             c.targetInfo = NtlmChallenge::pairs({{6, {0, 0}}, {0, {}}});
         }),
         "target information flags of a wrong size"},
        {"a time of three bytes", with([](NtlmChallenge& c) {
             c.targetInfo = NtlmChallenge::pairs({{7, {1, 2, 3}}, {0, {}}});
         }),
         "target information time of a wrong size"},
        {"no room for the version", with([](NtlmChallenge& c) {
             c.targetName.clear();
             c.targetInfo.clear();
             // With name and information gone the message is exactly the fixed 56 bytes, and the
             // cut takes off the last eight. 48 bytes would do without the version flag, but the
             // flag is still set, so the message is too short for what it announces.
             c.tweak = [](Bytes& b) { b.resize(48); };
         }),
         "too short"},
        {"cut short", with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { b.resize(30); }; }), "too short"},
        {"no signature", with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { b[0] = 'X'; }; }),
         "no NTLMSSP signature"},
        {"an authenticate message", with([](NtlmChallenge& c) { c.tweak = [](Bytes& b) { b[8] = 3; }; }),
         "not a challenge message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heads heads;
        const std::string token = c.challenge.base64();
        ScriptedServer proxy([&](ScriptedServer::Connection& connection) {
            // The first 407 offers NTLM, the second brings the challenge under test, and the third
            // turns down the final message. A well-formed challenge therefore ends in a 407 for
            // the caller, with no need for the proxy to check the password.
            const std::string answers[] = {"Proxy-Authenticate: NTLM", "Proxy-Authenticate: NTLM " + token,
                                           "Proxy-Authenticate: NTLM"};
            for (const std::string& answer : answers) {
                const std::string head = connection.readUntil("\r\n\r\n");
                // After a malformed challenge the client does not come back, so the script ends
                // here in its third round.
                if (head.empty()) return;
                heads.add(head);
                connection.write("HTTP/1.1 407 Proxy Authentication Required\r\n" + answer +
                                 "\r\nContent-Length: 0\r\n\r\n");
            }
            connection.hold();
        });
        auto client = transporttest::client("https://127.0.0.1:9", through(proxy.origin(), "TESTDOM\\alice", "pw"));
        const Exchange exchange = fetch(*client, get("/"));
        const std::vector<std::string> seen = heads.all();
        // Stops the test before seen[1] is read when the client never sent its opening message.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_NE(seen[1].find("Proxy-Authorization: NTLM "), std::string::npos) << "the negotiate message";
        if (c.fault.empty()) {
            ASSERT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.status, 407);
            // The third CONNECT is the proof that the challenge got through to the mechanism and
            // was answered.
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_NE(seen[2].find("Proxy-Authorization: NTLM "), std::string::npos) << "the authenticate message";
            continue;
        }
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what,
                  "Encountered exception while negotiating proxy authentication: The proxy's NTLM challenge is "
                  "malformed: " +
                      c.fault);
        EXPECT_STREQ(exchange.error.category().name(), "proxy");
        // The error carries the status the proxy was at, 407, although the caller gets no 407
        // answer.
        EXPECT_EQ(exchange.error.value(), 407);
        // The bare CONNECT and the opening message, and nothing after the challenge: the fault was
        // found before an answer was made from it.
        EXPECT_EQ(seen.size(), 2u) << "nothing answers a malformed challenge";
    }
}

TEST(ProxyTunnelTest, TheSchemeOfAnAnsweredChallengeStaysWithTheResponse) {
    NginxServer server(origin());
    testsupport::NtlmProxy::Options options;
    options.users = {{"alice", "s3cret"}};
    testsupport::NtlmProxy proxy(options);
    // The user is given as name@domain here, the other form beside the DOMAIN\name of the tests
    // above.
    auto client = transporttest::client(server.origin(), through(proxy.address(), "alice@TESTDOM", "s3cret"));
    // Asks for the response itself instead of using fetch, because the scheme is looked up on the
    // response object.
    web::http::http_response response = network::transport::request(*client, get("/ok")).get();
    EXPECT_EQ(response.status_code(), 200);
    // The 407s are long over when the origin's 200 arrives, yet the scheme that opened the tunnel
    // can still be read from that response.
    EXPECT_EQ(network::transport::proxy_auth_scheme(response), "ntlm");
    EXPECT_EQ(response.extract_string().get(), "fine");
}

}  // namespace
