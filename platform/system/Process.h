#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Child processes: the one way this code base starts another program.
//
// A program is started from an argument vector, never through a shell, so every argument
// reaches it as one argument whatever characters it holds. The child starts with default
// signal dispositions and no blocked signals (nothing of the caller's signal set-up carries
// over), with only the standard streams and the descriptors handed to it explicitly open,
// and with standard input, output and error on /dev/null unless redirected. The signal start
// is given at the fork itself, so every program another way forks from this process (the
// desktop's handler of a URL, what a library spawns) gets it too: see
// childrenStartWithDefaultSignals.
//
// Its PATH is made for it, never the caller's, as sudo's secure_path is: the system's program
// folders (/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin), or the folders the
// caller sets PATH to in `environment`, keeping only those that pass the placement rule as
// items (platform/system/Placement.h: nobody but this user or root could place a program in
// them). When none passes, PATH holds a name below which nothing is found. A program named
// without "/" is looked for in the same folders, so nothing that runs, the program or what
// it starts by name, comes from a folder another user could fill.
//
// Errors: every operation that can fail returns a std::error_code holding the system's error
// number (std::system_category()); its work comes back through the last out argument, which
// is defined if and only if the code is success. Nothing throws. A Process is used by one
// thread at a time; different ones are independent.
namespace platform {

// Where one standard stream of a child goes.
class StreamTarget {
public:
    enum class Kind {
        Null,     // /dev/null
        Inherit,  // the caller's own stream
        File,     // a file: read from for input; for output created (mode 0644 less the umask)
                  // and emptied, or appended to
        Pipe,     // a pipe to the caller, read through Process::collectOutput (output streams only)
    };

    static StreamTarget null() { return StreamTarget(Kind::Null); }
    static StreamTarget inherit() { return StreamTarget(Kind::Inherit); }
    static StreamTarget file(std::string path, bool append = false) {
        StreamTarget target(Kind::File);
        target.mPath = std::move(path);
        target.mAppend = append;
        return target;
    }
    static StreamTarget pipe() { return StreamTarget(Kind::Pipe); }

    Kind kind() const { return mKind; }
    const std::string& path() const { return mPath; }
    bool append() const { return mAppend; }

private:
    explicit StreamTarget(Kind kind) : mKind(kind) {}

    Kind mKind;
    std::string mPath;
    bool mAppend = false;
};

struct ProcessOptions {
    // The program first, then its arguments. A program name without "/" is looked for in the
    // folders of the PATH the child gets (see above).
    std::vector<std::string> arguments;
    StreamTarget input = StreamTarget::null();
    StreamTarget output = StreamTarget::null();
    StreamTarget error = StreamTarget::null();
    // The child's working folder; empty keeps the caller's.
    std::string workingFolder;
    // Changes to the caller's environment for the child: a value sets the variable, nothing
    // removes it. PATH is the exception: its folders are judged (see above), and removing it
    // leaves the child none.
    std::map<std::string, std::optional<std::string>> environment;
    // A session (and process group) of the child's own, away from the caller's terminal and
    // the signals sent to the caller's group.
    bool newSession = false;
    // The child is sent SIGTERM when the caller ends, however it ends (a signal, SIGKILL
    // included): for a server the caller starts for its own use, which must never outlive it.
    // Strictly, it is the end of the thread that starts the child that sends it: start such a
    // child from a thread that lives as long as the child is needed (the main thread, say).
    // It passes through the child's exec of further programs, not to the children it starts.
    bool endsWithCaller = false;
    // Descriptors of the caller handed to the child, each under the number paired with it
    // (3 or more); they stay open in the caller too.
    std::vector<std::pair<int, int>> descriptors;
    // A descriptor of the program file to run (open for its path alone or for reading), in
    // place of looking `arguments[0]` up: what runs is the file it was opened on, whatever a
    // name leads to by then, and `arguments[0]` is only the name the program is given. A
    // script's interpreter is handed the script as /dev/fd/<n>, so the descriptor then stays
    // open in it. -1 for none. It stays open in the caller.
    int programDescriptor = -1;
};

// How a child ended and what it used.
struct ProcessExit {
    enum class Kind {
        Exited,    // it exited; `status` holds its exit status
        Signaled,  // a signal ended it; `status` holds the signal number
    };
    Kind kind = Kind::Exited;
    int status = 0;
    // From the start to the moment its end was collected.
    std::chrono::duration<double> wallTime{0};
    std::chrono::duration<double> userTime{0};
    std::chrono::duration<double> systemTime{0};
    // The child's peak resident memory. The child starts as a copy of the caller, so this is
    // at least what the caller held at the start.
    int64_t peakResidentBytes = 0;
    // How often the child gave up the processor to wait (futex, I/O), from its resource usage.
    int64_t voluntaryContextSwitches = 0;

    bool succeeded() const { return kind == Kind::Exited && status == 0; }
};

// What a run to the end gives: how the child ended and what it wrote to piped streams.
struct ProcessRun {
    ProcessExit exit;
    std::string output;
    std::string errorOutput;
};

class Process {
public:
    // Starts the program. Fails with ENOENT when the program cannot be found; EINVAL when
    // the arguments are empty, an argument or an environment entry holds a zero byte, a
    // variable's name is empty or holds "=", or a descriptor number is below 3; EBADF when
    // the program's descriptor is not open; or with the
    // error the system gave for redirecting a stream, entering the working folder or running
    // the program (EACCES for a file that may not be run, for one).
    static std::error_code start(const ProcessOptions& options, std::unique_ptr<Process>& process);

    // Starts the program, collects its piped streams and waits for its end. With a time
    // limit, a child still running when it passes is killed and ETIMEDOUT answered.
    static std::error_code run(const ProcessOptions& options, ProcessRun& run,
                               std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

    // A child neither waited for nor detached is killed (SIGKILL) and collected here, so it
    // never outlives its owner.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int id() const { return mId; }

    // Reads the piped standard output and error until the child closes both (at once, so
    // neither can fill up and stall it). Streams that are not piped read as empty.
    // ETIMEDOUT when the deadline passes first; what came until then is kept in the object
    // and given by a later call.
    std::error_code collectOutput(std::string& output, std::string& errorOutput,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Waits until the child has ended, at most `timeout` (for ever without one), and collects
    // its end. ETIMEDOUT when it still runs; ECHILD when its end was collected already.
    std::error_code wait(std::optional<std::chrono::milliseconds> timeout, ProcessExit& exit);

    // Sends a signal to the child while it has not been collected; ESRCH after.
    std::error_code signal(int signalNumber);

    // Asks the child to end (SIGTERM), kills it (SIGKILL) when it has not ended after
    // `grace`, and collects its end. The error of the signal or of the collection otherwise
    // (ECHILD when something else collected the end, as an ignored SIGCHLD does).
    std::error_code stop(std::chrono::milliseconds grace, ProcessExit& exit);

    // Lets the child run on by itself: the process's reaper thread ("process-reaper", joined
    // when the process exits) collects its end whenever it comes, so no zombie is left; the
    // object no longer controls it. A child still running at exit passes to the system.
    void detach();

private:
    Process(int id, int pidfd, int outputPipe, int errorPipe, std::chrono::steady_clock::time_point started)
        : mId(id), mPidfd(pidfd), mOutputPipe(outputPipe), mErrorPipe(errorPipe), mStarted(started) {}

    void closePipes();

    int mId;
    int mPidfd;
    int mOutputPipe;
    int mErrorPipe;
    std::chrono::steady_clock::time_point mStarted;
    bool mCollected = false;
    bool mDetached = false;
    std::string mPendingOutput;
    std::string mPendingError;
};

// Makes every child this process forks from now on, by whatever path, start with default
// signal dispositions and no blocked signals before it runs anything; false when that could
// not be arranged, and then no program may be started (Process::start fails with ENOMEM). Done
// as this library loads; a caller that starts programs some other way asks first. Programs
// started without a fork (posix_spawn, vfork, and so system and popen) are not covered: this
// code base starts none that way.
bool childrenStartWithDefaultSignals();

// The PATH a started program gets when its caller chooses none (see above), for programs
// something else starts on our behalf (the desktop's handler of a URL).
std::string startedProgramSearchPath();

// Makes this process's own PATH the one above, so that a program a library starts by name for
// us (GLib's start of the session bus, say) is found only in those folders, never in one the
// installer's caller put on its PATH. The installer does it first thing in its entry; false
// when the environment could not be changed.
bool searchProgramsOnlyInStartedProgramPath();

// The program file `name` names: `name` itself when it holds a "/", otherwise the first
// executable file of that name in the folders a started program gets as its PATH when the
// caller chooses none (see above). ENOENT when there is none.
std::error_code findProgram(const std::string& name, std::string& path);

// Sends a signal to a process of this user by its id, whoever started it, when `stillOurs`
// (asked while the process is held, so its number cannot pass to another program before the
// signal arrives) answers true; ESRCH when it is gone or `stillOurs` answers false.
std::error_code signalProcessIf(int processId, int signalNumber, const std::function<bool()>& stillOurs);

// Ends a process of this user by its id, whoever started it: SIGTERM, then SIGKILL when it
// has not ended after `grace`; returns once it has ended (a child of ours is left for its
// owner to collect). Success when it has ended, also when it was gone before; ETIMEDOUT when
// even SIGKILL did not end it within a few seconds; EPERM when it is not ours to end.
std::error_code stopProcess(int processId, std::chrono::milliseconds grace);

}  // namespace platform
