#pragma once

#include <cstddef>
#include <cstdint>

namespace sevenzip {

// Reads the fields of a 7z header from a span of bytes that its owner keeps alive. Every
// read checks that its bytes are there first: a read that would pass the end fails and
// leaves the position where it was.
class HeaderCursor {
public:
    HeaderCursor(const uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool readByte(uint8_t& value);
    // The format's variable-length number: the first byte's leading one bits say how many
    // little-endian bytes follow, its remaining bits are the value's highest ones.
    bool readNumber(uint64_t& value);
    bool readUInt32(uint32_t& value);
    // A view of the next `count` bytes, which are then passed.
    bool readSpan(uint64_t count, const uint8_t*& span);
    bool skip(uint64_t count);

    std::size_t remaining() const { return mSize - mPosition; }

private:
    const uint8_t* mData;
    std::size_t mSize;
    std::size_t mPosition = 0;
};

}  // namespace sevenzip
