#include "HttpTransport/CompletionScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

using clock_type = std::chrono::steady_clock;

// Threads made as soon as work finds none idle: as many as the HTTP library's pool has.
constexpr size_t kPromptThreads = 40;
// How long work may wait while no thread takes any before the pool counts its threads as held
// up and adds one. Callers' callbacks may wait, also for an answer that is itself waiting here:
// taking only the time into account, not a count, no number of waiting callbacks can starve
// the work they wait for. Short beside a request's time-out, long beside one piece of work,
// so a burst of answers that merely keeps every thread busy makes few threads more.
constexpr std::chrono::milliseconds kStallDelay{20};
constexpr std::chrono::seconds kIdleLife{30};
// How long the process's exit waits for threads still busy with a callback.
constexpr std::chrono::seconds kBusyAtExit{2};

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
            next->given.store(true, std::memory_order_release);
            // Under the lock: once it is let go, the thread may take the work on its own (its
            // wait ended just then), go idle again and end, taking its signal with it.
            next->wake.signal();
            return;
        }
        if (m_workers.size() < kPromptThreads) {
            try {
                start_worker({proc, param});
            } catch (...) {
                // No thread to be had now: the HTTP library's pool takes the work.
                lock.unlock();
                pplx::get_ambient_scheduler()->schedule(proc, param);
            }
            return;
        }
        m_waiting.push_back({{proc, param}, clock_type::now()});
        if (m_waiting.size() == 1) {
            if (!m_watcher.joinable()) start_watcher();
            m_watch.notify_one();
        }
    }

    // At exit: the watcher and the idle threads end and are joined here; a busy one ends after
    // its work (and what waits for a thread) and goes to the late joiner.
    void stop() {
        std::vector<platform::JoinedThread> idle;
        platform::JoinedThread watcher;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (worker* each : m_idle) {
                idle.push_back(std::move(each->thread));
                each->wake.signal();
            }
            m_idle.clear();
            watcher = std::move(m_watcher);
            m_watch.notify_one();
        }
        idle.clear();
        watcher.join();
        // A busy thread ends after its work. Waited for a moment, so that it is joined here
        // rather than handed to the late joiner after that has joined its last; one held up
        // longer (a callback that waits for good) is left to the late joiner.
        std::vector<platform::JoinedThread> ended;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_all_ended.wait_for(lock, kBusyAtExit, [this] { return m_workers.empty(); });
            ended = std::move(m_ended);
        }
    }

private:
    using work_t = std::pair<pplx::TaskProc_t, void*>;

    struct waiting_work {
        work_t work;
        clock_type::time_point since;
    };

    struct worker {
        // Not a condition variable under m_mutex: that costs a third system call on every
        // hand-over (WakeSignal.h), and a run of requests hands over once an answer.
        platform::WakeSignal wake;
        work_t work{nullptr, nullptr};
        // Set with `work` by whoever hands it over, so the woken thread can take it without the
        // lock, which the hander still holds as it signals: taking the lock there put the woken
        // thread straight back to sleep on it, a futex wait, a wake and a switch more an answer.
        std::atomic<bool> given{false};
        platform::JoinedThread thread;
    };

    // Under the lock. Throws std::system_error, with nothing changed, when no thread can be had.
    void start_worker(work_t first) {
        m_workers.emplace_back();
        worker* made = &m_workers.back();
        try {
            // Started under the lock, so the thread is held before it can end and look for it.
            made->thread = platform::JoinedThread("transport-done", [this, made, first] { run(*made, first); });
        } catch (...) {
            m_workers.pop_back();
            throw;
        }
    }

    // Under the lock. Without a watcher, work waits for a thread to come free, as it did with
    // a fixed number of threads.
    void start_watcher() {
        try {
            m_watcher = platform::JoinedThread("transport-watch", [this] { watch(); });
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("No thread to watch the completion threads: " << e.what());
        }
    }

    // Adds a thread, one at a time, whenever work has waited kStallDelay and none was taken
    // meanwhile: every thread is then busy with something that does not end soon, perhaps
    // waiting for this very work.
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_waiting.empty()) {
                m_watch.wait(lock);
                continue;
            }
            const clock_type::time_point stalled = std::max(m_last_taken, m_waiting.front().since) + kStallDelay;
            const clock_type::time_point now = clock_type::now();
            if (now < stalled) {
                m_watch.wait_until(lock, stalled);
                continue;
            }
            // Counted as taken also when no thread could be had: the next try comes a delay later.
            m_last_taken = now;
            try {
                start_worker(m_waiting.front().work);
                m_waiting.pop_front();
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("No thread to add to the held-up completion threads: " << e.what());
            }
        }
    }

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
                work = m_waiting.front().work;
                m_waiting.pop_front();
                m_last_taken = clock_type::now();
                continue;
            }
            bool given = false;
            if (!m_stopping) {
                self.work = {nullptr, nullptr};
                self.given.store(false, std::memory_order_relaxed);
                m_idle.push_back(&self);
                const auto idleEnd = clock_type::now() + kIdleLife;
                for (;;) {
                    lock.unlock();
                    const bool signalled = self.wake.waitFor(idleEnd - clock_type::now());
                    // Off the idle stack already, so nobody else hands it work or ends it.
                    if (self.given.load(std::memory_order_acquire)) break;
                    lock.lock();
                    if (self.work.first != nullptr || m_stopping) break;
                    // A signal left over from a hand-over that came as the last wait ended
                    // (that work was taken then) wakes to nothing: wait on.
                    if (!signalled && clock_type::now() >= idleEnd) break;
                }
                given = self.given.load(std::memory_order_acquire) || self.work.first != nullptr;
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
                if (m_stopping) {
                    // stop() joins it once it has ended.
                    m_ended.push_back(std::move(mine));
                    m_all_ended.notify_all();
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
    // Idle threads, the last to go idle at the back. Work waits only while there is none.
    std::vector<worker*> m_idle;
    std::deque<waiting_work> m_waiting;
    // When a thread last took waiting work.
    clock_type::time_point m_last_taken;
    std::condition_variable m_watch;
    platform::JoinedThread m_watcher;
    // At exit: the threads that ended since stop(), and the signal that one did.
    std::vector<platform::JoinedThread> m_ended;
    std::condition_variable m_all_ended;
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
