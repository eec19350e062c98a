#include "HttpTransport/CompletionScheduler.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "Core/LogMacros.h"
#include "platform/system/JoinedThread.h"
#include "platform/system/WakeSignal.h"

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
        if (m_stopping) {
            // The process is ending and its threads are being joined: the HTTP library's pool
            // takes what is still scheduled.
            lock.unlock();
            pplx::get_ambient_scheduler()->schedule(proc, param);
            return;
        }
        if (!m_idle.empty()) {
            worker* next = m_idle.back();
            m_idle.pop_back();
            next->work = {proc, param};
            // Under the lock: once it is let go, the thread may take the work on its own (its
            // wait ended just then), go idle again and end, taking its signal with it.
            next->wake.signal();
            return;
        }
        if (m_workers.size() < kMostThreads) {
            m_workers.emplace_back();
            worker* made = &m_workers.back();
            try {
                // Started under the lock, so the thread is held before it can end and look for it.
                made->thread = platform::JoinedThread("transport-done", [this, made, proc, param] {
                    run(*made, {proc, param});
                });
            } catch (...) {
                // No thread to be had now: the HTTP library's pool takes the work.
                m_workers.pop_back();
                lock.unlock();
                pplx::get_ambient_scheduler()->schedule(proc, param);
            }
            return;
        }
        m_waiting.emplace_back(proc, param);
    }

    // At exit: idle threads end and are joined here; a busy one ends after its work and goes to
    // the late joiner.
    void stop() {
        std::vector<platform::JoinedThread> idle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (worker* each : m_idle) {
                idle.push_back(std::move(each->thread));
                each->wake.signal();
            }
            m_idle.clear();
        }
        idle.clear();
    }

private:
    using work_t = std::pair<pplx::TaskProc_t, void*>;

    struct worker {
        // Not a condition variable under m_mutex: that costs a third system call on every
        // hand-over (WakeSignal.h), and a run of requests hands over once an answer.
        platform::WakeSignal wake;
        work_t work{nullptr, nullptr};
        platform::JoinedThread thread;
    };

    void run(worker& self, work_t first) {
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
            bool given = false;
            if (!m_stopping) {
                self.work = {nullptr, nullptr};
                m_idle.push_back(&self);
                const auto idleEnd = std::chrono::steady_clock::now() + kIdleLife;
                for (;;) {
                    lock.unlock();
                    const bool signalled = self.wake.waitFor(idleEnd - std::chrono::steady_clock::now());
                    lock.lock();
                    if (self.work.first != nullptr || m_stopping) break;
                    // A signal left over from a hand-over that came as the last wait ended
                    // (that work was taken then) wakes to nothing: wait on.
                    if (!signalled && std::chrono::steady_clock::now() >= idleEnd) break;
                }
                given = self.work.first != nullptr;
            }
            if (!given) {
                // Still on the idle stack unless stop() took it off: leaves it and ends. Its own
                // thread, unless stop() holds it to join, goes to the late joiner as it ends here.
                for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                    if (*it == &self) {
                        m_idle.erase(it);
                        break;
                    }
                }
                platform::JoinedThread mine = std::move(self.thread);
                for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
                    if (&*it == &self) {
                        m_workers.erase(it);
                        break;
                    }
                }
                lock.unlock();
                return;
            }
            work = self.work;
        }
    }

    std::mutex m_mutex;
    // Every thread, by its worker; a list, so a worker stays where its thread found it.
    std::list<worker> m_workers;
    // Idle threads, the last to go idle at the back.
    std::vector<worker*> m_idle;
    std::deque<work_t> m_waiting;
    bool m_stopping = false;
};

}  // namespace

std::shared_ptr<pplx::scheduler_interface> completion_scheduler() {
    static std::shared_ptr<lifo_scheduler>* const scheduler = [] {
        auto* made = new std::shared_ptr<lifo_scheduler>(std::make_shared<lifo_scheduler>());
        std::atexit([] { (*scheduler)->stop(); });
        return made;
    }();
    return *scheduler;
}

}  // namespace transport
}  // namespace network
