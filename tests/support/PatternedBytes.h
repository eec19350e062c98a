#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Bytes that do not repeat in 64 KiB steps, so a chunk written twice or out of order shows.
inline std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

}  // namespace testsupport
