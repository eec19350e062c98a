#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "Core/SourceLocation.h"

// What the framework knows about and does with threads: ids for log lines, names,
// a scope guard that names a worker after the work it runs, running a function on a
// given thread and stack traces. A class used as a namespace; every function may be
// called from any thread.
class ThreadUtilities {
public:
    using PosixThread = std::thread::native_handle_type;
    // (POSIX thread handle, system-wide thread id cut to 32 bits, kernel thread port).
    // On Linux there is no separate thread port: the third element is the thread id too.
    // Two triples name the same thread when all three elements are equal.
    using ThreadId = std::tuple<PosixThread, int, unsigned int>;

    // The calling thread's system-wide id (low 32 bits).
    static int gettid();
    // The id of another thread; 0 (and an Error line) when the thread is unknown to the
    // framework, that is when it never asked for its own id or name.
    static int getUnixThreadId(PosixThread thread);

    static ThreadId getThreadId();
    static PosixThread getPosixThreadId(const ThreadId& id);
    static int getUnixThreadId(const ThreadId& id);
    static unsigned int getMachThreadId(const ThreadId& id);
    static unsigned int getPrimaryThreadId();
    static unsigned int getPrimaryThreadId(const ThreadId& id);
    // The unix id in decimal / as "0x" and lower-case hexadecimal digits.
    static std::string getThreadIdString();
    static std::string getThreadIdString(const ThreadId& id);
    static std::string getThreadIdHexString();
    static std::string getThreadIdHexString(const ThreadId& id);

    // All threads of the own process in the kernel's order; empty for any other pid.
    static std::vector<ThreadId> getThreadIds();
    static std::vector<ThreadId> getThreadIds(int pid);

    // Names the calling thread; names of 64 characters or more are cut to 63. The
    // kernel keeps only the first 15 bytes, the full name is kept by the framework.
    static void setThreadName(const std::string& name);
    // The name last given through setThreadName, else the kernel's name.
    static std::string getThreadName();
    // Empty when the thread is not found.
    static std::string getThreadName(const ThreadId& id);

    // Prepares the signal used to take stack traces of other threads.
    static void initializeExecuteOnThread();
    static void initializeExecuteOnThreadOnce();
    // Sends `signalNumber` to the thread; 0 or the error number.
    static int signal(const ThreadId& id, int signalNumber);

    // Runs `function` at once when `id` is the calling thread (an empty function throws
    // std::bad_function_call). Arbitrary code can not run safely inside a signal handler
    // on another thread, so for any other thread the function is not run and an Error
    // line says so; take stack traces with getStackTrace instead.
    static void executeOnThread(const ThreadId& id, const std::function<void()>& function);

    // The symbolised stack of the given thread, innermost frame first, one frame a line
    // (each followed by "\n"); empty when no frame was taken. Blocks for at most
    // 100 ms for the thread to react plus 4 s for the capture.
    static std::string getStackTrace(const ThreadId& id);
    // The framework handle that callers pass is not needed on this platform.
    template <typename FrameworkHandle>
    static std::string getStackTrace(const FrameworkHandle&, const ThreadId& id) {
        return getStackTrace(id);
    }
    // Always empty: no thread is walked on this platform.
    template <typename FrameworkHandle>
    static std::vector<std::string> getAllThreadStackTrace(const FrameworkHandle&) {
        return {};
    }

    // Observer of the outermost notifying thread-name scope of each thread. Both calls
    // run on the thread whose scope began or ended, outside any lock of the framework.
    class IScopedThreadCallback {
    public:
        virtual ~IScopedThreadCallback() = default;
        virtual void onStarted() = 0;
        virtual void onEnded() = 0;
    };

    // The registered observers. Registration works only while initialised; observers are
    // held weakly, so one that is gone is skipped. Firing calls a copy of the list outside
    // the lock, so an observer may register or unregister others.
    class ScopedThreadNotifications {
    public:
        virtual ~ScopedThreadNotifications() = default;
        void registerCallback(const std::shared_ptr<IScopedThreadCallback>& callback);
        void unRegisterCallback(const std::shared_ptr<IScopedThreadCallback>& callback);
        void init();
        void deinit();
        bool isInitialized() const { return mInitialized.load(); }
        void fireOnStarted();
        void fireOnEnded();

    private:
        std::vector<std::weak_ptr<IScopedThreadCallback>> mCallbacks;
        std::mutex mMutex;
        std::atomic<bool> mInitialized{false};
    };

    // Names the calling thread for the life of the scope and puts the earlier name back
    // at its end. The kernel's name (what /proc shows) follows only on a thread without a
    // name of its own: a named thread keeps its own there. The location forms also carry the location's external-input hint onto
    // the thread and restore the earlier hint at the end; the other forms leave the
    // thread without a hint at their end. Never throws.
    class ScopedThreadName {
    public:
        ScopedThreadName(const std::string& name, bool notify);
        // file name ":" line ":" function
        explicit ScopedThreadName(const corlith::source::location& location);
        // prefix ":" file name ":" line ":" function (no prefix part when it is empty)
        ScopedThreadName(const std::string& prefix, const corlith::source::location& location);
        // file name ":" line ":" "<" type name ">" function
        ScopedThreadName(const std::type_info& type, const corlith::source::location& location);
        ~ScopedThreadName();

        ScopedThreadName(const ScopedThreadName&) = delete;
        ScopedThreadName& operator=(const ScopedThreadName&) = delete;

        // The text after the last "/" or "\", the whole text when it has neither.
        static std::string filenameFromPath(const std::string& path);

        static void registerCallback(const std::shared_ptr<IScopedThreadCallback>& callback);
        static void unRegisterCallback(const std::shared_ptr<IScopedThreadCallback>& callback);
        static void initNotifier();
        static void deinitNotifier();
        // The one process-wide instance; never destroyed, as worker threads may use it
        // while the process exits.
        static ScopedThreadNotifications& notifier();

    private:
        void init(const std::string& name);
        void takeHint(const corlith::source::location& location);

        std::string mPreviousName;
        std::shared_ptr<const corlith::external_input::hint> mPreviousHint;
        bool mNotify = false;
        // Whether this scope renamed the thread; a scope that did not leaves the name alone
        // at its end too.
        bool mRenamed = false;
    };

    // The outermost notifying scope open on the calling thread, null when there is none.
    static thread_local const ScopedThreadName* thread_notifier_id;
};
