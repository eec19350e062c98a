#include "HttpTransport/CompletionScheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Core/LogMacros.h"
#include "Core/ThreadUtilities.h"

namespace network {
namespace transport {
namespace {

// As many threads as the HTTP library's pool has: continuations that wait for one another get
// no fewer than they had there.
constexpr size_t kMostThreads = 40;
constexpr std::chrono::seconds kIdleLife{30};

class lifo_scheduler final : public pplx::scheduler_interface {
public:
    void schedule(pplx::TaskProc_t proc, void* param) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            worker* next = m_idle.back();
            m_idle.pop_back();
            next->work = {proc, param};
            lock.unlock();
            next->wake.notify_one();
            return;
        }
        if (m_threads < kMostThreads) {
            ++m_threads;
            lock.unlock();
            try {
                std::thread([this, proc, param] { run({proc, param}); }).detach();
            } catch (...) {
                // No thread to be had now: the HTTP library's pool takes the work.
                lock.lock();
                --m_threads;
                lock.unlock();
                pplx::get_ambient_scheduler()->schedule(proc, param);
            }
            return;
        }
        m_waiting.emplace_back(proc, param);
    }

private:
    using work_t = std::pair<pplx::TaskProc_t, void*>;

    struct worker {
        std::condition_variable wake;
        work_t work{nullptr, nullptr};
    };

    void run(work_t first) {
        ThreadUtilities::setThreadName("transport-done");
        worker self;
        work_t work = first;
        for (;;) {
            try {
                work.first(work.second);
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("Exception escaped a continuation of a request: " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("Unknown exception escaped a continuation of a request");
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_waiting.empty()) {
                work = m_waiting.front();
                m_waiting.pop_front();
                continue;
            }
            self.work = {nullptr, nullptr};
            m_idle.push_back(&self);
            const bool given = self.wake.wait_for(lock, kIdleLife, [&self] { return self.work.first != nullptr; });
            if (!given) {
                // Still on the idle stack (work would have taken it off): leaves it and ends.
                for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                    if (*it == &self) {
                        m_idle.erase(it);
                        break;
                    }
                }
                --m_threads;
                return;
            }
            work = self.work;
        }
    }

    std::mutex m_mutex;
    // Idle threads, the last to go idle at the back.
    std::vector<worker*> m_idle;
    std::deque<work_t> m_waiting;
    size_t m_threads = 0;
};

}  // namespace

std::shared_ptr<pplx::scheduler_interface> completion_scheduler() {
    static std::shared_ptr<pplx::scheduler_interface>* const scheduler =
        new std::shared_ptr<pplx::scheduler_interface>(std::make_shared<lifo_scheduler>());
    return *scheduler;
}

}  // namespace transport
}  // namespace network
