#include "platform/system/Uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <uuid/uuid.h>

namespace platform {
namespace {

// The kernel's random bytes, drawn sixteen identifiers at a time: a request takes two
// identifiers, and one system call each was a tenth of its system calls. The bytes are the
// kernel's as they come, so the identifiers are as unpredictable as one call each made them.
constexpr std::size_t kDrawn = 16 * 16;

struct Drawn {
    unsigned char bytes[kDrawn];
    std::size_t used = kDrawn;
};

thread_local Drawn tDrawn;

// A child made by fork starts with a copy of the forking thread's bytes, which the parent
// goes on using: the child draws its own.
void forgetDrawnInChild() { tDrawn.used = kDrawn; }

// Fills `bytes` from the kernel's generator; false when it failed for another reason than an
// interruption.
bool drawFromKernel(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

void generateRandomUuid(unsigned char (&bytes)[16]) {
    static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, &forgetDrawnInChild) == 0;
    Drawn& drawn = tDrawn;
    if (!forkHandled) drawn.used = kDrawn;
    if (drawn.used + sizeof(bytes) > kDrawn) {
        // The kernel's generator directly: the library's own call also seeds a fallback
        // generator from the clock on every call.
        if (!drawFromKernel(drawn.bytes, kDrawn)) {
            uuid_generate_random(bytes);
            return;
        }
        drawn.used = 0;
    }
    std::memcpy(bytes, drawn.bytes + drawn.used, sizeof(bytes));
    // Handed out once: the copy kept here goes.
    std::memset(drawn.bytes + drawn.used, 0, sizeof(bytes));
    drawn.used += sizeof(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
}

}  // namespace platform
