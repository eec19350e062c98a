/*
 * Picks a resolver: the installed factory's if it yields one, otherwise a default wrapping the I/O
 * library's. One mutex guards the factory slot; each default resolver has its own.
 */
#include "HttpTransport/TCPResolver.h"

#include "HttpTransport/TransportIo.h"

namespace network {
namespace transport {
namespace {

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

TCPResolver::factory_t& installedFactory() {
    static TCPResolver::factory_t factory;
    return factory;
}

}  // namespace

std::shared_ptr<TCPResolver> TCPResolver::create() { return create(transport_io()); }

std::shared_ptr<TCPResolver> TCPResolver::create(boost::asio::io_context& io) {
    factory_t factory;
    {
        // Only the copy is made under the lock; the factory runs after its release, so it may
        // itself call setFactory without deadlocking.
        std::lock_guard<std::mutex> lock(factoryMutex());
        factory = installedFactory();
    }
    if (factory) {
        std::shared_ptr<TCPResolver> made = factory(io);
        if (made) return made;
    }
    return createDefault(io);
}

std::shared_ptr<TCPResolver> TCPResolver::createDefault(boost::asio::io_context& io) {
    return std::make_shared<TCPResolverDefault>(io);
}

void TCPResolver::setFactory(factory_t factory) {
    // Declared before the lock and so destroyed after the unlock: destructors of what the old
    // factory captured run without this mutex held.
    factory_t previous;
    std::lock_guard<std::mutex> lock(factoryMutex());
    previous.swap(installedFactory());
    installedFactory() = std::move(factory);
}

void TCPResolverDefault::async_resolve(const std::string& host, const std::string& service, handler_t handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The library never completes inside this call, so the handler does not run under this lock
    // and may start or cancel another resolution.
    mResolver.async_resolve(
        host, service, boost::asio::ip::tcp::resolver::address_configured,
        [handler = std::move(handler)](const boost::system::error_code& error,
                                       const boost::asio::ip::tcp::resolver::results_type& results) {
            handler(error, error ? EndpointList() : EndpointList::from(results));
        });
}

void TCPResolverDefault::cancel() {
    std::lock_guard<std::mutex> lock(mMutex);
    mResolver.cancel();
}

}  // namespace transport
}  // namespace network
