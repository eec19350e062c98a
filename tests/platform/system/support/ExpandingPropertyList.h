#pragma once

// Binary property lists that are tiny on disk and huge as a tree: each level is an array
// whose every item is the level below, down to one short text. A reader that copies an
// object for every reference makes fanout^levels texts.

#include <cstdint>
#include <string>

namespace testing_support {

inline std::string bigEndian(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// Object 0 is the text "x"; object k (1 to levels) is an array of `fanout` references to
// object k - 1; the top object is the last. One-byte offsets and references: 43 +
// levels * (4 + fanout) bytes for a fanout of 15 to 255.
inline std::string expandingPropertyList(int levels, int fanout) {
    std::string objects = "\x51x";
    std::string offsets = bigEndian(8, 1);
    for (int level = 1; level <= levels; ++level) {
        offsets += bigEndian(8 + objects.size(), 1);
        objects += fanout < 15 ? std::string(1, static_cast<char>(0xA0 | fanout))
                               : std::string("\xAF\x10", 2) + static_cast<char>(fanout);
        objects += std::string(static_cast<size_t>(fanout), static_cast<char>(level - 1));
    }
    const uint64_t offsetTable = 8 + objects.size();
    return "bplist00" + objects + offsets + std::string(6, '\0') + bigEndian(1, 1) + bigEndian(1, 1) +
           bigEndian(static_cast<uint64_t>(levels) + 1, 8) + bigEndian(static_cast<uint64_t>(levels), 8) +
           bigEndian(offsetTable, 8);
}

}  // namespace testing_support
