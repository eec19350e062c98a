/*
 * Checks which resolver TCPResolver::create() hands out and what a lookup through it delivers. A
 * blocking helper turns the callback interface into a plain return value, so both tests read
 * results in sequence. The factory is set through a static call and affects later create() calls,
 * so the second test must end by clearing it.
 */
#include "HttpTransport/TCPResolver.h"

#include <gtest/gtest.h>

#include <future>

#include "HttpTransport/TransportIo.h"

namespace {

using network::transport::EndpointList;
using network::transport::TCPResolver;
using network::transport::TCPResolverDefault;

// Answers every resolution with its list at once.
class ScriptedResolver : public TCPResolver {
public:
    explicit ScriptedResolver(EndpointList answer) : mAnswer(std::move(answer)) {}
    void async_resolve(const std::string&, const std::string&, handler_t handler) override {
        // The handler runs inside this call, before async_resolve returns, so no I/O context has
        // to be running.
        handler(boost::system::error_code(), mAnswer);
    }
    void cancel() override {}

private:
    EndpointList mAnswer;
};

struct Resolved {
    boost::system::error_code error;
    EndpointList endpoints;
};

// Blocks until the handler delivers. The handler must run exactly once: a second set_value would
// throw, and without any call get() would wait forever.
Resolved resolve(TCPResolver& resolver, const std::string& host, const std::string& service) {
    std::promise<Resolved> done;
    resolver.async_resolve(host, service, [&done](const boost::system::error_code& error, EndpointList endpoints) {
        done.set_value({error, std::move(endpoints)});
    });
    return done.get_future().get();
}

TEST(TCPResolverTest, TheDefaultResolverAnswersWhatTheSystemAnswers) {
    auto resolver = TCPResolver::create();
    ASSERT_NE(dynamic_cast<TCPResolverDefault*>(resolver.get()), nullptr);
    const Resolved resolved = resolve(*resolver, "127.0.0.1", "8443");
    ASSERT_FALSE(resolved.error) << resolved.error.message();
    ASSERT_EQ(resolved.endpoints.remaining(), 1u);
    EXPECT_EQ(resolved.endpoints.current().endpoint,
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8443));
    EXPECT_EQ(resolved.endpoints.current().host_name, "127.0.0.1");
    EXPECT_EQ(resolved.endpoints.current().service, "8443");
    // One endpoint was remaining, so a single step uses up the list.
    EXPECT_TRUE(resolved.endpoints.next().exhausted());

    EXPECT_TRUE(resolve(*resolver, "127.0.0.1", "no-such-service-name").error) << "a service the system does not know";
}

TEST(TCPResolverTest, AnInstalledFactoryMakesEveryLaterResolver) {
    // Created before any factory is installed, to show below that installing one leaves existing
    // resolvers alone.
    auto before = TCPResolver::create();
    const EndpointList answer =
        EndpointList::of({{boost::asio::ip::make_address("::1"), 1}, {boost::asio::ip::make_address("127.0.0.1"), 1}},
                         "scripted.test", "1");
    boost::asio::io_context* asked = nullptr;
    // Captures locals by reference, so it must be replaced before the test returns. The EXPECT
    // checks don't abort on failure, so the resets below are still reached.
    TCPResolver::setFactory([&](boost::asio::io_context& io) {
        asked = &io;
        return std::make_shared<ScriptedResolver>(answer);
    });
    auto scripted = TCPResolver::create();
    EXPECT_EQ(asked, &network::transport::transport_io()) << "the transport's own I/O context";
    EXPECT_EQ(resolve(*scripted, "scripted.test", "1").endpoints.remaining(), 2u);
    EXPECT_NE(dynamic_cast<TCPResolverDefault*>(before.get()), nullptr) << "made before, unchanged";

    // A factory returning null makes create() fall back to the default resolver.
    TCPResolver::setFactory([](boost::asio::io_context&) { return std::shared_ptr<TCPResolver>(); });
    EXPECT_NE(dynamic_cast<TCPResolverDefault*>(TCPResolver::create().get()), nullptr) << "a factory that makes none";
    TCPResolver::setFactory(nullptr);
    EXPECT_NE(dynamic_cast<TCPResolverDefault*>(TCPResolver::create().get()), nullptr);
}

}  // namespace
