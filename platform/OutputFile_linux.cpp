#include "platform/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::error_code systemError(int error) { return std::error_code(error, std::system_category()); }

}  // namespace

std::error_code OutputFile::open(const std::string& path, std::unique_ptr<OutputFile>& file) {
    return open(path, Mode::Replace, file);
}

std::error_code OutputFile::open(const std::string& path, Mode mode, std::unique_ptr<OutputFile>& file) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::Replace ? O_TRUNC : O_APPEND);
    const int descriptor = ::open(path.c_str(), flags, 0600);
    if (descriptor < 0) return systemError(errno);
    // A file that was already there keeps its mode through open(); an earlier, looser one
    // of ours is tightened through the descriptor, never through the path.
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        ::fchmod(descriptor, info.st_mode & 07700);
    }
    file.reset(new OutputFile(path, descriptor));
    return {};
}

OutputFile::~OutputFile() { ::close(mDescriptor); }

std::string OutputFile::reopenPath() const {
    // The descriptor's entry under /proc reopens the inode we hold, not whatever the path
    // names by then. Without /proc (an unusual sandbox) the path itself is the best left.
    const std::string viaProc = "/proc/self/fd/" + std::to_string(mDescriptor);
    struct stat held {};
    struct stat named {};
    if (::fstat(mDescriptor, &held) == 0 && ::stat(viaProc.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
        return viaProc;
    }
    return mPath;
}

std::error_code OutputFile::write(const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t result = ::write(mDescriptor, data + written, size - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return systemError(errno);
        }
        if (result == 0) return systemError(ENOSPC);
        written += static_cast<std::size_t>(result);
    }
    return {};
}

std::error_code OutputFile::size(int64_t& bytes) const {
    struct stat info {};
    if (::fstat(mDescriptor, &info) != 0) return systemError(errno);
    bytes = static_cast<int64_t>(info.st_size);
    return {};
}

}  // namespace platform
