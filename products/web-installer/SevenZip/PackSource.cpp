/*
 * Hands out a packed stream's bytes in archive order, counting down what is left so that no read
 * passes the stream's end.
 */
#include "products/web-installer/SevenZip/PackSource.h"

#include <algorithm>

namespace sevenzip {

bool PackSource::read(uint8_t* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (mRemaining == 0) return true;
    if (mContext.cancelled()) return false;
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(size, mRemaining));
    if (!mContext.readAt(mOffset, buffer, wanted, got)) return false;
    if (got < wanted) return mContext.fail(SevenZipError::InputEnd, "the archive ends inside its packed data");
    mOffset += got;
    mRemaining -= got;
    // Needs the lowered count: zero tells the checksum that the last byte has passed.
    if (!mCrc.pass(buffer, got, mRemaining == 0)) {
        return mContext.fail(SevenZipError::Crc, "a packed stream's checksum does not match");
    }
    return true;
}

}  // namespace sevenzip
