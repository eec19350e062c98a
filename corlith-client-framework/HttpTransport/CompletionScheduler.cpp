#include "HttpTransport/CompletionScheduler.h"
#include "HttpTransport/CompletionLanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pplx/threadpool.h>

#include "Core/LogMacros.h"
#include "platform/system/JoinedThread.h"
#include "platform/system/WakeSignal.h"

namespace network {
namespace transport {
namespace {

using clock_type = std::chrono::steady_clock;

// Threads made as soon as work finds none idle: as many as the HTTP library's pool had.
constexpr size_t kPromptThreads = 40;
// How long work may wait while no thread takes any before the pool counts its threads as held
// up and adds one. Callers' callbacks may wait, also for an answer that is itself waiting here:
// taking only the time into account, not a count, no number of waiting callbacks can starve
// the work they wait for. Short beside a request's time-out, long beside one piece of work,
// so a burst of answers that merely keeps every thread busy makes few threads more.
constexpr std::chrono::milliseconds kStallDelay{20};
// The same for the work served first: the manager's own clock and its handling of answers,
// failures and time-outs, which call no caller code (that goes to the ordinary lane) and waits
// for nothing. Short beside any time-out or retry delay, so that callers' held callbacks delay
// none of it by more than a moment each; a burst of it while every thread is held adds a thread
// a piece, which then stays to take the held-up ordinary work.
constexpr std::chrono::milliseconds kFirstStallDelay{2};
constexpr std::chrono::seconds kIdleLife{30};
// kIdleLife unless a test set another (set_idle_life).
std::atomic<clock_type::rep> g_idle_life{std::chrono::duration_cast<clock_type::duration>(kIdleLife).count()};

// The lane of the piece the calling thread runs (current_lane()).
thread_local lane t_lane = lane::other;

// Where a pool's work goes when the pool has no thread for it: while the process's exit
// joins its threads, or when the system gives no thread.
using fallback_t = void (*)(pplx::TaskProc_t, void*);

class lifo_scheduler final : public pplx::scheduler_interface {
public:
    // `marks_lanes`: its threads say which lane their piece came by (current_lane()).
    lifo_scheduler(const char* thread_name, const char* watcher_name, fallback_t fallback, bool marks_lanes)
        : m_thread_name(thread_name), m_watcher_name(watcher_name), m_fallback(fallback), m_marks_lanes(marks_lanes) {}

    void schedule(pplx::TaskProc_t proc, void* param) override {
        // Handed on by a step served first (a caller's callback once its request's answer was
        // handled, a transfer's first piece): the same warm thread runs it next, without a
        // hand-over, once that step has returned, unless other work waits first (run()).
        if (t_running_pool == this && t_lane == lane::first) {
            if (t_worker->follow_up.proc == nullptr) {
                t_worker->follow_up = {proc, param, false};
                return;
            }
            // Handed on by the same step after its follow-up: when it waits, it waits ahead of the
            // ordinary work as the follow-up would.
            schedule_in(m_waiting, {proc, param, false}, true);
            return;
        }
        schedule_in(m_waiting, {proc, param, false});
    }

    // Served before what schedule() left waiting, and stalled after kFirstStallDelay.
    void schedule_first(pplx::TaskProc_t proc, void* param) { schedule_in(m_waiting_first, {proc, param, true}); }

    // For tests (pause_ordinary_growth): while paused, no thread is added for the ordinary lane.
    void pause_ordinary_growth(bool paused) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ordinary_paused = paused;
        m_watch.notify_one();
    }

    // At exit: the watcher and the idle threads end and are joined here, and a busy one once its
    // work (and what waits for a thread) is done, so none of ours ends unjoined while the process
    // ends. Only the calling thread, when exit() was called from a piece of work, is not waited for.
    // A caller's callback or task may never return: one still busy at the exit's deadline ends
    // the process where it stands (platform::endExitLeavingBusyThreads).
    void stop() {
        const auto deadline = platform::exitWaitDeadline();
        std::vector<platform::JoinedThread> idle;
        platform::JoinedThread watcher;
        size_t calling = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (worker* each : m_idle) {
                idle.push_back(std::move(each->thread));
                each->wake.signal();
            }
            m_idle.clear();
            for (const worker& each : m_workers) {
                if (each.thread.isCurrent()) calling = 1;
            }
            watcher = std::move(m_watcher);
            m_watch.notify_one();
        }
        idle.clear();
        watcher.join();
        std::vector<platform::JoinedThread> ended;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_all_ended.wait_until(lock, deadline, [this, calling] { return m_workers.size() == calling; })) {
                const size_t busy = m_workers.size() - calling;
                lock.unlock();
                platform::endExitLeavingBusyThreads(m_thread_name, busy);
            }
            ended = std::move(m_ended);
        }
    }

private:
    struct work_t {
        pplx::TaskProc_t proc = nullptr;
        void* param = nullptr;
        // Came by the lane served first.
        bool first = false;
    };

    struct waiting_work {
        work_t work;
        clock_type::time_point since;
    };

    struct worker {
        // Not a condition variable under m_mutex: that costs a third system call on every
        // hand-over (WakeSignal.h), and a run of requests hands over once an answer.
        platform::WakeSignal wake;
        work_t work;
        // Set with `work` by whoever hands it over, so the woken thread can take it without the
        // lock: taking it there put the woken thread straight back to sleep on it whenever another
        // thread held it, a futex wait, a wake and a switch more an answer.
        std::atomic<bool> given{false};
        // Handers that took the thread off the idle stack and have still to signal it.
        std::atomic<int> signalling{0};
        platform::JoinedThread thread;
        // What the piece served first that runs here handed to the ordinary lane; only this
        // thread touches it.
        work_t follow_up;
    };

    // The pool and the worker the calling thread is, if any.
    static thread_local lifo_scheduler* t_running_pool;
    static thread_local worker* t_worker;

    // Work of `waiting`'s lane (m_waiting or m_waiting_first) goes to the thread that went idle last, else
    // to a new one while there are fewer than kPromptThreads, else waits in its lane.
    // `ahead`: work of the ordinary lane that waits ahead of the rest of it, behind what waits
    // so already (run()).
    void schedule_in(std::deque<waiting_work>& waiting, work_t work, bool ahead = false) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            m_fallback(work.proc, work.param);
            return;
        }
        if (!m_idle.empty()) {
            worker* next = m_idle.back();
            m_idle.pop_back();
            next->work = work;
            next->given.store(true, std::memory_order_release);
            // Signalled after the lock is let go: a signal is a system call, and other threads
            // handing over or looking for work would wait for it, each a sleep and a wake more.
            // The thread may meanwhile take the work on its own (its wait ended just then), and
            // a late signal then wakes it to nothing; it does not end while this count is up.
            next->signalling.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            next->wake.signal();
            next->signalling.fetch_sub(1, std::memory_order_release);
            return;
        }
        if (m_workers.size() < kPromptThreads && !(m_ordinary_paused && &waiting == &m_waiting)) {
            try {
                start_worker(work);
            } catch (...) {
                lock.unlock();
                m_fallback(work.proc, work.param);
            }
            return;
        }
        if (ahead) {
            wait_ahead(work);
        } else {
            waiting.push_back({work, clock_type::now()});
        }
        if (waiting.size() == 1) {
            if (!m_watcher.joinable()) start_watcher();
            m_watch.notify_one();
        }
    }

    // Under the lock: `work` waits in the ordinary lane ahead of the work that waits there, behind
    // what waits so already; as long as the oldest there, for the watcher's count.
    void wait_ahead(work_t work) {
        const clock_type::time_point since = m_waiting.empty() ? clock_type::now() : m_waiting.front().since;
        m_waiting.insert(m_waiting.begin() + static_cast<std::ptrdiff_t>(m_follow_ups_ahead), {work, since});
        ++m_follow_ups_ahead;
    }

    // Under the lock: the front of m_waiting is taken.
    void pop_waiting() {
        m_waiting.pop_front();
        if (m_follow_ups_ahead > 0) --m_follow_ups_ahead;
    }

    // Under the lock. Throws std::system_error, with nothing changed, when no thread can be had.
    void start_worker(work_t first) {
        m_workers.emplace_back();
        worker* made = &m_workers.back();
        try {
            // Started under the lock, so the thread is held before it can end and look for it.
            made->thread = platform::JoinedThread(m_thread_name, [this, made, first] { run(*made, first); });
        } catch (...) {
            m_workers.pop_back();
            throw;
        }
    }

    // Under the lock. Without a watcher, work waits for a thread to come free, as it did with
    // a fixed number of threads.
    void start_watcher() {
        try {
            m_watcher = platform::JoinedThread(m_watcher_name, [this] { watch(); });
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("No thread to watch the " << m_thread_name << " threads: " << e.what());
        }
    }

    // Adds a thread, one at a time, whenever work has waited kStallDelay (work served first,
    // kFirstStallDelay) and none of its lane was taken meanwhile: every thread is then busy with
    // something that does not end soon, perhaps waiting for this very work.
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_waiting_first.empty() && m_waiting.empty()) {
                m_watch.wait(lock);
                continue;
            }
            const clock_type::time_point never = clock_type::time_point::max();
            const clock_type::time_point first_stalled =
                m_waiting_first.empty()
                    ? never
                    : std::max(m_last_taken_first, m_waiting_first.front().since) + kFirstStallDelay;
            const clock_type::time_point stalled = m_waiting.empty() || m_ordinary_paused
                                                       ? never
                                                       : std::max(m_last_taken, m_waiting.front().since) + kStallDelay;
            if (first_stalled == never && stalled == never) {
                m_watch.wait(lock);
                continue;
            }
            const clock_type::time_point now = clock_type::now();
            if (now < first_stalled && now < stalled) {
                m_watch.wait_until(lock, std::min(first_stalled, stalled));
                continue;
            }
            const bool first = now >= first_stalled;
            std::deque<waiting_work>& waiting = first ? m_waiting_first : m_waiting;
            // Counted as taken also when no thread could be had: the next try comes a delay later.
            (first ? m_last_taken_first : m_last_taken) = now;
            try {
                start_worker(waiting.front().work);
                if (first) {
                    waiting.pop_front();
                } else {
                    pop_waiting();
                }
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("No thread to add to the held-up " << m_thread_name << " threads: " << e.what());
            }
        }
    }

    void run(worker& self, work_t first) {
        t_running_pool = this;
        t_worker = &self;
        work_t work = first;
        for (;;) {
            if (m_marks_lanes) t_lane = work.first ? lane::first : lane::ordinary;
            try {
                work.proc(work.param);
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("Exception escaped a piece of work on " << m_thread_name << ": " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("Unknown exception escaped a piece of work on " << m_thread_name);
            }
            t_lane = lane::other;
            work_t follow_up = self.follow_up;
            self.follow_up = work_t();
            std::unique_lock<std::mutex> lock(m_mutex);
            if (follow_up.proc != nullptr) {
                if (m_waiting_first.empty()) {
                    // Ahead of ordinary work that waits: this thread was serving the lane served
                    // first, and the waiting work gets the threads the watcher adds as before.
                    work = follow_up;
                    continue;
                }
                // Work served first waits, so no thread is idle: the follow-up waits in its lane,
                // yet keeps the place it has when it runs next here, ahead of the ordinary work
                // that waits: a caller's final report handed on by the step that ended its request
                // does not wait behind held callbacks.
                wait_ahead(follow_up);
                if (m_waiting.size() == 1) {
                    if (!m_watcher.joinable()) start_watcher();
                    m_watch.notify_one();
                }
            }
            if (!m_waiting_first.empty()) {
                work = m_waiting_first.front().work;
                m_waiting_first.pop_front();
                m_last_taken_first = clock_type::now();
                continue;
            }
            if (!m_waiting.empty()) {
                work = m_waiting.front().work;
                pop_waiting();
                m_last_taken = clock_type::now();
                continue;
            }
            bool given = false;
            if (!m_stopping) {
                self.work = work_t();
                self.given.store(false, std::memory_order_relaxed);
                m_idle.push_back(&self);
                const auto idleEnd =
                    clock_type::now() + clock_type::duration(g_idle_life.load(std::memory_order_relaxed));
                for (;;) {
                    lock.unlock();
                    const bool signalled = self.wake.waitFor(idleEnd - clock_type::now());
                    // Off the idle stack already, so nobody else hands it work or ends it.
                    if (self.given.load(std::memory_order_acquire)) break;
                    lock.lock();
                    if (self.work.proc != nullptr || m_stopping) break;
                    // A signal left over from a hand-over that came as the last wait ended
                    // (that work was taken then) wakes to nothing: wait on.
                    if (!signalled && clock_type::now() >= idleEnd) break;
                }
                given = self.given.load(std::memory_order_acquire) || self.work.proc != nullptr;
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
                // Off the idle stack: no new hander finds it. One that took it off earlier (for
                // work it has since done) may still be about to signal it.
                while (self.signalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
                platform::JoinedThread mine = std::move(self.thread);
                for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
                    if (&*it == &self) {
                        m_workers.erase(it);
                        break;
                    }
                }
                if (m_stopping) {
                    // stop() joins it once every thread but its caller's has come here.
                    m_ended.push_back(std::move(mine));
                    m_all_ended.notify_all();
                }
                lock.unlock();
                return;
            }
            work = self.work;
        }
    }

    const char* const m_thread_name;
    const char* const m_watcher_name;
    const fallback_t m_fallback;
    const bool m_marks_lanes;
    std::mutex m_mutex;
    // Every thread, by its worker; a list, so a worker stays where its thread found it.
    std::list<worker> m_workers;
    // Idle threads, the last to go idle at the back. Work waits only while there is none.
    std::vector<worker*> m_idle;
    std::deque<waiting_work> m_waiting;
    // How many at the front of m_waiting are follow-ups that kept their place there (run()).
    size_t m_follow_ups_ahead = 0;
    // Work served first (schedule_first), taken before any of m_waiting.
    std::deque<waiting_work> m_waiting_first;
    // When a thread last took waiting work.
    clock_type::time_point m_last_taken;
    clock_type::time_point m_last_taken_first;
    std::condition_variable m_watch;
    platform::JoinedThread m_watcher;
    // At exit: the threads that ended since stop(), and the signal that one did.
    std::vector<platform::JoinedThread> m_ended;
    std::condition_variable m_all_ended;
    bool m_stopping = false;
    // pause_ordinary_growth(); read where a thread would be added, under m_mutex.
    bool m_ordinary_paused = false;
};

thread_local lifo_scheduler* lifo_scheduler::t_running_pool = nullptr;
thread_local lifo_scheduler::worker* lifo_scheduler::t_worker = nullptr;

// The HTTP library's own pool: its first use starts its threads, all at once.
void to_library_pool(pplx::TaskProc_t proc, void* param) {
    crossplat::threadpool::shared_instance().service().post([proc, param] { proc(param); });
}

// Work the task pool cannot take goes to the HTTP library's pool, work the completion pool
// cannot take to the task pool (which is the process's default scheduler when it could be
// installed, else the library's pool).
void to_default_scheduler(pplx::TaskProc_t proc, void* param) { pplx::get_ambient_scheduler()->schedule(proc, param); }

// Threads the HTTP library's own pool starts once the pool is first used, when our task pool
// is the process's default scheduler: the library's code that still schedules there directly
// is its own HTTP client stage, which the transport's stage in front of it never lets a request
// reach.
constexpr size_t kLibraryPoolThreads = 1;

struct task_pool_holder {
    std::shared_ptr<lifo_scheduler> pool =
        std::make_shared<lifo_scheduler>("task-pool", "task-pool-watch", &to_library_pool, false);
    bool installed = false;

    // Before main, before any task of the process has asked for the default scheduler (which
    // fixes it for good): tasks that name no scheduler, the library's own continuations
    // among them, run on the task pool. The library's pool started forty threads at the
    // first request or task, all on the first request's path, each joined at exit.
    task_pool_holder() {
        try {
            pplx::set_ambient_scheduler(pool);
            installed = true;
        } catch (...) {
            // Something asked for the default scheduler earlier: the library's pool stays it.
        }
        try {
            // Left as it is while it is the default scheduler still.
            if (installed) crossplat::threadpool::initialize_with_threads(kLibraryPoolThreads);
        } catch (...) {
            // Already started, with its forty threads.
        }
        // Registered after the library's pool was made (when it was): stopped, at exit, before
        // that pool goes, so what comes late still finds a thread there.
        platform::atExit([] { task_pool()->stop(); });
    }

    static lifo_scheduler* task_pool();
};

task_pool_holder& holder() {
    // Never destroyed: work may be scheduled late in the process's exit.
    static task_pool_holder* const made = new task_pool_holder();
    return *made;
}

lifo_scheduler* task_pool_holder::task_pool() { return holder().pool.get(); }

// Made when the program's statics are, before main.
[[maybe_unused]] const bool kTaskPoolInstalled = holder().installed;

}  // namespace

namespace {

// The completion pool's work that is served first.
class first_lane final : public pplx::scheduler_interface {
public:
    explicit first_lane(std::shared_ptr<lifo_scheduler> pool) : m_pool(std::move(pool)) {}
    void schedule(pplx::TaskProc_t proc, void* param) override { m_pool->schedule_first(proc, param); }

private:
    const std::shared_ptr<lifo_scheduler> m_pool;
};

struct completion_pool {
    std::shared_ptr<lifo_scheduler> pool =
        std::make_shared<lifo_scheduler>("transport-done", "transport-watch", &to_default_scheduler, true);
    std::shared_ptr<pplx::scheduler_interface> first = std::make_shared<first_lane>(pool);
};

const completion_pool& completion() {
    // Never destroyed: work may be scheduled late in the process's exit.
    static const completion_pool* const made = [] {
        auto* pool = new completion_pool();
        platform::atExit([] { completion().pool->stop(); });
        return pool;
    }();
    return *made;
}

}  // namespace

std::shared_ptr<pplx::scheduler_interface> completion_scheduler() { return completion().pool; }

std::shared_ptr<pplx::scheduler_interface> completion_scheduler_first() { return completion().first; }

std::shared_ptr<pplx::scheduler_interface> task_pool_scheduler() { return holder().pool; }

void set_idle_life(std::chrono::steady_clock::duration life) {
    g_idle_life.store(std::max(life, clock_type::duration::zero()).count(), std::memory_order_relaxed);
}

void pause_ordinary_growth(bool paused) { completion().pool->pause_ordinary_growth(paused); }

bool task_pool_is_default() { return holder().installed; }

void schedule_ordinary(pplx::TaskProc_t proc, void* param) { completion().pool->schedule(proc, param); }

lane current_lane() { return t_lane; }

void mark_io_thread() { t_lane = lane::io; }

}  // namespace transport
}  // namespace network
