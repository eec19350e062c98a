// The sequential connector on its own: one answer per failed endpoint and one final answer,
// whatever `close` races with.

#include "HttpTransport/FastIpv4FallbackConnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "support/TransportTestKit.h"
#include "tests/support/FreePort.h"
#include "tests/support/Inbox.h"
#include "tests/support/ScriptedServer.h"

namespace {

using network::transport::asio_client;
using network::transport::asio_connection_fast_ipv4_fallback;
using network::transport::EndpointList;
using Endpoint = boost::asio::ip::tcp::endpoint;
using namespace std::chrono_literals;

struct Answer {
    boost::system::error_code error;
    size_t remaining = 0;
};

struct Connect {
    std::shared_ptr<asio_client> client =
        std::make_shared<asio_client>(web::uri("http://127.0.0.1/"), network::transport::http_client_config());
    std::shared_ptr<asio_connection_fast_ipv4_fallback> connector =
        asio_connection_fast_ipv4_fallback::create(client, 300ms, nullptr);
    testsupport::Inbox<Answer> answers;

    void start(const std::vector<Endpoint>& endpoints) {
        connector->async_connect(
            EndpointList::of(endpoints, "127.0.0.1", "80"),
            [this](const boost::system::error_code& error, const EndpointList& rest) {
                answers.put({error, rest.remaining()});
            },
            true);
    }
    // The answers once `count` came and a moment passed for any that should not come.
    std::vector<Answer> settled(size_t count) {
        EXPECT_TRUE(answers.waitFor(count, std::chrono::seconds(10)));
        std::this_thread::sleep_for(100ms);
        return answers.values();
    }
};

// Held for the whole run, so that no other test's server can take the port meanwhile.
Endpoint refused() {
    static const testsupport::RefusedLoopbackPort held;
    return {boost::asio::ip::make_address("127.0.0.1"), held.port()};
}

// What the refused endpoints here and the refused URLs of the request tests rest on: while the
// port is held no server can listen on it, nginx included (it binds as this acceptor does, with
// SO_REUSEADDR), so a request sent there never reaches another test's server and its log.
TEST(ConnectorTest, AHeldRefusedPortRefusesEveryConnectAndNoServerCanTakeIt) {
    const testsupport::RefusedLoopbackPort held;
    const Endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), held.port());
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor server(io);
    server.open(endpoint.protocol());
    server.set_option(boost::asio::socket_base::reuse_address(true));
    boost::system::error_code bound;
    server.bind(endpoint, bound);
    EXPECT_EQ(bound, boost::asio::error::address_in_use) << bound.message();

    Connect attempt;
    attempt.start({endpoint});
    const std::vector<Answer> answers = attempt.settled(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, boost::asio::error::connection_refused) << answers[0].error.message();
}

TEST(ConnectorTest, EachFailedEndpointIsHeardAndTheLastAnswerIsFinal) {
    testsupport::ScriptedServer server([](testsupport::ScriptedServer::Connection& connection) { connection.hold(); });
    const Endpoint listening(boost::asio::ip::make_address("127.0.0.1"), server.port());
    {
        Connect all;
        all.start({refused(), refused()});
        const std::vector<Answer> answers = all.settled(2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].error, boost::asio::error::connection_refused);
        EXPECT_EQ(answers[0].remaining, 1u) << "the next endpoint is being tried";
        EXPECT_EQ(answers[1].error, boost::asio::error::connection_refused);
        EXPECT_EQ(answers[1].remaining, 0u) << "every endpoint failed";
        EXPECT_EQ(all.connector->state(), asio_connection_fast_ipv4_fallback::connector_state::attempt_failed);
    }
    {
        Connect second;
        second.start({refused(), listening});
        const std::vector<Answer> answers = second.settled(2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].error, boost::asio::error::connection_refused);
        EXPECT_FALSE(answers[1].error) << answers[1].error.message();
        EXPECT_EQ(second.connector->state(), asio_connection_fast_ipv4_fallback::connector_state::connected);
        ASSERT_TRUE(second.connector->connection());
        second.connector->close();
    }
    {
        Connect none;
        none.start({});
        const std::vector<Answer> answers = none.settled(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, boost::asio::error::host_not_found);
    }
}

TEST(ConnectorTest, CloseEndsAConnectWithOneCancelledAnswer) {
    transporttest::UnansweredListener unanswered;
    {
        Connect pending;
        pending.start({unanswered.endpoint(), refused()});
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(pending.connector->state(), asio_connection_fast_ipv4_fallback::connector_state::connecting);
        pending.connector->close();
        pending.connector->close();
        const std::vector<Answer> answers = pending.settled(1);
        ASSERT_EQ(answers.size(), 1u) << "no attempt of the next endpoint after close";
        EXPECT_EQ(answers[0].error, boost::system::errc::operation_canceled) << answers[0].error.message();
    }
    {
        Connect closed;
        closed.connector->close();
        closed.start({unanswered.endpoint()});
        const std::vector<Answer> answers = closed.settled(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, boost::system::errc::operation_canceled);
    }
    {
        // The client went before its connector: nothing can be connected any more.
        Connect orphan;
        orphan.client.reset();
        orphan.start({unanswered.endpoint()});
        const std::vector<Answer> answers = orphan.settled(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, boost::system::errc::operation_canceled);
    }
}

TEST(ConnectorTest, ARaceOfCloseAndAConnectEndsWithOneAnswer) {
    testsupport::ScriptedServer server([](testsupport::ScriptedServer::Connection& connection) { connection.hold(); });
    const Endpoint listening(boost::asio::ip::make_address("127.0.0.1"), server.port());
    for (int round = 0; round < 50; ++round) {
        Connect racing;
        racing.start({listening});
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        racing.connector->close();
        ASSERT_TRUE(racing.answers.waitFor(1, std::chrono::seconds(10))) << round;
        std::this_thread::sleep_for(5ms);
        const std::vector<Answer> answers = racing.answers.values();
        ASSERT_EQ(answers.size(), 1u) << round;
        // Closed before the completion was handled, the connect is cancelled even when it
        // succeeded; whatever it answered, the connector keeps nothing open.
        EXPECT_EQ(racing.connector->state(), asio_connection_fast_ipv4_fallback::connector_state::closed) << round;
    }
}

}  // namespace
