#include "platform/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::error_code OutputFile::open(const std::string& path, std::unique_ptr<OutputFile>& file) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return std::error_code(errno, std::system_category());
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

}  // namespace platform
