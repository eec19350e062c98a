#pragma once

// Helpers for tests that touch the file system: a private temporary folder, the user's
// folders pointed into it, and running a check as an unprivileged user (tests run as root,
// for whom every permission check passes).

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder below the system's temporary folder (or below `base`), removed with
// everything in it.
class TestFolder {
public:
    explicit TestFolder(const std::filesystem::path& base = std::filesystem::path()) {
        const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
        std::string pattern = (parent / "corlith-test-XXXXXX").string();
        char* made = mkdtemp(&pattern[0]);
        if (made) mPath = made;
    }
    ~TestFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

    // Writes `content` to `name` below the folder, making parent folders; returns the path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string full = *this / name;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string makeFolder(const std::string& name) const {
        std::string full = *this / name;
        std::filesystem::create_directories(full);
        return full;
    }

private:
    std::string mPath;
};

// The permission bits of the item itself (a link is not followed); 0 when there is none.
inline unsigned modeOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The whole content of a file, read as bytes; empty when it cannot be read.
inline std::string fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, old] : mSaved) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (mSaved.count(name)) return;
        const char* old = std::getenv(name.c_str());
        mSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> mSaved;
};

// A temporary home with every per-user folder inside it, so nothing reaches the real home.
class TestHome {
public:
    TestHome() {
        mEnvironment.set("HOME", mFolder / "home");
        mEnvironment.set("XDG_STATE_HOME", mFolder / "home/.local/state");
        mEnvironment.set("XDG_DATA_HOME", mFolder / "home/.local/share");
        mEnvironment.set("XDG_CACHE_HOME", mFolder / "home/.cache");
        mEnvironment.set("XDG_CONFIG_HOME", mFolder / "home/.config");
        mEnvironment.set("TMPDIR", mFolder / "tmp");
        mFolder.makeFolder("home");
        mFolder.makeFolder("tmp");
    }
    const TestFolder& folder() const { return mFolder; }
    std::string home() const { return mFolder / "home"; }
    ScopedEnvironment& environment() { return mEnvironment; }

private:
    TestFolder mFolder;
    ScopedEnvironment mEnvironment;
};

// Runs `check` in a child process as the given user and group and returns what it
// answered; empty when the child could not be started or did not finish normally. The
// paths the check uses must be reachable by that user.
inline std::optional<bool> runAsUser(uid_t uid, gid_t gid, const std::function<bool()>& check) {
    pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
        _exit(check() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
    return WEXITSTATUS(status) == 1;
}

// The same as the user "nobody".
inline std::optional<bool> runAsNobody(const std::function<bool()>& check) {
    struct passwd* nobody = getpwnam("nobody");
    return runAsUser(nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534, check);
}

// A named pipe: opening it for reading blocks until a writer comes, which makes a file
// system that does not answer.
inline bool makeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

// A socket's name in the file system: it exists, but nobody, not even root, can open it as
// a file.
inline bool makeSocketFile(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// While it lives, this process can open no more files ("Too many open files"): its open
// files limit is lowered and filled up with descriptors of /dev/null. Keep to calls that
// need no descriptor while it lives.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &mLimit);
        struct rlimit lowered = mLimit;
        // Low enough to fill quickly; what the process holds already stays open.
        if (lowered.rlim_cur > 256) lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            mDescriptors.push_back(descriptor);
        }
    }
    ~NoDescriptorsLeft() {
        for (int descriptor : mDescriptors) close(descriptor);
        setrlimit(RLIMIT_NOFILE, &mLimit);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

private:
    struct rlimit mLimit {};
    std::vector<int> mDescriptors;
};

// Lets "nobody" into the folder and every folder above it up to the temporary folder.
inline void openToEveryone(const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path top = fs::temp_directory_path();
    for (fs::path p = folder; !p.empty() && p != top && p != p.root_path(); p = p.parent_path()) {
        std::error_code ignored;
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ignored);
    }
}

}  // namespace testing_support
