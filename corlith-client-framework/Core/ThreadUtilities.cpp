/*
 * Looks up ids, names and stack traces of the process's threads, sends them signals, and renames a
 * thread for the length of a scope. The system work goes through platform::thread, whose error
 * codes are logged here rather than thrown. A ScopedThreadName saves the current name, sets its
 * own and puts the old one back in its destructor, so nested scopes must end in reverse order on
 * the thread that made them. The outermost notifying scope of a thread also tells registered
 * observers when it starts and ends. Observers are accepted and called only while the notifier is
 * initialized.
 */
#include "Core/ThreadUtilities.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>

#include "Base/StringUtils.h"
#include "Core/ExternalInputHint.h"
#include "Core/LogMacros.h"
#include "platform/system/Thread.h"

namespace {

// Both waits are handed to captureStackTrace by getStackTrace, this one first.
constexpr auto kStartWait = std::chrono::milliseconds(100);
constexpr auto kFinishWait = std::chrono::milliseconds(4000);

// Joins the category name and the number, so error 3 reads "system:3".
std::string errorText(int error) {
    std::ostringstream text;
    text << std::system_category().name() << ":" << error;
    return text.str();
}

// file name ":" line ":" function, put together in place: a completion thread names its scope
// with every answer it handles, and the name made through whole-path copies and concatenations
// cost more than renaming the thread.
std::string locationName(const corlith::source::location& location) {
    // Each slash or backslash moves the start forward, so the text after the last one remains; a
    // path without either is kept whole. The location's file and function must not be null here,
    // which callers check with hasFileAndFunction.
    const char* file = location.file;
    for (const char* at = location.file; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') file = at + 1;
    }
    // Sixteen characters hold any 32-bit number, which needs at most 11. to_chars writes no
    // terminating zero, so the length comes from the returned end pointer.
    char line[16];
    char* lineEnd = std::to_chars(line, line + sizeof line, location.line).ptr;
    const size_t fileLength = std::strlen(file);
    const size_t functionLength = std::strlen(location.function);
    std::string name;
    name.reserve(fileLength + functionLength + static_cast<size_t>(lineEnd - line) + 2);
    name.append(file, fileLength).append(1, ':').append(line, static_cast<size_t>(lineEnd - line)).append(1, ':');
    name.append(location.function, functionLength);
    return name;
}

// The name of the location a thread's last scope named, kept: a worker thread names the same
// few places again and again. A location's texts are literals, known by their addresses.
const std::string& keptLocationName(const corlith::source::location& location) {
    thread_local struct {
        const char* file = nullptr;
        const char* function = nullptr;
        decltype(location.line) line{};
        std::string name;
    } kept;
    // Pointers are compared, not texts. Equal texts at different addresses only cost a rebuild,
    // but a buffer reused for another text would wrongly match, so locations must point to
    // literals.
    if (kept.file != location.file || kept.function != location.function || kept.line != location.line) {
        // The name is made before the three keys are stored. If building it throws, the old keys
        // still go with the old name.
        kept.name = locationName(location);
        kept.file = location.file;
        kept.function = location.function;
        kept.line = location.line;
    }
    return kept.name;
}

// Must be true before locationName runs, since that reads both texts without a null check.
bool hasFileAndFunction(const corlith::source::location& location) {
    return location.file != nullptr && location.file[0] != '\0' && location.function != nullptr &&
           location.function[0] != '\0';
}

// A scope's name: what the framework's name queries answer while the scope lasts. A thread of
// ours keeps its own name in the kernel (platform/system/Thread.h), so a completion thread
// handling one answer after another makes no system call for it.
void setScopeName(const std::string& name) {
    if (const std::error_code error = platform::thread::setCurrentWorkName(name)) {
        CORLITH_LOG_DEBUG("failed to set thread name. error: " << error.value());
    }
}

// A scope's start may fail (naming the thread, an observer); the work it names runs anyway.
template <typename Start>
void startLoggingFailures(Start&& start) {
    try {
        start();
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown in constructor: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Exception thrown in constructor: unknown");
    }
}

}  // namespace

// The scope that notifies for this thread, or null when there is none. Scopes nested inside it
// find it set and stay silent, so a nest notifies once and not at each level.
thread_local const ThreadUtilities::ScopedThreadName* ThreadUtilities::thread_notifier_id = nullptr;

int ThreadUtilities::gettid() { return platform::thread::currentId(); }

// Returns 0 for a thread that can't be found, although the log text says -1. The lookup gives no
// error code, so ESRCH, "no such process", is supplied for the message.
int ThreadUtilities::getUnixThreadId(PosixThread thread) {
    const int id = platform::thread::idOf(thread);
    if (id == 0 && corlith::RootLoggerWrapper::shouldLog(corlith::RootLoggerLevel::Error)) {
        // Only threads that made themselves known to the framework can be looked up.
        CORLITH_LOG_ERROR("Failed to get the thread Id for pthread."
                          << " result: " << -1 << " error code: " << errorText(ESRCH)
                          << " error message: " << std::system_category().message(ESRCH));
    }
    return id;
}

// The second and third elements hold the same number, once signed and once unsigned. The Unix and
// Mach getters below therefore agree for ids made here.
ThreadUtilities::ThreadId ThreadUtilities::getThreadId() {
    const int id = gettid();
    return ThreadId(platform::thread::currentHandle(), id, static_cast<unsigned int>(id));
}

ThreadUtilities::PosixThread ThreadUtilities::getPosixThreadId(const ThreadId& id) { return std::get<0>(id); }
int ThreadUtilities::getUnixThreadId(const ThreadId& id) { return std::get<1>(id); }
unsigned int ThreadUtilities::getMachThreadId(const ThreadId& id) { return std::get<2>(id); }
unsigned int ThreadUtilities::getPrimaryThreadId() { return static_cast<unsigned int>(gettid()); }
unsigned int ThreadUtilities::getPrimaryThreadId(const ThreadId& id) { return std::get<2>(id); }
std::string ThreadUtilities::getThreadIdString() { return std::to_string(gettid()); }
std::string ThreadUtilities::getThreadIdString(const ThreadId& id) { return std::to_string(std::get<1>(id)); }
std::string ThreadUtilities::getThreadIdHexString() { return StringUtils::toHexString(gettid()); }
std::string ThreadUtilities::getThreadIdHexString(const ThreadId& id) {
    return StringUtils::toHexString(std::get<1>(id));
}

std::vector<ThreadUtilities::ThreadId> ThreadUtilities::getThreadIds() {
    return getThreadIds(platform::thread::processId());
}

// Only the calling process can be listed; any other pid gives an empty result without a log line.
// The list is a snapshot, and a thread in it may end before the caller uses its id.
std::vector<ThreadUtilities::ThreadId> ThreadUtilities::getThreadIds(int pid) {
    std::vector<ThreadId> result;
    if (pid != platform::thread::processId()) return result;
    std::vector<int> ids;
    if (const std::error_code error = platform::thread::listIds(ids)) {
        CORLITH_LOG_ERROR("Failed to list the threads of the process."
                          << " pid: " << pid << " error code: " << errorText(error.value())
                          << " error message: " << error.message());
        return result;
    }
    result.reserve(ids.size());
    for (int id : ids) {
        result.emplace_back(platform::thread::handleOf(id), id, static_cast<unsigned int>(id));
    }
    return result;
}

// Sets the thread's own name, where setScopeName sets the work name. A failure shows only in the
// debug log.
void ThreadUtilities::setThreadName(const std::string& name) {
    if (const std::error_code error = platform::thread::setCurrentName(name)) {
        CORLITH_LOG_DEBUG("failed to set thread name. error: " << error.value());
    }
}

std::string ThreadUtilities::getThreadName() { return platform::thread::currentName(); }

// A failed lookup gives an empty string, so the caller can't tell it from a thread without a name.
std::string ThreadUtilities::getThreadName(const ThreadId& id) {
    std::string name;
    if (const std::error_code error = platform::thread::nameOf(std::get<1>(id), name)) {
        CORLITH_LOG_DEBUG("failed to get thread name. error: " << error.value());
        return std::string();
    }
    return name;
}

void ThreadUtilities::initializeExecuteOnThread() {
    if (const std::error_code error = platform::thread::installStackTraceHandler()) {
        // -1: what sigaction itself answered.
        CORLITH_LOG_ERROR("sigaction failed with error: " << -1 << " code: " << errorText(error.value())
                                                          << " message: " << error.message());
    }
}

// Callers arriving together wait until the first has finished. A failed install is logged and not
// thrown, so the flag counts as used and this path doesn't try again.
void ThreadUtilities::initializeExecuteOnThreadOnce() {
    static std::once_flag once;
    std::call_once(once, [] { initializeExecuteOnThread(); });
}

// Returns 0 on success and otherwise the error number, which is also logged at trace level.
int ThreadUtilities::signal(const ThreadId& id, int signalNumber) {
    const std::error_code error = platform::thread::sendSignal(std::get<1>(id), signalNumber);
    if (error) {
        CORLITH_LOG_TRACE("signaling thread: " << std::get<1>(id) << " failed with error: " << error.value()
                                               << " code: " << errorText(error.value())
                                               << " message: " << error.message());
    }
    return error.value();
}

// Runs the function directly when id is the calling thread, and its exceptions then reach the
// caller. For another thread the function is dropped with an error in the log, and the caller gets
// no other sign of it.
void ThreadUtilities::executeOnThread(const ThreadId& id, const std::function<void()>& function) {
    if (id == getThreadId()) {
        function();
        return;
    }
    CORLITH_LOG_ERROR("executeOnThread: cannot run a function on thread "
                      << std::get<1>(id) << " from thread " << gettid() << "; only the calling thread can");
}

std::string ThreadUtilities::getStackTrace(const ThreadId& id) {
    // The handler has to be in place before the capture, which signals the target thread.
    initializeExecuteOnThreadOnce();
    const platform::thread::CaptureResult capture =
        platform::thread::captureStackTrace(std::get<1>(id), kStartWait, kFinishWait);
    if (capture.status == platform::thread::CaptureStatus::SignalFailed) {
        const std::error_code& error = capture.signalError;
        CORLITH_LOG_TRACE("signaling thread: " << std::get<1>(id) << " failed with error: " << error.value()
                                               << " code: " << errorText(error.value())
                                               << " message: " << error.message());
    }
    // Each frame ends with a newline, so frames "a" and "b" give "a\nb\n". No frames give an empty
    // string, also after a failed signal.
    std::string trace;
    for (const std::string& frame : capture.frames) {
        trace += frame;
        trace += "\n";
    }
    return trace;
}

// ---- notifications ----

void ThreadUtilities::ScopedThreadNotifications::registerCallback(
    const std::shared_ptr<IScopedThreadCallback>& callback) {
    if (!mInitialized.load() || !callback) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mCallbacks.push_back(callback);
}

void ThreadUtilities::ScopedThreadNotifications::unRegisterCallback(
    const std::shared_ptr<IScopedThreadCallback>& callback) {
    if (!mInitialized.load() || !callback) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Removes the first match and stops, so an observer registered twice needs two calls. Entries
    // whose observer is gone lock to null and never match.
    for (auto it = mCallbacks.begin(); it != mCallbacks.end(); ++it) {
        std::shared_ptr<IScopedThreadCallback> live = it->lock();
        if (live && live.get() == callback.get()) {
            mCallbacks.erase(it);
            return;
        }
    }
}

void ThreadUtilities::ScopedThreadNotifications::init() { mInitialized.store(true); }

// Drops the registrations, so observers must register again after a later init().
void ThreadUtilities::ScopedThreadNotifications::deinit() {
    mInitialized.store(false);
    std::lock_guard<std::mutex> lock(mMutex);
    mCallbacks.clear();
}

// Observers run on a copy of the list, without the mutex, so they may register or unregister
// without deadlock. Such changes count from the next notification; an observer removed meanwhile
// may still get this one. An exception from one skips the rest and goes up to the scope, which
// logs it.
void ThreadUtilities::ScopedThreadNotifications::fireOnStarted() {
    if (!mInitialized.load()) return;
    std::vector<std::weak_ptr<IScopedThreadCallback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callbacks = mCallbacks;
    }
    for (const auto& weak : callbacks) {
        if (auto callback = weak.lock()) callback->onStarted();
    }
}

// Works on a copy for the same reason as fireOnStarted. An observer destroyed since the start gets
// no onEnded.
void ThreadUtilities::ScopedThreadNotifications::fireOnEnded() {
    if (!mInitialized.load()) return;
    std::vector<std::weak_ptr<IScopedThreadCallback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callbacks = mCallbacks;
    }
    for (const auto& weak : callbacks) {
        if (auto callback = weak.lock()) callback->onEnded();
    }
}

// ---- scopes ----

ThreadUtilities::ScopedThreadNotifications& ThreadUtilities::ScopedThreadName::notifier() {
    // Allocated once and never deleted, so scopes that end on other threads during process exit
    // still find a live notifier.
    static ScopedThreadNotifications* instance = new ScopedThreadNotifications;
    return *instance;
}

void ThreadUtilities::ScopedThreadName::registerCallback(const std::shared_ptr<IScopedThreadCallback>& callback) {
    notifier().registerCallback(callback);
}
void ThreadUtilities::ScopedThreadName::unRegisterCallback(const std::shared_ptr<IScopedThreadCallback>& callback) {
    notifier().unRegisterCallback(callback);
}
void ThreadUtilities::ScopedThreadName::initNotifier() { notifier().init(); }
void ThreadUtilities::ScopedThreadName::deinitNotifier() { notifier().deinit(); }

std::string ThreadUtilities::ScopedThreadName::filenameFromPath(const std::string& path) {
    return StringUtils::filenameFromPath(path);
}

// Uses the name as given. With notify false the scope neither calls observers nor becomes
// thread_notifier_id, so a notifying scope inside it can still do so.
ThreadUtilities::ScopedThreadName::ScopedThreadName(const std::string& name, bool notify) : mNotify(notify) {
    startLoggingFailures([&] { init(name); });
}

ThreadUtilities::ScopedThreadName::ScopedThreadName(const corlith::source::location& location) : mNotify(true) {
    startLoggingFailures([&] {
        // Without a file and a function the thread keeps its name and observers hear nothing, but
        // the hint is still taken.
        if (hasFileAndFunction(location)) init(keptLocationName(location));
        takeHint(location);
    });
}

ThreadUtilities::ScopedThreadName::ScopedThreadName(const std::string& prefix,
                                                    const corlith::source::location& location)
    : mNotify(true) {
    startLoggingFailures([&] {
        // Prefix "Net" gives "Net:Task.cpp:42:run". The result is built anew each time, as the
        // kept name has no prefix.
        if (hasFileAndFunction(location))
            init(prefix.empty() ? locationName(location) : prefix + ":" + locationName(location));
        takeHint(location);
    });
}

ThreadUtilities::ScopedThreadName::ScopedThreadName(const std::type_info& type,
                                                    const corlith::source::location& location)
    : mNotify(true) {
    startLoggingFailures([&] {
        if (hasFileAndFunction(location)) {
            // The type name is whatever the compiler's type_info gives; where int is "i", the
            // result is like "Task.cpp:42:<i>run".
            init(filenameFromPath(location.file) + ":" + std::to_string(location.line) + ":" + "<" + type.name() + ">" +
                 location.function);
        }
    });
}

void ThreadUtilities::ScopedThreadName::init(const std::string& name) {
    mPreviousName = getThreadName();
    setScopeName(name);
    // Set only after the old name was saved, so the destructor never restores a name that was not
    // read.
    mRenamed = true;
    if (mNotify && thread_notifier_id == nullptr) {
        // Marked before the observers run: if one throws, the destructor still recognizes this
        // scope and clears the mark.
        thread_notifier_id = this;
        notifier().fireOnStarted();
    }
}

void ThreadUtilities::ScopedThreadName::takeHint(const corlith::source::location& location) {
    // Read before the copy below, which may change the thread's hint.
    mPreviousHint = corlith::external_input::hint::getExternalInputHint();
    corlith::external_input::hint::copyThreadStorageIfNecessary(location);
}

ThreadUtilities::ScopedThreadName::~ScopedThreadName() {
    // Each step is guarded on its own, so an observer that throws can not keep the thread
    // from getting its name and hint back.
    try {
        if (mNotify && thread_notifier_id == this) {
            // Cleared before notifying, so a throwing observer can't leave the thread pointing at
            // a destroyed scope.
            thread_notifier_id = nullptr;
            notifier().fireOnEnded();
        }
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Encountered exception: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Encountered exception: unknown");
    }
    try {
        if (mRenamed) setScopeName(mPreviousName);
        // With no saved hint the thread's hint is cleared, so that one copied by takeHint doesn't
        // outlast the scope.
        if (mPreviousHint) {
            mPreviousHint->setAsExternalInputHint();
        } else {
            corlith::external_input::hint::clearExternalInputHint();
        }
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Encountered exception: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Encountered exception: unknown");
    }
}
