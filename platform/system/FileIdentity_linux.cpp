/*
 * Turns the result of one stat or fstat call into a FileIdentity. Both entry points share one
 * conversion, so a path and a descriptor that lead to the same unchanged file give equal
 * identities; a failed call gives the default one.
 */
#include "platform/system/FileIdentity.h"

#include <sys/stat.h>

namespace platform {
namespace {

int64_t nanoseconds(const struct timespec& time) {
    // Widened before multiplying, so the product is computed in 64 bits: 1 s and 500000000 ns give
    // 1500000000.
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

FileIdentity identityFrom(const struct stat& facts) {
    FileIdentity identity;
    identity.exists = true;
    identity.regularFile = S_ISREG(facts.st_mode);
    identity.device = static_cast<uint64_t>(facts.st_dev);
    identity.inode = static_cast<uint64_t>(facts.st_ino);
    identity.size = static_cast<int64_t>(facts.st_size);
    identity.modifiedNanoseconds = nanoseconds(facts.st_mtim);
    identity.changedNanoseconds = nanoseconds(facts.st_ctim);
    return identity;
}

}  // namespace

FileIdentity FileIdentity::of(const std::string& path) {
    struct stat facts {};
    if (path.empty() || ::stat(path.c_str(), &facts) != 0) return FileIdentity();
    return identityFrom(facts);
}

FileIdentity FileIdentity::ofOpenFile(int descriptor) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) return FileIdentity();
    return identityFrom(facts);
}

}  // namespace platform
