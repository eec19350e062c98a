#include "platform/system/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include <uuid/uuid.h>

namespace platform {

void generateRandomUuid(unsigned char (&bytes)[16]) {
    // The kernel's generator directly: the library's own call also seeds a fallback generator
    // from the clock on every call, several times the cost of the identifier for every request.
    std::size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            uuid_generate_random(bytes);
            return;
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
}

}  // namespace platform
