/*
 * Reads bytes, numbers and spans from a header in memory, moving a position forward. Each read
 * first checks what remains, and on false leaves the position where it was.
 */
#include "products/web-installer/SevenZip/HeaderCursor.h"

#include "products/web-installer/SevenZip/ByteOrder.h"

namespace sevenzip {

bool HeaderCursor::readByte(uint8_t& value) {
    if (mPosition >= mSize) return false;
    value = mData[mPosition++];
    return true;
}

bool HeaderCursor::readNumber(uint64_t& value) {
    if (mPosition >= mSize) return false;
    // The leading one bits count the bytes that follow, lowest first; the bits after the first
    // zero are the value's highest. 0x81 0x02 gives 0x02 | 1 << 8 = 258.
    const uint8_t first = mData[mPosition];
    int extra = 0;
    while (extra < 8 && (first & (0x80u >> extra)) != 0) ++extra;
    if (remaining() < 1u + static_cast<std::size_t>(extra)) return false;
    uint64_t result = 0;
    for (int i = 0; i < extra; ++i) result |= static_cast<uint64_t>(mData[mPosition + 1 + i]) << (8 * i);
    // 0xFF leaves no value bits, and a shift by 64 would be undefined.
    if (extra < 8) {
        const uint64_t high = first & ((0x80u >> extra) - 1u);
        result |= high << (8 * extra);
    }
    mPosition += 1 + static_cast<std::size_t>(extra);
    value = result;
    return true;
}

bool HeaderCursor::readUInt32(uint32_t& value) {
    if (remaining() < 4) return false;
    value = readLittleEndian32(mData + mPosition);
    mPosition += 4;
    return true;
}

bool HeaderCursor::readSpan(uint64_t count, const uint8_t*& span) {
    // Compared before the cast, which could cut a huge count short.
    if (count > remaining()) return false;
    span = mData + mPosition;
    mPosition += static_cast<std::size_t>(count);
    return true;
}

bool HeaderCursor::skip(uint64_t count) {
    const uint8_t* ignored = nullptr;
    return readSpan(count, ignored);
}

}  // namespace sevenzip
