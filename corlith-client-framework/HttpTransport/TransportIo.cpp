#include "HttpTransport/TransportIo.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "Core/LogMacros.h"
#include "Core/ThreadUtilities.h"

namespace network {
namespace transport {
namespace {

class io_threads {
public:
    io_threads() : m_io(kTransportIoThreads), m_work(boost::asio::make_work_guard(m_io)) {
        m_threads.reserve(kTransportIoThreads);
        for (int i = 0; i < kTransportIoThreads; ++i) m_threads.emplace_back([this] { run(); });
    }

    boost::asio::io_context& io() { return m_io; }

    void stop() {
        m_work.reset();
        m_io.stop();
        for (std::thread& thread : m_threads) {
            if (!thread.joinable()) continue;
            // exit() called from a handler of ours: that thread cannot wait for itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    void run() {
        ThreadUtilities::setThreadName("transport-io");
        for (;;) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("Exception escaped a transport I/O handler: " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("Unknown exception escaped a transport I/O handler");
            }
        }
    }

    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};

io_threads* g_threads = nullptr;

void stop_threads() { g_threads->stop(); }

io_threads& threads() {
    static io_threads* const made = [] {
        g_threads = new io_threads();
        std::atexit(stop_threads);
        return g_threads;
    }();
    return *made;
}

}  // namespace

boost::asio::io_context& transport_io() { return threads().io(); }

}  // namespace transport
}  // namespace network
