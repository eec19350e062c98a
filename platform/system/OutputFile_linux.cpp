#include "platform/system/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

std::error_code systemError(int error) { return std::error_code(error, std::system_category()); }

}  // namespace

std::error_code OutputFile::open(const std::string& path, Mode mode, std::unique_ptr<OutputFile>& file) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::Replace ? O_TRUNC : O_APPEND);
    const int descriptor = ::open(path.c_str(), flags, 0600);
    if (descriptor < 0) return systemError(errno);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        const int error = errno;
        ::close(descriptor);
        return systemError(error);
    }
    // A file that was already there keeps its mode through open(); an earlier, looser one
    // of ours is tightened through the descriptor, never through the path.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(descriptor, info.st_mode & 07700);
    file.reset(
        new OutputFile(path, descriptor, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)));
    return {};
}

std::error_code OutputFile::createBeside(const std::string& target, std::unique_ptr<OutputFile>& file) {
    if (target.empty() || target.back() == '/') return systemError(EINVAL);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return systemError(EISDIR);
        if (S_ISLNK(existing.st_mode)) return systemError(ELOOP);
        // A device, a pipe or a socket is not content to replace: renaming a file over
        // /dev/null would break every program that writes there.
        if (!S_ISREG(existing.st_mode)) return systemError(EEXIST);
    }
    std::string pattern = target + ".XXXXXX";
    // Created exclusively and owner-only: nobody can have opened it before us.
    const int descriptor = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (descriptor < 0) return systemError(errno);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(pattern.c_str());
        return systemError(error);
    }
    file.reset(
        new OutputFile(pattern, descriptor, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)));
    return {};
}

OutputFile::~OutputFile() {
    if (mDescriptor >= 0) ::close(mDescriptor);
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

std::error_code OutputFile::readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& count) const {
    count = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return {};
    for (;;) {
        const ssize_t got = ::pread(mDescriptor, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return {};
        }
        if (errno != EINTR) return systemError(errno);
    }
}

std::error_code OutputFile::size(int64_t& bytes) const {
    struct stat info {};
    if (::fstat(mDescriptor, &info) != 0) return systemError(errno);
    bytes = static_cast<int64_t>(info.st_size);
    return {};
}

std::error_code OutputFile::close() {
    if (mDescriptor < 0) return {};
    const int descriptor = mDescriptor;
    mDescriptor = -1;
    // Linux releases the descriptor even when close reports an error; retrying could close a
    // descriptor another thread has been given meanwhile.
    if (::close(descriptor) != 0 && errno != EINTR) return systemError(errno);
    return {};
}

std::error_code OutputFile::removeIfUnchanged() {
    struct stat named {};
    if (::lstat(mPath.c_str(), &named) != 0) return errno == ENOENT ? std::error_code() : systemError(errno);
    if (!S_ISREG(named.st_mode) || static_cast<uint64_t>(named.st_dev) != mDevice ||
        static_cast<uint64_t>(named.st_ino) != mInode) {
        return systemError(EEXIST);
    }
    if (::unlink(mPath.c_str()) != 0 && errno != ENOENT) return systemError(errno);
    return {};
}

std::error_code OutputFile::renameOver(const std::string& target) {
    struct stat named {};
    if (::lstat(mPath.c_str(), &named) != 0) return systemError(errno);
    if (!S_ISREG(named.st_mode) || static_cast<uint64_t>(named.st_dev) != mDevice ||
        static_cast<uint64_t>(named.st_ino) != mInode) {
        return systemError(EEXIST);
    }
    // What was put at the target since the file was made is judged as createBeside judges it.
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        return systemError(S_ISDIR(existing.st_mode) ? EISDIR : EEXIST);
    }
    if (::rename(mPath.c_str(), target.c_str()) != 0) return systemError(errno);
    mPath = target;
    return {};
}

}  // namespace platform
