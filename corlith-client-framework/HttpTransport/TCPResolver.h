#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "HttpTransport/EndpointList.h"

namespace network {
namespace transport {

// Host-name resolution for the transport. Every request context obtains its resolver from
// `create`, which asks the process-wide factory when one is installed and otherwise makes the
// default resolver over the I/O library's; a factory puts another resolver (a cache, or a test's
// scripted answers) under every HTTP client without touching the transport.
class TCPResolver {
public:
    // Called once per `async_resolve`, on a thread of the resolver's I/O service: the error
    // (the I/O library's name-lookup errors, or operation aborted after `cancel`), and on
    // success the endpoints found.
    using handler_t = std::function<void(const boost::system::error_code&, EndpointList)>;
    using factory_t = std::function<std::shared_ptr<TCPResolver>(boost::asio::io_context&)>;

    virtual ~TCPResolver() = default;

    // Resolves `host` (a name or an address literal without brackets) and `service` (a port as
    // decimal text) for TCP stream sockets of the address families configured on the host.
    virtual void async_resolve(const std::string& host, const std::string& service, handler_t handler) = 0;
    // Ends the outstanding resolutions: their handlers complete with operation aborted (a
    // look-up already running in the system may finish first). Callable from any thread.
    virtual void cancel() = 0;

    // A resolver on the transport's I/O context (TransportIo.h).
    static std::shared_ptr<TCPResolver> create();
    // The factory's resolver for `io` when a factory is installed (the default one when the
    // factory answers none), otherwise the default resolver.
    static std::shared_ptr<TCPResolver> create(boost::asio::io_context& io);
    static std::shared_ptr<TCPResolver> createDefault(boost::asio::io_context& io);
    // Replaces the process-wide factory (an empty one restores the default). Resolvers made
    // before keep working as they are. Callable from any thread.
    static void setFactory(factory_t factory);
};

// The I/O library's own TCP resolver.
class TCPResolverDefault : public TCPResolver {
public:
    explicit TCPResolverDefault(boost::asio::io_context& io) : mResolver(io) {}

    void async_resolve(const std::string& host, const std::string& service, handler_t handler) override;
    void cancel() override;

private:
    // The resolve can be started while a cancellation arrives from another thread.
    std::mutex mMutex;
    boost::asio::ip::tcp::resolver mResolver;
};

}  // namespace transport
}  // namespace network
