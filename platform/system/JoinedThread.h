#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

// The one way the framework and the installer start a thread of their own. Every thread
// carries a name (the kernel keeps its first 15 bytes, seen in /proc/self/task/*/comm) and
// is joined by its owner: by join(), by a thread assigned over it, or when the object is
// destroyed. None is ever detached, so when the process ends no thread of ours is still
// running code whose objects are being destroyed.
//
// A thread cannot wait for itself, and its owner may well go on the thread itself (the
// last reference to what holds the object is released there). join() called on the thread
// itself therefore hands it to the process's late joiner, which joins it once its work has
// returned: its own thread ("thread-reaper", made at the first hand-over) joins it within
// moments of its end, and when the process exits a thread still busy is waited for, up to
// kExitWaitBound (below).
//
// The object is used by one thread at a time, like std::thread: an owner that asks which
// thread it runs on from elsewhere keeps id() aside when it starts the thread.
class JoinedThread {
public:
    JoinedThread() noexcept = default;
    // Starts `work` on a new thread named `name`. An exception escaping `work` ends the
    // process, as with std::thread. Throws std::system_error, as std::thread does, when no
    // thread can be had.
    JoinedThread(const std::string& name, std::function<void()> work);
    JoinedThread(JoinedThread&& other) noexcept;
    // Joins the thread held before (see join()), then takes over `other`'s.
    JoinedThread& operator=(JoinedThread&& other) noexcept;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread();

    // Whether a thread is held (started and neither joined nor handed over).
    bool joinable() const noexcept { return mThread.joinable(); }
    // Whether the calling thread is the one held.
    bool isCurrent() const noexcept;
    // The held thread's id, a default id when none is held.
    std::thread::id id() const noexcept { return mThread.get_id(); }
    std::thread::native_handle_type nativeHandle() { return mThread.native_handle(); }

    // Waits for the held thread to end; on that thread itself, hands it to the late joiner
    // instead. Nothing when none is held.
    void join() noexcept;

    // How many threads handed to the late joiner are not joined yet, the busy ones among them.
    static std::size_t awaitingJoin() noexcept;
    // How many threads started here are not joined yet: those running, and those handed to the
    // late joiner. Once the process's exit handlers have run, none is left but the thread that
    // called exit().
    static std::size_t unjoined() noexcept;

private:
    std::thread mThread;
    // Set by the thread once its work and the work's captures are gone.
    std::shared_ptr<std::atomic<bool>> mFinished;
};

// How long the process's exit waits for threads of ours still busy, all the exit handlers that
// wait for them together: a caller's callback or task that never returns must not keep the
// process from ending. Long beside the work a thread finishes on its way out (a piece of a
// transfer, a log line), short enough for a user who closed the program.
constexpr std::chrono::seconds kExitWaitBound{5};

// The moment the exit handlers stop waiting for busy threads: kExitWaitBound after the first
// call, which an exit handler makes as it starts to wait.
std::chrono::steady_clock::time_point exitWaitDeadline() noexcept;

// For an exit handler that met exitWaitDeadline() with `busy` threads of `owner` (a pool's name)
// still running their work: ends the process at once, with the status exit() was given, after
// saying so on standard error and writing out the standard streams as exit() would. Nothing more
// runs: neither the exit handlers left nor the static destructors, whose objects those threads
// may still be using.
[[noreturn]] void endExitLeavingBusyThreads(const char* owner, std::size_t busy) noexcept;

// Registers an exit handler of the framework's or the installer's (scripts/check-layering.py
// refuses std::atexit elsewhere in their code). Every one of them runs before the late joiner
// joins its last at exit, so each thread a handler joins, stops or lets hand itself over is
// joined before the process ends (unless one is still busy at exitWaitDeadline()): a handler
// registered with std::atexit before the late joiner was made (one made before main, say) would
// run after that last join, and a thread handed over then would stay unjoined. Handlers run in
// the reverse order of their registration.
void atExit(void (*handler)());

}  // namespace platform
