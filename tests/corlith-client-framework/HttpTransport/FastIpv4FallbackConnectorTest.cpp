// The fast IPv4 fallback: the connector's calls to its handler, and requests through the
// transport, over endpoint lists scripted through the resolver factory (CI's localhost is
// 127.0.0.1 only) and dual-stack loopback peers that refuse at once, never answer, or serve.
// Times are on the steady clock, from the start of the connect or the request.

#include "HttpTransport/FastIpv4FallbackConnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pplx/threadpool.h>
#include <boost/asio/steady_timer.hpp>

#include "HttpTransport/AddressCache.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "support/TransportTestKit.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/ScriptedResolution.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connector = network::transport::asio_connection_fast_ipv4_fallback;
using Endpoint = boost::asio::ip::tcp::endpoint;
using network::transport::AddressCache;
using network::transport::EndpointList;
using testsupport::ScriptedServer;

constexpr const char* kService = "8080";

long long millis(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

enum class Kind { refuse6, refuse4, hang6, hang4, serve6, serve4 };

// One peer of a case. A serving peer answers one request per connection and closes it, so
// every request of a test connects anew.
class Peer {
public:
    explicit Peer(Kind kind) {
        const std::string address =
            kind == Kind::refuse6 || kind == Kind::hang6 || kind == Kind::serve6 ? "::1" : "127.0.0.1";
        switch (kind) {
            case Kind::refuse6:
            case Kind::refuse4: mEndpoint = testsupport::RefusingPeer(address).endpoint(); break;
            case Kind::hang6:
            case Kind::hang4:
                mHanging = std::make_unique<testsupport::HangingPeer>(address);
                mEndpoint = mHanging->endpoint();
                break;
            case Kind::serve6:
            case Kind::serve4:
                mServing = std::make_unique<ScriptedServer>(
                    [](ScriptedServer::Connection& connection) {
                        if (!connection.readRequest().empty()) {
                            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                        }
                        connection.closeAbruptly();
                    },
                    std::nullopt, address);
                mEndpoint = mServing->endpoint();
                break;
        }
    }
    const Endpoint& endpoint() const { return mEndpoint; }
    // Connections accepted, for a serving peer; 0 for the others, which accept none.
    int accepts() const { return mServing ? mServing->connections() : 0; }

private:
    Endpoint mEndpoint;
    std::unique_ptr<testsupport::HangingPeer> mHanging;
    std::unique_ptr<ScriptedServer> mServing;
};

struct Peers {
    explicit Peers(const std::vector<Kind>& kinds) {
        for (Kind kind : kinds) peers.push_back(std::make_unique<Peer>(kind));
    }
    std::vector<Endpoint> endpoints() const {
        std::vector<Endpoint> all;
        for (const auto& peer : peers) all.push_back(peer->endpoint());
        return all;
    }
    std::vector<int> accepts() const {
        std::vector<int> all;
        for (const auto& peer : peers) all.push_back(peer->accepts());
        return all;
    }
    const Peer& operator[](size_t i) const { return *peers[i]; }
    std::vector<std::unique_ptr<Peer>> peers;
};

class FastIpv4FallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::ipv6LoopbackUsable()) GTEST_SKIP() << "[::1] cannot be bound here";
        // Opens what the process keeps for its life (the transport's I/O contexts, the address
        // cache's timer, and the reactor of the HTTP library's I/O service, where its client
        // makes a timer) before descriptors are counted.
        Connector::get_address_cache();
        boost::asio::steady_timer libraryTimer(crossplat::threadpool::shared_instance().service());
    }

    // Waits until the process has no more descriptors open than `baseline`: nothing a case
    // started (a losing connection, a delayed attempt) is left.
    static void expectDescriptorsBackTo(size_t baseline, const std::string& name) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::openDescriptorCount() <= baseline; }, 5s))
            << name << ": " << testsupport::openDescriptorCount() << " descriptors open, " << baseline << " before";
    }
};

// --- The connector's calls to its handler ---

enum class Heard { success, refused, cancelled };

struct Call {
    Heard heard;
    bool exhausted;
};

bool operator==(const Call& a, const Call& b) { return a.heard == b.heard && a.exhausted == b.exhausted; }

std::ostream& operator<<(std::ostream& out, const Call& call) {
    const char* names[] = {"success", "refused", "cancelled"};
    return out << names[static_cast<int>(call.heard)] << (call.exhausted ? " (exhausted)" : " (endpoints left)");
}

struct Report {
    boost::system::error_code error;
    bool exhausted;
    Clock::time_point at;
    bool onCaller;
};

Call classify(const Report& heard) {
    if (!heard.error) return {Heard::success, heard.exhausted};
    if (heard.error == boost::asio::error::connection_refused) return {Heard::refused, heard.exhausted};
    if (heard.error == boost::system::errc::operation_canceled) return {Heard::cancelled, heard.exhausted};
    ADD_FAILURE() << "unexpected error " << heard.error.message();
    return {Heard::cancelled, heard.exhausted};
}

// Times here are checked only in the direction a loaded machine cannot break: an answer never
// comes before the delay that holds it back. A case whose answer must not wait for the delay
// gets a delay the test never waits out (the inbox gives up long before), and a case that tells
// one delay from two gets a long one, so only a stall of that length could blur them.
constexpr auto kNever = std::chrono::milliseconds(std::chrono::minutes(2));
constexpr auto kLong = 3s;

TEST_F(FastIpv4FallbackTest, TheHandlerHearsOneFinalAnswerPerConnect) {
    struct Case {
        const char* name;
        std::vector<Kind> peers;
        bool fast;
        std::chrono::milliseconds delay;
        std::optional<std::chrono::milliseconds> closeAfter;  // 0: closed before the connect
        std::vector<Call> calls;
        std::chrono::milliseconds notBefore;
        std::chrono::milliseconds within;
        std::vector<int> accepts;
    };
    const Call success{Heard::success, false};
    const Call cancelled{Heard::cancelled, false};
    const Call refusedGoingOn{Heard::refused, false};
    const Call refusedAtLast{Heard::refused, true};
    const Case cases[] = {
        {"IPv6 answers within the delay",
         {Kind::serve6, Kind::serve4},
         true,
         kNever,
         std::nullopt,
         {success},
         0ms,
         kNever,
         {1, 0}},
        {"IPv6 never answers: IPv4 after the delay",
         {Kind::hang6, Kind::serve4},
         true,
         300ms,
         std::nullopt,
         {success},
         300ms,
         kNever,
         {0, 1}},
        {"the first IPv4 endpoint races after one delay, not after the next IPv6 one",
         {Kind::hang6, Kind::hang6, Kind::serve4},
         true,
         kLong,
         std::nullopt,
         {success},
         kLong,
         2 * kLong,
         {0, 0, 1}},
        {"IPv6 refused: IPv4 at once, without waiting out the delay",
         {Kind::refuse6, Kind::serve4},
         true,
         kNever,
         std::nullopt,
         {refusedGoingOn, success},
         0ms,
         kNever,
         {0, 1}},
        {"every endpoint refused",
         {Kind::refuse6, Kind::refuse6},
         true,
         kNever,
         std::nullopt,
         {refusedGoingOn, refusedAtLast},
         0ms,
         kNever,
         {0, 0}},
        {"the race's both attempts refused",
         {Kind::refuse6, Kind::refuse4},
         true,
         kNever,
         std::nullopt,
         {refusedGoingOn, refusedAtLast},
         0ms,
         kNever,
         {0, 0}},
        {"closed before the delay: the delayed attempt never starts",
         {Kind::hang6, Kind::serve4},
         true,
         300ms,
         100ms,
         {cancelled},
         100ms,
         kNever,
         {0, 0}},
        {"closed with both attempts outstanding",
         {Kind::hang6, Kind::hang4},
         true,
         300ms,
         400ms,
         {cancelled},
         400ms,
         kNever,
         {0, 0}},
        {"sequential: no race", {Kind::hang6, Kind::serve4}, false, 300ms, 500ms, {cancelled}, 500ms, kNever, {0, 0}},
        {"a closed connector starts nothing", {Kind::serve4}, true, 300ms, 0ms, {cancelled}, 0ms, kNever, {0}},
    };
    int row = 0;
    for (const Case& c : cases) {
        // A close meant to come before the delay that a stalled test thread made late is
        // tried again: the case would test something else.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 10) << c.name << ": the close never came before the delay";
            const Peers peers(c.peers);
            const size_t baseline = testsupport::openDescriptorCount();
            const std::string host = "connector" + std::to_string(row++) + ".test";
            network::transport::http_client_config config;
            config.set_fast_ipv4_fallback(c.fast);
            auto client =
                std::make_shared<network::transport::asio_client>(web::uri("http://" + host + ":8080"), config);
            auto connector = Connector::create(client, c.delay, nullptr);

            testsupport::Inbox<Report> heard;
            const auto caller = std::this_thread::get_id();
            if (c.closeAfter == 0ms) connector->close();
            const Clock::time_point start = Clock::now();
            connector->async_connect(
                EndpointList::of(peers.endpoints(), host, kService),
                [&heard, caller](const boost::system::error_code& error, const EndpointList& rest) {
                    heard.put({error, rest.exhausted(), Clock::now(), std::this_thread::get_id() == caller});
                },
                true);
            if (c.closeAfter && *c.closeAfter > 0ms) {
                std::this_thread::sleep_until(start + *c.closeAfter);
                connector->close();
                if (*c.closeAfter < c.delay && Clock::now() - start >= c.delay) continue;
            }
            ASSERT_TRUE(heard.waitFor(c.calls.size())) << c.name;
            // Whatever else might come (a second report, a delayed attempt) has had its time.
            std::this_thread::sleep_until(
                std::max(Clock::now() + 100ms, start + std::min<std::chrono::milliseconds>(c.delay, kLong) + 200ms));

            const std::vector<Report> values = heard.values();
            std::vector<Call> calls;
            for (const auto& value : values) {
                calls.push_back(classify(value));
                EXPECT_FALSE(value.onCaller) << c.name << ": called inside async_connect";
            }
            EXPECT_EQ(calls, c.calls) << c.name;
            const long long final = millis(values.back().at - start);
            EXPECT_GE(final, c.notBefore.count()) << c.name;
            EXPECT_LT(final, c.within.count()) << c.name;
            EXPECT_EQ(peers.accepts(), c.accepts) << c.name;
            if (calls.back().heard == Heard::success) {
                ASSERT_TRUE(connector->connection()) << c.name;
                EXPECT_EQ(connector->state(), Connector::connector_state::connected) << c.name;
            }
            connector.reset();
            client.reset();
            expectDescriptorsBackTo(baseline, c.name);
            break;
        }
    }
}

// --- Requests through the transport ---

struct Outcome {
    bool ok;
    std::errc error;
    const char* message;
};

const Outcome kAnswered{true, std::errc(), ""};
const Outcome kAllFailed{false, std::errc::host_unreachable, "Failed to connect to any resolved endpoint"};
const Outcome kTimedOut{false, std::errc::timed_out, "Request canceled by user."};

struct Sent {
    transporttest::Exchange exchange;
    Clock::duration took;
};

Sent send(const std::string& host, std::chrono::milliseconds timeout = 5s, bool fast = true) {
    network::transport::http_client_config config;
    config.set_timeout(timeout);
    config.set_fast_ipv4_fallback(fast);
    auto client = transporttest::client("http://" + host + ":" + kService, config);
    const Clock::time_point start = Clock::now();
    Sent sent{transporttest::fetch(*client, transporttest::get()), {}};
    sent.took = Clock::now() - start;
    return sent;
}

void expectOutcome(const Sent& sent, const Outcome& outcome, const std::string& name) {
    if (outcome.ok) {
        EXPECT_TRUE(sent.exchange.ok()) << name << ": " << sent.exchange.what;
        EXPECT_EQ(sent.exchange.body, "ok") << name;
        return;
    }
    EXPECT_TRUE(sent.exchange.failed) << name;
    EXPECT_EQ(sent.exchange.error, outcome.error) << name << ": " << sent.exchange.error.message();
    EXPECT_EQ(sent.exchange.what, outcome.message) << name;
}

// The transport races with its own delay of 300 ms; how long an answer waits is the connector's
// matter, tested above with delays of the test's choosing. Here a request is held only to the
// delay it cannot beat, and a time-out to one for the whole race: a time-out per attempt would
// take twice as long at the least.
TEST_F(FastIpv4FallbackTest, RequestsReachTheFirstEndpointThatAnswers) {
    struct Case {
        const char* name;
        std::vector<Kind> peers;
        bool fast;
        std::chrono::milliseconds timeout;
        Outcome outcome;
        std::chrono::milliseconds notBefore;
        std::vector<int> accepts;
        int remembered;  // the peer whose endpoint the cache holds afterwards, or -1
    };
    const Case cases[] = {
        {"IPv6 never answers: IPv4 after the delay, remembered",
         {Kind::hang6, Kind::serve4},
         true,
         60s,
         kAnswered,
         300ms,
         {0, 1},
         1},
        {"IPv6 answers: the IPv4 connection never reaches its server",
         {Kind::serve6, Kind::serve4},
         true,
         60s,
         kAnswered,
         0ms,
         {1, 0},
         -1},
        {"IPv4 first: one attempt", {Kind::serve4, Kind::hang6}, true, 60s, kAnswered, 0ms, {1, 0}, -1},
        {"IPv6 refused: IPv4 at once", {Kind::refuse6, Kind::serve4}, true, 60s, kAnswered, 0ms, {0, 1}, -1},
        {"the first IPv4 endpoint races, not the next IPv6 one",
         {Kind::hang6, Kind::hang6, Kind::serve4},
         true,
         60s,
         kAnswered,
         300ms,
         {0, 0, 1},
         2},
        {"only IPv6: one endpoint after the other",
         {Kind::refuse6, Kind::serve6},
         true,
         60s,
         kAnswered,
         0ms,
         {0, 1},
         -1},
        {"every endpoint refused", {Kind::refuse6, Kind::refuse6}, true, 60s, kAllFailed, 0ms, {0, 0}, -1},
        {"nothing answers: one time-out", {Kind::hang6, Kind::hang4}, true, 3s, kTimedOut, 3s, {0, 0}, -1},
        {"switched off: sequential, IPv4 never tried",
         {Kind::hang6, Kind::serve4},
         false,
         3s,
         kTimedOut,
         3s,
         {0, 0},
         -1},
    };
    testsupport::ScriptedResolution resolution;
    int row = 0;
    for (const Case& c : cases) {
        const Peers peers(c.peers);
        const size_t baseline = testsupport::openDescriptorCount();
        const std::string host = "request" + std::to_string(row++) + ".test";
        resolution.answer(host, peers.endpoints());
        const Clock::time_point start = Clock::now();
        const Sent sent = send(host, c.timeout, c.fast);
        expectOutcome(sent, c.outcome, c.name);
        EXPECT_GE(millis(sent.took), c.notBefore.count()) << c.name;
        if (c.outcome.error == std::errc::timed_out) {
            EXPECT_LT(sent.took, 2 * c.timeout) << c.name;
        }
        // A delayed attempt that started after all would have reached its server by now.
        std::this_thread::sleep_until(start + 500ms);
        EXPECT_EQ(peers.accepts(), c.accepts) << c.name;
        const Endpoint remembered = Connector::get_address_cache()->get(AddressCache::Key(host, kService));
        EXPECT_EQ(remembered, c.remembered < 0 ? AddressCache::absent() : peers[c.remembered].endpoint()) << c.name;
        expectDescriptorsBackTo(baseline, c.name);
    }
}

TEST_F(FastIpv4FallbackTest, TheWinnerGoesFirstUntilItFailsOrTheCacheIsCleared) {
    testsupport::ScriptedResolution resolution;
    const Peers peers({Kind::hang6, Kind::serve4});
    resolution.answer("remembered.test", peers.endpoints());
    const AddressCache::Key key("remembered.test", kService);
    auto cache = Connector::get_address_cache();

    Sent sent = send("remembered.test");
    expectOutcome(sent, kAnswered, "the race");
    EXPECT_GE(millis(sent.took), 300);
    ASSERT_EQ(cache->get(key), peers[1].endpoint());

    // The name now also has an IPv6 address that would answer at once, ahead of the remembered
    // one: only a request that tries the remembered endpoint first leaves it untouched.
    const Peers ahead({Kind::serve6});
    resolution.answer("remembered.test", {ahead[0].endpoint(), peers[1].endpoint()});
    sent = send("remembered.test");
    expectOutcome(sent, kAnswered, "the remembered endpoint");
    EXPECT_EQ(ahead.accepts(), (std::vector<int>{0})) << "straight to IPv4";
    EXPECT_EQ(peers.accepts(), (std::vector<int>{0, 2}));
    EXPECT_EQ(cache->get(key), peers[1].endpoint());

    resolution.answer("remembered.test", peers.endpoints());
    cache->clear();
    sent = send("remembered.test");
    expectOutcome(sent, kAnswered, "after the clearing");
    EXPECT_GE(millis(sent.took), 300) << "the race again";

    // A remembered endpoint that stopped answering costs the delay, and the endpoint that
    // answers instead is remembered.
    const Peers moved({Kind::serve6, Kind::hang4});
    resolution.answer("blackholed.test", moved.endpoints());
    cache->add({"blackholed.test", kService}, moved[1].endpoint());
    sent = send("blackholed.test");
    expectOutcome(sent, kAnswered, "a remembered endpoint that never answers");
    EXPECT_GE(millis(sent.took), 300);
    EXPECT_EQ(moved.accepts(), (std::vector<int>{1, 0}));
    EXPECT_EQ(cache->get({"blackholed.test", kService}), moved[0].endpoint());

    // One that is refused is forgotten (that a refusal moves on at once is the connector's,
    // tested above).
    const Peers refused({Kind::serve6, Kind::refuse4});
    resolution.answer("refused.test", refused.endpoints());
    cache->add({"refused.test", kService}, refused[1].endpoint());
    sent = send("refused.test");
    expectOutcome(sent, kAnswered, "a remembered endpoint that refuses");
    EXPECT_EQ(cache->get({"refused.test", kService}), AddressCache::absent());
}

TEST_F(FastIpv4FallbackTest, ACancelMidRaceEndsTheRequestOnce) {
    testsupport::ScriptedResolution resolution;
    const Peers peers({Kind::hang6, Kind::hang4});
    resolution.answer("cancelled.test", peers.endpoints());
    const size_t baseline = testsupport::openDescriptorCount();
    {
        auto client = transporttest::client(std::string("http://cancelled.test:") + kService);
        pplx::cancellation_token_source source;
        std::atomic<int> completions{0};
        auto task = network::transport::request(*client, transporttest::get(), source.get_token())
                        .then([&](pplx::task<web::http::http_response> response) {
                            ++completions;
                            response.get();
                        });
        std::this_thread::sleep_for(400ms);  // both attempts outstanding
        source.cancel();
        try {
            task.get();
            ADD_FAILURE() << "completed";
        } catch (const web::http::http_exception& e) {
            EXPECT_EQ(e.error_code(), std::errc::operation_canceled) << e.what();
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(completions, 1);
    }
    expectDescriptorsBackTo(baseline, "cancelled mid-race");
}

}  // namespace
