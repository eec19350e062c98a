#pragma once

#include <cstdint>
#include <optional>

#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/StreamCrc.h"

namespace sevenzip {

// A packed stream: `size` bytes of the archive from `offset` on, read straight into the
// caller's buffer. The cancellation poll is asked before every read.
class PackSource : public ByteSource {
public:
    // With `crc`, the stream's bytes are checked against it as they pass; a mismatch fails the
    // read that takes the last of them.
    PackSource(DecodeContext& context, uint64_t offset, uint64_t size, std::optional<uint32_t> crc = std::nullopt)
        : mContext(context), mOffset(offset), mRemaining(size), mCrc(crc) {}

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

private:
    DecodeContext& mContext;
    uint64_t mOffset;
    uint64_t mRemaining;
    StreamCrc mCrc;
};

}  // namespace sevenzip
