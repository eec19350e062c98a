#include "platform/system/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/JoinedThread.h"
#include "platform/system/Placement.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds kKillWait(5000);

std::error_code systemError(int number) { return std::error_code(number, std::system_category()); }
std::error_code lastError() { return systemError(errno); }

void closeDescriptor(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() { closeDescriptor(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() {
        const int descriptor = fd;
        fd = -1;
        return descriptor;
    }
};

int pidfdOpen(int processId) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, processId, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSignal(int pidfd, int signalNumber) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// When a wait of `timeout` ends; none for no time-out or one too long to matter (a year), so
// that a huge value cannot overflow the clock. A negative one has already passed.
std::optional<Clock::time_point> deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout || *timeout >= std::chrono::hours(24 * 365)) return std::nullopt;
    return Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));
}

// Milliseconds left until `deadline` for poll: -1 for none, 0 once passed.
int pollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1000 * 1000));
}

// Waits until the process behind `pidfd` has ended or the deadline passed; true when it
// ended. Without a descriptor, asks `ended` every few milliseconds.
template <typename Ended>
bool waitForEnd(int pidfd, std::optional<Clock::time_point> deadline, Ended ended) {
    if (pidfd >= 0) {
        for (;;) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = poll(&entry, 1, pollTimeout(deadline));
            if (ready > 0) return true;
            if (ready == 0) {
                if (!deadline || Clock::now() >= *deadline) return false;
                continue;
            }
            if (errno != EINTR) break;
        }
    }
    for (;;) {
        if (ended()) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Everything the child needs, made before the fork: between fork and exec only
// async-signal-safe calls are allowed, so nothing there may allocate.
struct ChildPlan {
    std::string program;
    std::vector<std::string> argumentStrings;
    std::vector<char*> argv;
    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
    // Descriptor moves: source in the caller, number in the child. Standard streams first.
    std::vector<std::pair<int, int>> moves;
    int highestTarget = 2;
};

const char kPath[] = "PATH";

// The folders a started program looks programs up in when nobody asks for others: the
// system's, as sudo's secure_path lists them.
const char kStandardProgramFolders[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What PATH holds when no folder passes. An empty PATH, or none, would not do: a lookup then
// falls back to the working folder, or to the C library's own list. Nothing is found below
// a file that is no folder.
const char kNoProgramFolders[] = "/dev/null";

// The PATH a started program gets, and the folders its program is found in here: those of
// the caller's choice (the standard ones when it makes none, the caller's own PATH never)
// that only this user or root could have placed a program in (platform/system/Placement.h,
// as an item: a sticky folder lets others add programs of their own).
std::string programSearchPath(const std::map<std::string, std::optional<std::string>>& changes) {
    const auto chosen = changes.find(kPath);
    std::string folders = kStandardProgramFolders;
    if (chosen != changes.end()) folders = chosen->second.value_or(std::string());
    std::string judged;
    std::size_t start = 0;
    while (start < folders.size()) {
        std::size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        const std::string folder = folders.substr(start, colon - start);
        start = colon + 1;
        // A relative folder would be looked in wherever the program happens to be.
        if (folder.empty() || folder[0] != '/' || !isPlacedByUserOrRoot(folder, PlacementRole::Item)) continue;
        judged += (judged.empty() ? "" : ":") + folder;
    }
    return judged.empty() ? std::string(kNoProgramFolders) : judged;
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes,
                                          const std::string& searchPath) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (changes.count(name) || name == kPath) continue;
        entries.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value && name != kPath) entries.push_back(name + "=" + *value);
    }
    entries.push_back(std::string(kPath) + "=" + searchPath);
    return entries;
}

// The first executable file `name` names in the folders of `searchPath`.
std::error_code findProgramIn(const std::string& name, const std::string& searchPath, std::string& path) {
    if (name.empty()) return systemError(ENOENT);
    if (name.find('/') != std::string::npos) {
        path = name;
        return {};
    }
    std::size_t start = 0;
    while (start < searchPath.size()) {
        std::size_t colon = searchPath.find(':', start);
        if (colon == std::string::npos) colon = searchPath.size();
        const std::string candidate = searchPath.substr(start, colon - start) + "/" + name;
        start = colon + 1;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return {};
        }
    }
    return systemError(ENOENT);
}

// Opens what a standard stream is redirected to. For a pipe, `parentEnd` receives the
// caller's end. -1 for an inherited stream.
std::error_code openTarget(const StreamTarget& target, bool forInput, Descriptor& childEnd, Descriptor& parentEnd) {
    switch (target.kind()) {
        case StreamTarget::Kind::Inherit: return {};
        case StreamTarget::Kind::Null:
            childEnd.fd = open("/dev/null", (forInput ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            return childEnd.fd < 0 ? lastError() : std::error_code();
        case StreamTarget::Kind::File: {
            const int flags = forInput ? O_RDONLY : (O_WRONLY | O_CREAT | (target.append() ? O_APPEND : O_TRUNC));
            childEnd.fd = open(target.path().c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644);
            return childEnd.fd < 0 ? lastError() : std::error_code();
        }
        case StreamTarget::Kind::Pipe: {
            if (forInput) return systemError(EINVAL);
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return lastError();
            parentEnd.fd = ends[0];
            childEnd.fd = ends[1];
            return {};
        }
    }
    return systemError(EINVAL);
}

// Runs the program open at `program`, whatever its name is now. Async-signal-safe.
void execAt(int program, char* const* argv, char* const* envp) {
#ifdef SYS_execveat
    syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
#else
    (void)program;
    (void)argv;
    (void)envp;
    errno = ENOSYS;
#endif
}

[[noreturn]] void failInChild(int report, int error) {
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only. The fork gave it
// the default signal start already (see childrenStartWithDefaultSignals).
[[noreturn]] void becomeProgram(const ChildPlan& plan, const ProcessOptions& options, int report, int maxDescriptor,
                                pid_t caller) {
    if (options.endsWithCaller) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failInChild(report, errno);
        // A caller that ended before the request was made sends nothing: end as it would.
        if (getppid() != caller) _exit(128 + SIGTERM);
    }
    if (options.newSession && setsid() < 0) failInChild(report, errno);

    // Every source is first moved above every target, so that placing one cannot overwrite
    // another that is still to be placed.
    int staged[64];
    const std::size_t count = std::min<std::size_t>(plan.moves.size(), 64);
    for (std::size_t i = 0; i < count; ++i) {
        staged[i] = fcntl(plan.moves[i].first, F_DUPFD_CLOEXEC, plan.highestTarget + 1);
        if (staged[i] < 0) failInChild(report, errno);
    }
    // The program's descriptor too, so that no descriptor placed below can take its number.
    int program = -1;
    if (options.programDescriptor >= 0) {
        program = fcntl(options.programDescriptor, F_DUPFD_CLOEXEC, plan.highestTarget + 1);
        if (program < 0) failInChild(report, errno);
    }
    // Everything above the standard streams is closed at the exec, except what is placed below.
#ifdef SYS_close_range
    const bool marked = syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0;
#else
    const bool marked = false;
#endif
    if (!marked) {
        for (int fd = 3; fd <= maxDescriptor; ++fd) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (dup2(staged[i], plan.moves[i].second) < 0) failInChild(report, errno);
    }

    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) failInChild(report, errno);
    if (program >= 0) {
        execAt(program, plan.argv.data(), plan.envp.data());
        // The kernel hands a script to its interpreter as /dev/fd/<n>, and refuses (ENOENT)
        // while that descriptor would close at the exec: a script keeps it open.
        if (errno == ENOENT && fcntl(program, F_SETFD, 0) == 0) execAt(program, plan.argv.data(), plan.envp.data());
        failInChild(report, errno);
    }
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    failInChild(report, errno);
}

// Gives a child just made by fork the signal start of a program run from a login: default
// dispositions first, then no blocked signals, so that no handler of the parent runs in it and
// a signal that comes meanwhile acts as it would on the program. Async-signal-safe.
void giveChildDefaultSignals() {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) sigaction(number, &defaultAction, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Arranged while the program loads, before anything of it can fork (a library's spawn may come
// before the first Process).
[[maybe_unused]] const bool kChildrenStartClean = childrenStartWithDefaultSignals();

ProcessExit exitFrom(int status, const rusage& usage, Clock::time_point started) {
    ProcessExit exit;
    if (WIFSIGNALED(status)) {
        exit.kind = ProcessExit::Kind::Signaled;
        exit.status = WTERMSIG(status);
    } else {
        exit.kind = ProcessExit::Kind::Exited;
        exit.status = WEXITSTATUS(status);
    }
    exit.wallTime = Clock::now() - started;
    exit.userTime = std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
    exit.systemTime = std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec);
    exit.peakResidentBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
    exit.voluntaryContextSwitches = usage.ru_nvcsw;
    return exit;
}

// Collects the child's end when it has come (or, with `block`, once it comes): 1 when
// collected, 0 while it still runs, -1 with errno set when it cannot be (ECHILD when
// something else collected it, as an ignored SIGCHLD does).
int collect(int processId, bool block, int& status, rusage& usage) {
    for (;;) {
        const pid_t done = wait4(processId, &status, block ? 0 : WNOHANG, &usage);
        if (done == processId) return 1;
        if (done == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Collects the ends of detached children on one thread, so none stays a zombie. Made on the
// first detach; its thread is stopped and joined when the process exits, without waiting
// for the children: those still running then pass to the system, which collects them.
class ChildReaper {
public:
    static ChildReaper& instance() {
        // Never destroyed: a detach during the exit of the process finds it still here.
        static ChildReaper* const reaper = [] {
            auto* made = new ChildReaper();
            atExit([] { instance().stop(); });
            return made;
        }();
        return *reaper;
    }

    // Takes over the collection of `processId`. False when it cannot be watched (no thread
    // could be had): its end is then collected by the system once this process ends.
    bool watch(int processId) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped || mWake.fd < 0) return false;
        if (!mThread.joinable()) {
            try {
                mThread = JoinedThread("process-reaper", [this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        mChildren.push_back({processId, pidfdOpen(processId)});
        wake();
        return true;
    }

private:
    struct Child {
        int processId;
        int pidfd;  // -1 on kernels without descriptors for processes: then polled
    };

    ChildReaper() : mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void wake() {
        const uint64_t one = 1;
        (void)!write(mWake.fd, &one, sizeof(one));
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            wake();
        }
        mThread.join();
    }

    void run() {
        // A child without a descriptor is looked at this often.
        constexpr int kPollMilliseconds = 100;
        std::vector<pollfd> watched;
        for (;;) {
            bool blind = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mStopped) return;
                for (auto it = mChildren.begin(); it != mChildren.end();) {
                    const pid_t collected = waitpid(it->processId, nullptr, WNOHANG);
                    if (collected == it->processId || (collected < 0 && errno == ECHILD)) {
                        closeDescriptor(it->pidfd);
                        it = mChildren.erase(it);
                        continue;
                    }
                    blind = blind || it->pidfd < 0;
                    ++it;
                }
                watched.assign(1, pollfd{mWake.fd, POLLIN, 0});
                for (const Child& child : mChildren) {
                    if (child.pidfd >= 0) watched.push_back(pollfd{child.pidfd, POLLIN, 0});
                }
            }
            if (poll(watched.data(), watched.size(), blind ? kPollMilliseconds : -1) > 0 &&
                (watched.front().revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)!read(mWake.fd, &count, sizeof(count));
            }
        }
    }

    Descriptor mWake;
    std::mutex mMutex;
    std::vector<Child> mChildren;
    bool mStopped = false;
    JoinedThread mThread;
};

}  // namespace

bool childrenStartWithDefaultSignals() {
    // Every path to a child forks: this class, GLib starting the desktop's handler, a library's
    // own spawn (the session bus's start, say). The handler runs in each child at its fork, so
    // the signals the installer holds blocked in every thread never reach a program, whoever
    // starts it.
    static const bool arranged = pthread_atfork(nullptr, nullptr, giveChildDefaultSignals) == 0;
    return arranged;
}

std::string startedProgramSearchPath() { return programSearchPath({}); }

bool searchProgramsOnlyInStartedProgramPath() { return setenv(kPath, startedProgramSearchPath().c_str(), 1) == 0; }

std::error_code findProgram(const std::string& name, std::string& path) {
    return findProgramIn(name, startedProgramSearchPath(), path);
}

std::error_code Process::start(const ProcessOptions& options, std::unique_ptr<Process>& process) {
    if (options.arguments.empty()) return systemError(EINVAL);
    if (!childrenStartWithDefaultSignals()) return systemError(ENOMEM);
    // A zero byte would silently cut an argument short.
    for (const std::string& argument : options.arguments) {
        if (argument.find('\0') != std::string::npos) return systemError(EINVAL);
    }
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
            (value && value->find('\0') != std::string::npos))
            return systemError(EINVAL);
    }
    ChildPlan plan;
    const std::string searchPath = programSearchPath(options.environment);
    if (options.programDescriptor >= 0) {
        if (fcntl(options.programDescriptor, F_GETFD) < 0) return lastError();
    } else if (options.programDescriptor != -1) {
        return systemError(EBADF);
    } else if (std::error_code error = findProgramIn(options.arguments[0], searchPath, plan.program)) {
        return error;
    }
    for (const auto& [source, target] : options.descriptors) {
        if (source < 0 || target < 3) return systemError(EINVAL);
    }
    if (options.descriptors.size() + 3 > 64) return systemError(EINVAL);

    plan.argumentStrings = options.arguments;
    for (std::string& argument : plan.argumentStrings) plan.argv.push_back(&argument[0]);
    plan.argv.push_back(nullptr);
    plan.environmentStrings = childEnvironment(options.environment, searchPath);
    for (std::string& entry : plan.environmentStrings) plan.envp.push_back(&entry[0]);
    plan.envp.push_back(nullptr);

    Descriptor childEnds[3];
    Descriptor outputPipe;
    Descriptor errorPipe;
    Descriptor unusedInputPipe;
    if (std::error_code error = openTarget(options.input, true, childEnds[0], unusedInputPipe)) return error;
    if (std::error_code error = openTarget(options.output, false, childEnds[1], outputPipe)) return error;
    if (std::error_code error = openTarget(options.error, false, childEnds[2], errorPipe)) return error;
    for (int stream = 0; stream < 3; ++stream) {
        if (childEnds[stream].fd >= 0) plan.moves.emplace_back(childEnds[stream].fd, stream);
    }
    for (const auto& move : options.descriptors) {
        plan.moves.push_back(move);
        plan.highestTarget = std::max(plan.highestTarget, move.second);
    }

    rlimit limit{};
    const int maxDescriptor = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                  ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                                  : 1 << 16;

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return lastError();
    Descriptor reportRead(report[0]);
    Descriptor reportWrite(report[1]);

    const pid_t caller = getpid();
    const Clock::time_point started = Clock::now();
    // A fork, not a spawn that shares the caller's memory until the exec: the child's
    // resource use is then its own from the start.
    const pid_t child = fork();
    if (child < 0) return lastError();
    if (child == 0) becomeProgram(plan, options, reportWrite.fd, maxDescriptor, caller);

    closeDescriptor(reportWrite.fd);
    for (Descriptor& end : childEnds) closeDescriptor(end.fd);

    int execError = 0;
    ssize_t got;
    do {
        got = read(reportRead.fd, &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int status = 0;
        rusage usage{};
        collect(child, true, status, usage);
        return systemError(execError);
    }

    const int pidfd = pidfdOpen(child);  // may be -1 on old kernels: waits then poll
    process.reset(new Process(child, pidfd, outputPipe.release(), errorPipe.release(), started));
    return {};
}

std::error_code Process::run(const ProcessOptions& options, ProcessRun& run,
                             std::optional<std::chrono::milliseconds> timeLimit) {
    std::unique_ptr<Process> process;
    if (std::error_code error = start(options, process)) return error;
    const std::optional<Clock::time_point> deadline = deadlineAfter(timeLimit);
    ProcessRun result;
    std::error_code error = process->collectOutput(result.output, result.errorOutput, deadline);
    if (!error) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline)
            left = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
        error = process->wait(left, result.exit);
    }
    if (error) return error;  // the object kills and collects the child
    run = std::move(result);
    return {};
}

Process::~Process() {
    if (!mCollected && !mDetached) {
        signal(SIGKILL);
        int status = 0;
        rusage usage{};
        collect(mId, true, status, usage);
    }
    closePipes();
    closeDescriptor(mPidfd);
}

void Process::closePipes() {
    closeDescriptor(mOutputPipe);
    closeDescriptor(mErrorPipe);
}

std::error_code Process::collectOutput(std::string& output, std::string& errorOutput,
                                       std::optional<Clock::time_point> deadline) {
    char buffer[65536];
    while (mOutputPipe >= 0 || mErrorPipe >= 0) {
        pollfd entries[2];
        nfds_t count = 0;
        if (mOutputPipe >= 0) entries[count++] = {mOutputPipe, POLLIN, 0};
        if (mErrorPipe >= 0) entries[count++] = {mErrorPipe, POLLIN, 0};
        const int ready = poll(entries, count, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (ready == 0) {
            if (deadline && Clock::now() >= *deadline) return systemError(ETIMEDOUT);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) continue;
            const bool isOutput = entries[i].fd == mOutputPipe;
            const ssize_t got = read(entries[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (isOutput ? mPendingOutput : mPendingError).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                closeDescriptor(isOutput ? mOutputPipe : mErrorPipe);
            }
        }
    }
    output = std::move(mPendingOutput);
    errorOutput = std::move(mPendingError);
    mPendingOutput.clear();
    mPendingError.clear();
    return {};
}

std::error_code Process::wait(std::optional<std::chrono::milliseconds> timeout, ProcessExit& exit) {
    if (mCollected || mDetached) return systemError(ECHILD);
    const std::optional<Clock::time_point> deadline = deadlineAfter(timeout);
    int status = 0;
    rusage usage{};
    int collected = 0;
    const bool ended =
        waitForEnd(mPidfd, deadline, [&] { return (collected = collect(mId, false, status, usage)) != 0; });
    if (!ended) return systemError(ETIMEDOUT);
    // With a descriptor the end is known to have come but is not collected yet.
    if (collected == 0) collected = collect(mId, true, status, usage);
    mCollected = true;
    if (collected < 0) return lastError();
    exit = exitFrom(status, usage, mStarted);
    return {};
}

std::error_code Process::signal(int signalNumber) {
    if (mCollected || mDetached) return systemError(ESRCH);
    // Until it is collected the child's number cannot pass to another process.
    if (kill(mId, signalNumber) != 0) return lastError();
    return {};
}

std::error_code Process::stop(std::chrono::milliseconds grace, ProcessExit& exit) {
    if (std::error_code error = signal(SIGTERM)) return error;
    // An end that could not be collected (ECHILD when something else collected it) is no
    // clean exit: `exit` was never filled.
    const std::error_code waited = wait(grace, exit);
    if (waited != std::errc::timed_out) return waited;
    signal(SIGKILL);
    return wait(kKillWait, exit);
}

void Process::detach() {
    if (mCollected || mDetached) return;
    mDetached = true;
    closePipes();
    // Without the reaper the end is collected by the system once this process ends.
    (void)ChildReaper::instance().watch(mId);
}

std::error_code signalProcessIf(int processId, int signalNumber, const std::function<bool()>& stillOurs) {
    if (processId <= 0 || processId == getpid()) return systemError(EINVAL);
    Descriptor pidfd(pidfdOpen(processId));
    if (pidfd.fd < 0 && errno != ENOSYS) return lastError();
    if (!stillOurs()) return systemError(ESRCH);
    if (pidfd.fd >= 0 && pidfdSignal(pidfd.fd, signalNumber) == 0) return {};
    if (pidfd.fd >= 0 && errno != ENOSYS) return lastError();
    return kill(processId, signalNumber) == 0 ? std::error_code() : lastError();
}

std::error_code stopProcess(int processId, std::chrono::milliseconds grace) {
    if (processId <= 0 || processId == getpid()) return systemError(EINVAL);
    // Holding the process by a descriptor means no signal can reach another program that
    // took over the number after it ended.
    Descriptor pidfd(pidfdOpen(processId));
    if (pidfd.fd < 0 && errno == ESRCH) return {};
    if (pidfd.fd < 0 && errno != ENOSYS) return lastError();
    auto send = [&](int number) {
        const int sent = pidfd.fd >= 0 ? pidfdSignal(pidfd.fd, number) : kill(processId, number);
        return sent == 0 || errno == ESRCH ? std::error_code() : lastError();
    };
    // Without a descriptor a zombie still answers kill(); only its parent can tell it ended.
    auto gone = [&] { return kill(processId, 0) != 0 && errno == ESRCH; };

    if (std::error_code error = send(SIGTERM)) return error;
    if (waitForEnd(pidfd.fd, deadlineAfter(grace), gone)) return {};
    if (std::error_code error = send(SIGKILL)) return error;
    if (waitForEnd(pidfd.fd, Clock::now() + kKillWait, gone)) return {};
    return systemError(ETIMEDOUT);
}

}  // namespace platform
