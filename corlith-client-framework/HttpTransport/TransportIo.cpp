#include "HttpTransport/TransportIo.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Core/LogMacros.h"
#include "HttpTransport/CompletionLanes.h"
#include "platform/system/JoinedThread.h"

namespace network {
namespace transport {
namespace {

class context_scheduler final : public pplx::scheduler_interface {
public:
    explicit context_scheduler(boost::asio::io_context& io) : m_io(io) {}
    void schedule(pplx::TaskProc_t proc, void* param) override {
        boost::asio::post(m_io, [proc, param] { proc(param); });
    }

private:
    boost::asio::io_context& m_io;
};

// One context and the thread that runs it.
class io_thread {
public:
    io_thread()
        : m_io(1), m_work(boost::asio::make_work_guard(m_io)), m_scheduler(std::make_shared<context_scheduler>(m_io)) {
        // The descriptors the context keeps for its life (its reactor's) open now rather than
        // with the first client that takes it, so the process's count of open descriptors
        // settles once the transport is first used.
        boost::asio::steady_timer opening(m_io);
        m_thread = platform::JoinedThread("transport-io", [this] {
            mark_io_thread();
            run();
        });
    }

    boost::asio::io_context& io() { return m_io; }
    const std::shared_ptr<pplx::scheduler_interface>& scheduler() const { return m_scheduler; }

    void stop() {
        m_work.reset();
        m_io.stop();
        // exit() called from a handler of ours hands this thread to the late joiner.
        m_thread.join();
    }

private:
    void run() {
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
    const std::shared_ptr<pplx::scheduler_interface> m_scheduler;
    platform::JoinedThread m_thread;
};

std::vector<std::unique_ptr<io_thread>>* g_threads = nullptr;

void stop_threads() {
    for (auto& thread : *g_threads) thread->stop();
}

std::vector<std::unique_ptr<io_thread>>& threads() {
    static std::vector<std::unique_ptr<io_thread>>* const made = [] {
        // A static made by a first use on one of the threads is destroyed at exit before the
        // threads are stopped, while they may still use it. The table behind the conversion
        // of Boost error codes to standard ones (every failure of an exchange takes it) is
        // made here first, so it outlives them.
        (void)std::error_code(boost::system::error_code(boost::asio::error::eof));
        g_threads = new std::vector<std::unique_ptr<io_thread>>();
        for (int i = 0; i < kTransportIoThreads; ++i) g_threads->push_back(std::make_unique<io_thread>());
        platform::atExit(stop_threads);
        return g_threads;
    }();
    return *made;
}

}  // namespace

boost::asio::io_context& transport_io() { return threads().front()->io(); }

boost::asio::io_context& next_transport_io() {
    static std::atomic<unsigned> next{0};
    return threads()[next++ % kTransportIoThreads]->io();
}

std::shared_ptr<pplx::scheduler_interface> io_scheduler(boost::asio::io_context& io) {
    for (const auto& thread : threads()) {
        if (&thread->io() == &io) return thread->scheduler();
    }
    // A context of the caller's own.
    return std::make_shared<context_scheduler>(io);
}

}  // namespace transport
}  // namespace network
