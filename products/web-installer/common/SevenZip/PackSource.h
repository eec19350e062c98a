#pragma once

#include "products/web-installer/common/SevenZip/ByteSource.h"
#include "products/web-installer/common/SevenZip/DecodeContext.h"

namespace sevenzip {

// A packed stream: `size` bytes of the archive from `offset` on, read straight into the
// caller's buffer. The cancellation poll is asked before every read.
class PackSource : public ByteSource {
public:
    PackSource(DecodeContext& context, uint64_t offset, uint64_t size)
        : mContext(context), mOffset(offset), mRemaining(size) {}

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

private:
    DecodeContext& mContext;
    uint64_t mOffset;
    uint64_t mRemaining;
};

}  // namespace sevenzip
