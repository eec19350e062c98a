/*
 * Carries a running CRC-32 across calls and compares it at the last.
 */
#include "products/web-installer/SevenZip/StreamCrc.h"

#include <lzma.h>

namespace sevenzip {

bool StreamCrc::pass(const uint8_t* data, std::size_t size, bool last) {
    if (!mExpected) return true;
    // Continues the previous sum, so pieces must come in stream order.
    mCrc = lzma_crc32(data, size, mCrc);
    return !last || mCrc == *mExpected;
}

}  // namespace sevenzip
