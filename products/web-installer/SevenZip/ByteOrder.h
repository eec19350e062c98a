/*
 * Reads and writes integers byte by byte, so the results do not depend on the machine's own byte
 * order or on alignment.
 */
#pragma once

#include <cstdint>

namespace sevenzip {

// The format stores its numbers little-endian; the converters' absolute addresses are kept
// big-endian.
inline uint64_t readLittleEndian(const uint8_t* bytes, int count) {
    // Goes from the last byte down: 34 12 with count 2 gives 0x1234. Count 0 gives 0; above 8 the
    // high bytes would be shifted out.
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline uint32_t readLittleEndian32(const uint8_t* bytes) { return static_cast<uint32_t>(readLittleEndian(bytes, 4)); }

inline uint32_t readBigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

inline void writeLittleEndian32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace sevenzip
