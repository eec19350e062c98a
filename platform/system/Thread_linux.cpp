#include "platform/system/Thread.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "platform/system/FolderListing.h"

namespace platform {
namespace thread {
namespace {

int kernelThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

struct RegistryEntry {
    Handle handle{};
    std::string name;
    bool named = false;
};

// Threads that asked for their own id or set their name, by id. Never destroyed: worker
// threads register and unregister while the process exits.
struct Registry {
    std::mutex mutex;
    std::unordered_map<int, RegistryEntry> entries;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// The calling thread's own record; its end removes the thread from the registry before
// the kernel can give the id to another thread.
struct ThreadRecord {
    int id = kernelThreadId();
    std::string name;
    bool named = false;
    std::string kernelName;
    bool kernelNameKnown = false;
    // Named for good through setCurrentName, or a caller's thread keeping its own name
    // (keepCurrentKernelName): work names stay out of the kernel.
    bool ownName = false;
    // This thread's entry in the registry, there as long as the record (an unordered map's
    // element stays where it is as the map grows); read and written under the registry's mutex.
    RegistryEntry* entry = nullptr;

    ThreadRecord() {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        entry = &(r.entries[id] = RegistryEntry{::pthread_self(), std::string(), false});
    }
    ~ThreadRecord() {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.entries.erase(id);
    }
};

ThreadRecord& record() {
    thread_local ThreadRecord instance;
    return instance;
}

// The length of `text` cut at most to `limit` bytes without splitting a UTF-8 sequence.
std::size_t cutLength(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string kernelNameOfSelf() {
    char buffer[128] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer)) != 0) return std::string();
    return buffer;
}

// The stack-trace hand-over between a caller and the signalled thread. Static storage
// and atomics only, so the handler neither allocates nor locks.
constexpr int kMaxFrames = 100;

enum SlotState : int {
    SlotIdle = 0,
    SlotArmed = 1,      // waiting for the target's handler
    SlotCapturing = 2,  // the handler took the request
    SlotDone = 3,       // frames are ready
};

struct CaptureSlot {
    std::atomic<int> target{0};
    std::atomic<int> state{SlotIdle};
    void* frames[kMaxFrames];
    int count = 0;
    sem_t started;
    sem_t finished;
};

CaptureSlot gSlot;
std::once_flag gSlotOnce;
std::mutex gCaptureMutex;

void onStackTraceSignal(int, siginfo_t*, void*) {
    const int savedErrno = errno;
    if (gSlot.target.load(std::memory_order_acquire) == kernelThreadId()) {
        int expected = SlotArmed;
        if (gSlot.state.compare_exchange_strong(expected, SlotCapturing, std::memory_order_acq_rel)) {
            ::sem_post(&gSlot.started);
            gSlot.count = ::backtrace(gSlot.frames, kMaxFrames);
            gSlot.state.store(SlotDone, std::memory_order_release);
            ::sem_post(&gSlot.finished);
        }
    }
    errno = savedErrno;
}

bool waitUntil(sem_t* semaphore, const timespec& deadline) {
    for (;;) {
        if (::sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

timespec deadlineAfter(std::chrono::milliseconds wait) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = static_cast<long long>(now.tv_nsec) + static_cast<long long>(wait.count()) * 1000000LL;
    now.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    now.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return now;
}

void drain(sem_t* semaphore) {
    while (::sem_trywait(semaphore) == 0) {
    }
}

std::vector<std::string> symbolise(void* const* frames, int count) {
    std::vector<std::string> result;
    if (count <= 0) return result;
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) return result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) result.emplace_back(symbols[i] ? symbols[i] : "");
    std::free(symbols);
    return result;
}

}  // namespace

int processId() { return static_cast<int>(::getpid()); }

Handle currentHandle() { return ::pthread_self(); }

int currentId() { return record().id; }

int idOf(Handle thread) {
    if (::pthread_equal(thread, ::pthread_self())) return currentId();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& entry : r.entries) {
        if (::pthread_equal(entry.second.handle, thread)) return entry.first;
    }
    return 0;
}

Handle handleOf(int id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(id);
    return it == r.entries.end() ? Handle{} : it->second.handle;
}

std::error_code listIds(std::vector<int>& ids) {
    std::vector<int> found;
    const std::error_code listed = forEachFolderEntry("/proc/self/task", [&](const ListedEntry& entry) {
        char* end = nullptr;
        const long id = std::strtol(entry.name, &end, 10);
        if (end != entry.name && *end == '\0' && id > 0) found.push_back(static_cast<int>(id));
        return true;
    });
    if (listed) return listed;
    ids = std::move(found);
    return {};
}

namespace {

// Keeps `name` as the calling thread's name in its record and the registry; the kernel gets
// its first 15 bytes when `toKernel`.
std::error_code nameSelf(const std::string& name, bool toKernel) {
    ThreadRecord& self = record();
    // Worker threads rename themselves around every piece of work, to few names: the copies
    // reuse what the last name left, and nothing is copied for the name they already have.
    const std::size_t keptLength = cutLength(name, kMaxNameLength);
    if (toKernel) {
        const std::size_t kernelLength = std::min(keptLength, cutLength(name, kKernelNameLength));
        // Most names share their first 15 bytes, so the system call is usually not needed.
        if (!self.kernelNameKnown || self.kernelName.compare(0, std::string::npos, name, 0, kernelLength) != 0) {
            const std::string kernelName = name.substr(0, kernelLength);
            const int result = ::pthread_setname_np(::pthread_self(), kernelName.c_str());
            if (result != 0) return std::error_code(result, std::system_category());
            self.kernelName = kernelName;
            self.kernelNameKnown = true;
        }
    }
    if (self.named && self.name.compare(0, std::string::npos, name, 0, keptLength) == 0) return {};
    self.name.assign(name, 0, keptLength);
    self.named = true;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    self.entry->handle = ::pthread_self();
    self.entry->name.assign(name, 0, keptLength);
    self.entry->named = true;
    return {};
}

}  // namespace

std::error_code setCurrentName(const std::string& name) {
    const std::error_code error = nameSelf(name, true);
    if (!error) record().ownName = true;
    return error;
}

std::error_code setCurrentWorkName(const std::string& name) { return nameSelf(name, !record().ownName); }

void keepCurrentKernelName() { record().ownName = true; }

std::string currentName() {
    ThreadRecord& self = record();
    return self.named ? self.name : kernelNameOfSelf();
}

std::error_code nameOf(int id, std::string& name) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.entries.find(id);
        if (it != r.entries.end() && it->second.named) {
            name = it->second.name;
            return {};
        }
    }
    errno = 0;
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    if (!comm) return std::error_code(errno != 0 ? errno : ESRCH, std::system_category());
    std::getline(comm, name);
    return {};
}

std::error_code sendSignal(int id, int signalNumber) {
    if (::syscall(SYS_tgkill, ::getpid(), id, signalNumber) != 0) return std::error_code(errno, std::system_category());
    return {};
}

int stackTraceSignal() { return SIGUSR1; }

std::error_code installStackTraceHandler() {
    std::call_once(gSlotOnce, [] {
        ::sem_init(&gSlot.started, 0, 0);
        ::sem_init(&gSlot.finished, 0, 0);
        // The first backtrace loads the unwinder, which allocates: do it here, not in
        // the handler.
        void* frames[4];
        ::backtrace(frames, 4);
    });
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &onStackTraceSignal;
    // SA_RESTART so that the target thread's interrupted system calls carry on.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return std::error_code(errno, std::system_category());
    return {};
}

CaptureResult captureStackTrace(int id, std::chrono::milliseconds startWait, std::chrono::milliseconds finishWait) {
    CaptureResult outcome;
    if (id == currentId()) {
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        outcome.status = CaptureStatus::Captured;
        outcome.frames = symbolise(frames, count);
        return outcome;
    }

    std::lock_guard<std::mutex> lock(gCaptureMutex);
    int state = gSlot.state.load(std::memory_order_acquire);
    if (state == SlotCapturing) {
        outcome.status = CaptureStatus::Busy;
        return outcome;
    }
    drain(&gSlot.started);
    drain(&gSlot.finished);
    gSlot.count = 0;
    gSlot.target.store(id, std::memory_order_release);
    gSlot.state.store(SlotArmed, std::memory_order_release);

    const std::error_code sendError = sendSignal(id, SIGUSR1);
    if (sendError) {
        gSlot.state.store(SlotIdle, std::memory_order_release);
        gSlot.target.store(0, std::memory_order_release);
        outcome.status = CaptureStatus::SignalFailed;
        outcome.signalError = sendError;
        return outcome;
    }

    if (!waitUntil(&gSlot.started, deadlineAfter(startWait))) {
        int expected = SlotArmed;
        if (gSlot.state.compare_exchange_strong(expected, SlotIdle, std::memory_order_acq_rel)) {
            gSlot.target.store(0, std::memory_order_release);
            outcome.status = CaptureStatus::NotStarted;
            return outcome;
        }
        // The handler took the request just after the wait ended.
    }
    waitUntil(&gSlot.finished, deadlineAfter(finishWait));
    if (gSlot.state.load(std::memory_order_acquire) != SlotDone) {
        // Left as it is: the handler still owns the buffer and marks it done later.
        outcome.status = CaptureStatus::NotFinished;
        return outcome;
    }
    outcome.frames = symbolise(gSlot.frames, gSlot.count);
    outcome.status = CaptureStatus::Captured;
    gSlot.target.store(0, std::memory_order_release);
    gSlot.state.store(SlotIdle, std::memory_order_release);
    return outcome;
}

}  // namespace thread
}  // namespace platform
