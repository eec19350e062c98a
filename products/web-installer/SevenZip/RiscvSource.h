#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"

namespace sevenzip {

// The RISC-V branch converter's decoder (liblzma 5.4 has none). The packer stored the
// targets of calls (JAL with rd x1 or x5) and of AUIPC pairs (AUIPC followed by an
// instruction whose rs1 is AUIPC's rd) as absolute addresses; this turns them back into
// pc-relative ones. Instructions are looked at every two bytes, eight bytes at a time;
// the last bytes of the stream, too few for a pair, pass unchanged.
class RiscvSource : public ByteSource {
public:
    RiscvSource(DecodeContext& context, std::unique_ptr<ByteSource> input, uint32_t startOffset);

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

    // Converts `data` in place, `data[0]` being at stream position `position` (plus the
    // start offset); answers how many leading bytes are final. Bytes after that need more
    // data behind them before they can be judged.
    static std::size_t decode(uint8_t* data, std::size_t size, uint32_t position);

private:
    DecodeContext& mContext;
    std::unique_ptr<ByteSource> mInput;
    std::vector<uint8_t> mBuffer;
    uint32_t mPosition;      // stream position of mBuffer[0], start offset included (wraps)
    std::size_t mBegin = 0;  // next byte to hand out
    std::size_t mFinal = 0;  // bytes before this are converted
    std::size_t mEnd = 0;    // bytes held
    bool mInputEnded = false;
};

}  // namespace sevenzip
