/*
 * Runs an external program on one path and returns what it printed together with how it ended.
 * describeFileType copies the program's name under a mutex, spawns it with a pipe as its standard
 * output, drains the pipe, and only then collects the exit status. A failure to start is reported
 * through startError, with no output.
 */
#include "platform/FileType.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace platform {
namespace {

const char kDefaultTool[] = "/usr/bin/file";

std::mutex& toolMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& toolOverride() {
    static std::string program;
    return program;
}

// Returns a copy, so the lock is not held while the program runs.
std::string currentTool() {
    std::lock_guard<std::mutex> lock(toolMutex());
    return toolOverride().empty() ? std::string(kDefaultTool) : toolOverride();
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() { reset(); }
    // Setting fd to -1 makes the destructor's later call do nothing after an early close.
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

}  // namespace

FileTypeDescription describeFileType(const std::string& path) {
    FileTypeDescription result;
    const std::string tool = currentTool();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        result.startError = errno;
        return result;
    }
    Descriptor readEnd{ends[0]};
    Descriptor writeEnd{ends[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate loses close-on-exec, so it survives into the program while both original pipe
    // ends close.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors other threads opened without close-on-exec stay ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // After "--" a path such as "-x" is read as a file name, not an option.
    std::vector<std::string> arguments = {tool, "-b", "--", path};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this copy stays open, read would never see end of file and the loop below would hang.
    writeEnd.reset();
    if (spawned != 0) {
        result.startError = spawned;
        return result;
    }

    char buffer[4096];
    while (true) {
        ssize_t count = read(readEnd.fd, buffer, sizeof buffer);
        if (count > 0) {
            result.output.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();

    // Waiting comes after draining: a child blocked on a full pipe would never exit.
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) {
        result.termination = FileTypeDescription::Termination::Exit;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termination = FileTypeDescription::Termination::Signal;
        result.exitStatus = WTERMSIG(status);
    }
    return result;
}

// An empty string brings back the default tool.
void setFileTypeToolForTesting(const std::string& program) {
    std::lock_guard<std::mutex> lock(toolMutex());
    toolOverride() = program;
}

}  // namespace platform
