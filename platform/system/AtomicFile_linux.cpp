/*
 * Replaces a file by filling a temporary sibling and renaming it over the target. One error code
 * keeps the first failure: once it is set, the later steps are skipped, except closing the
 * descriptor and removing the temporary file.
 */
#include "platform/system/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code writeAll(int descriptor, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (written == 0) return {ENOSPC, std::system_category()};
        // A write may take only part of the bytes: with 4 of 10 written, the next round starts at
        // byte 4 with 6 left.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::error_code AtomicFile::replace(const std::string& path, const void* data, std::size_t size, unsigned mode) {
    if (path.empty() || path.back() == '/') return {EINVAL, std::system_category()};
    // A writable copy, because mkostemp puts the name it chose in place of the X's.
    std::vector<char> pattern(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    pattern.insert(pattern.end(), suffix.begin(), suffix.end());
    pattern.push_back('\0');
    // mkstemp creates the file exclusively, owner-only, so nobody can slip in between.
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) return lastError();
    const std::string temporary(pattern.data());

    std::error_code error;
    if (::fchmod(descriptor, mode) != 0) error = lastError();
    if (!error) error = writeAll(descriptor, static_cast<const unsigned char*>(data), size);
    // Flushed before the rename, so that the new name does not come to stand for content still
    // missing from the disk.
    if (!error && ::fsync(descriptor) != 0) error = lastError();
    if (::close(descriptor) != 0 && !error) error = lastError();
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = lastError();
    if (error) ::unlink(temporary.c_str());
    return error;
}

}  // namespace platform
