// Runs one test program apart from the other tests of the run, so that tests which start
// installers and clients, or drive windows, need not take turns:
//   corlith-test-isolated <program> [<argument>...]
// CORLITH_TEST_ISOLATION says what the program gets of its own (a list, "," between):
//   display    an X server (Xvfb) started for it and named in CORLITH_TEST_DISPLAY, stopped by
//              its process id once the program ends
//   processes  a view of processes of its own: a PID namespace with its own /proc, in which
//              the program is the first process after this one. An installer run there looks
//              at all of the user's processes as it always does, and finds only those of its
//              own test; whatever the test leaves running ends with the namespace. Its own
//              loopback too (a network namespace): the servers such a test starts and waits
//              for can meet no other test's on a port both picked.
// Without the variable (GoogleTest's listing of the tests, say) the program runs as it is.
//
// Root enters the namespaces directly. Any other user enters a user namespace first, with its
// own user and group mapped to themselves alone: the test runs as the same user, so the
// installer's checks of who owns a process or a file keep their meaning (files of other users
// show as the overflow user, never as the test's own). Where no namespace can be made (a
// container that forbids it), the tests take turns instead, by one lock file of the user's.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/testing/VirtualDisplay.h"

namespace {

// The process a signal this one is sent passes on to; 0 while there is none.
volatile sig_atomic_t gForwardTo = 0;

void forward(int signalNumber) {
    const pid_t target = gForwardTo;
    if (target > 0) kill(target, signalNumber);
}

// A test ended by ctest's time-out or a Ctrl-C hears it from whichever process ctest signals.
// Every forked child of ours starts with the default dispositions (platform/system's Process),
// so each process of the chain sets them again.
void forwardStopSignals() {
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signalNumber, &action, nullptr);
}

// The exit status a shell would give for how the child ended.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}

int waitFor(pid_t child) {
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return statusOf(waitStatus);
}

[[noreturn]] void runProgram(char** arguments) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signalNumber, &standard, nullptr);
    execvp(arguments[0], arguments);
    std::fprintf(stderr, "corlith-test-isolated: %s: %s\n", arguments[0], std::strerror(errno));
    _exit(127);
}

// Starts the program and answers its exit status once it ended.
int runChild(char** arguments) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) runProgram(arguments);
    gForwardTo = child;
    const int status = waitFor(child);
    gForwardTo = 0;
    return status;
}

bool writeFile(const char* path, const std::string& text) {
    const int descriptor = open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(descriptor);
    return written;
}

// The user namespace for a user who is not root: the same user and group, mapped to
// themselves alone, so that the mount of /proc is allowed there.
bool enterUserNamespace() {
    const uid_t user = getuid();
    const gid_t group = getgid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    return writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1") &&
           writeFile("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
}

// A new network namespace starts with its loopback down.
bool bringLoopbackUp() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(socket, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    close(socket);
    return up;
}

// The first process of the new PID namespace: mounts its /proc, brings its loopback up, tells `report` whether it
// could, then runs the program and reaps every process the namespace hands it until the
// program has ended. Its end ends every process left in the namespace.
[[noreturn]] void namespaceInit(char** arguments, int report) {
    const bool ready = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
                       bringLoopbackUp();
    const char answer = ready ? 'y' : 'n';
    const bool told = write(report, &answer, 1) == 1;
    close(report);
    if (!ready || !told) _exit(125);

    const pid_t program = fork();
    if (program < 0) _exit(1);
    if (program == 0) runProgram(arguments);
    gForwardTo = program;
    int status = 1;
    for (;;) {
        int waitStatus = 0;
        const pid_t ended = waitpid(-1, &waitStatus, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) break;
        if (ended == program) {
            status = statusOf(waitStatus);
            break;
        }
    }
    _exit(status);
}

// Runs the program in PID, mount and network namespaces of its own; false, with nothing run, when
// this machine makes none.
bool runInOwnNamespace(char** arguments, int& status) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    // Made by a child, so that this process stays as it was for the turn-taking fallback.
    const pid_t launcher = getpid();
    const pid_t entry = fork();
    if (entry < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (entry == 0) {
        close(report[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher) _exit(125);
        forwardStopSignals();
        const bool root = getuid() == 0;
        if ((!root && !enterUserNamespace()) || unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(125);
        const pid_t init = fork();
        if (init < 0) _exit(125);
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            forwardStopSignals();
            namespaceInit(arguments, report[1]);
        }
        close(report[1]);
        gForwardTo = init;
        _exit(waitFor(init));
    }
    close(report[1]);
    gForwardTo = entry;
    char answer = 'n';
    ssize_t got;
    while ((got = read(report[0], &answer, 1)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    const int entryStatus = waitFor(entry);
    gForwardTo = 0;
    if (got != 1 || answer != 'y') return false;
    status = entryStatus;
    return true;
}

// Every run of the user's takes turns there, whatever its build tree: they share the processes.
std::string turnsLockFile() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    return folder + "/corlith-test-turns-" + std::to_string(getuid()) + ".lock";
}

int runTakingTurns(char** arguments) {
    const std::string lockFile = turnsLockFile();
    // Never another user's file, nor one a link leads to, in a folder every user may write.
    const int lock = open(lockFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        std::fprintf(stderr, "corlith-test-isolated: no turn at %s: %s\n", lockFile.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat owner {};
    if (fstat(lock, &owner) != 0 || owner.st_uid != getuid() || flock(lock, LOCK_EX) != 0) {
        std::fprintf(stderr, "corlith-test-isolated: no turn at %s: not the user's own lock\n", lockFile.c_str());
        close(lock);
        return 1;
    }
    const int status = runChild(arguments);
    close(lock);
    return status;
}

bool listed(const std::string& list, const std::string& item) {
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [<argument>...]\n", argv[0]);
        return 2;
    }
    char** arguments = argv + 1;
    const char* wanted = std::getenv("CORLITH_TEST_ISOLATION");
    if (wanted == nullptr || *wanted == '\0') {
        execvp(arguments[0], arguments);
        std::fprintf(stderr, "corlith-test-isolated: %s: %s\n", arguments[0], std::strerror(errno));
        return 127;
    }
    const std::string isolation = wanted;
    unsetenv("CORLITH_TEST_ISOLATION");
    forwardStopSignals();
    // A ctest stopped by a signal leaves its tests running: the test then hears it too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    // Started out here, in the run's own namespaces: the server's lock file then names a
    // process every other X server can see, so no two servers take one display number.
    std::unique_ptr<platform::VirtualDisplay> display;
    if (listed(isolation, "display")) {
        if (const std::error_code error = platform::VirtualDisplay::start(std::chrono::seconds(30), display)) {
            std::fprintf(stderr, "corlith-test-isolated: no display: %s\n", error.message().c_str());
            return 1;
        }
        setenv("CORLITH_TEST_DISPLAY", display->name().c_str(), 1);
    }

    int status = 0;
    if (!listed(isolation, "processes")) {
        status = runChild(arguments);
    } else if (!runInOwnNamespace(arguments, status)) {
        std::fprintf(stderr, "corlith-test-isolated: no PID namespace here: taking turns with the other tests\n");
        status = runTakingTurns(arguments);
    }
    return status;
}
