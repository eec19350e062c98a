#pragma once

// A program a test starts and stops by its pid: argument vector only (never a shell), the
// caller's environment with changes, standard input from a file, output and error to files.
// The child gets SIGKILL when the test process dies, so a crashed test leaves nothing running;
// the destructor stops it too.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        // A value sets the variable for the child, nullopt removes it.
        std::map<std::string, std::optional<std::string>> environment;
        std::string inputFile = "/dev/null";
        std::string outputFile = "/dev/null";
        std::string errorFile = "/dev/null";
    };

    explicit ChildProcess(const Options& options) {
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry(*variable);
            if (!options.environment.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : options.environment) {
            if (value) environment.push_back(name + "=" + *value);
        }
        std::vector<char*> argv;
        for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(&entry[0]);
        envp.push_back(nullptr);

        const pid_t parent = getpid();
        mPid = fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            redirect(options.inputFile, STDIN_FILENO, O_RDONLY);
            redirect(options.outputFile, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
            redirect(options.errorFile, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~ChildProcess() { stop(std::chrono::seconds(2)); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs the program to its end (at most `timeout`, then it is killed); its exit status, or
    // -1 when a signal ended it. Throws when it does not end in time.
    static int run(const Options& options, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        ChildProcess child(options);
        const std::optional<int> status = child.wait(timeout);
        if (!status) throw std::runtime_error(options.arguments.front() + " did not end in time");
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    int pid() const { return mPid; }
    bool running() {
        if (mPid <= 0) return false;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == 0) return true;
        mStatus = status;
        mPid = -1;
        return false;
    }

    // Waits for its end at most `timeout`; its wait status, nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return mStatus;
    }

    // SIGTERM, then SIGKILL when it has not ended within `grace`; collects its end.
    void stop(std::chrono::milliseconds grace) {
        if (!running()) return;
        kill(mPid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (running()) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }
    // Ends it at once, as a crash would.
    void kill9() {
        if (!running()) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    static void redirect(const std::string& path, int target, int flags) {
        const int descriptor = open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (descriptor < 0 || dup2(descriptor, target) < 0) _exit(126);
        close(descriptor);
    }

    pid_t mPid = -1;
    int mStatus = 0;
};

}  // namespace testsupport
