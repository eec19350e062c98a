#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sevenzip {

// The CRC-32 that the archive gives for a stream (a packed stream, a folder's unpacked data,
// an entry), checked over the stream's bytes as they pass. Without one there is nothing to
// compute. A plain value, used by one reader at a time.
class StreamCrc {
public:
    explicit StreamCrc(std::optional<uint32_t> expected = std::nullopt) : mExpected(expected) {}

    // Takes the stream's next bytes; false when they are its last (`last`) and the checksum
    // does not match.
    bool pass(const uint8_t* data, std::size_t size, bool last);

private:
    std::optional<uint32_t> mExpected;
    uint32_t mCrc = 0;
};

}  // namespace sevenzip
