#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/InputWindow.h"

namespace sevenzip {

// The decoder of the x86 four-stream branch converter (BCJ2). The main stream is the code
// with the four bytes after some CALL (E8), JMP (E9) and conditional jump (0F 80..8F) opcodes
// taken out; a range-coded stream of bits says, opcode by opcode, whether that happened, and
// the absolute targets of those taken out follow in the call stream (for E8) or the jump
// stream (the others) as big-endian 32-bit numbers. Putting them back relative to the
// position after the four bytes restores the code.
//
// The bit probabilities are adaptive: one for each byte that can precede an E8, one for E9
// and one for the conditional jumps; 11-bit values starting at one half.
class Bcj2Source : public ByteSource {
public:
    // Inputs in the coder's order: main, call, jump, range coder.
    Bcj2Source(DecodeContext& context, std::array<std::unique_ptr<ByteSource>, 4> inputs, uint64_t unpackSize);

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

private:
    bool nextByte(InputWindow& input, const char* stream, uint8_t& byte);
    bool startRangeDecoder();
    bool decodeBit(uint16_t& probability, bool& bit);

    DecodeContext& mContext;
    InputWindow mMain;
    InputWindow mCall;
    InputWindow mJump;
    InputWindow mRangeCoder;
    uint64_t mRemaining;
    uint64_t mPosition = 0;  // output bytes so far
    uint8_t mPrevious = 0;   // the last byte written
    std::array<uint16_t, 258> mProbabilities;
    uint32_t mRange = 0xFFFFFFFFu;
    uint32_t mCode = 0;
    bool mRangeStarted = false;
    // A restored operand not yet handed out whole.
    std::array<uint8_t, 4> mPending{};
    std::size_t mPendingBegin = 0;
    std::size_t mPendingEnd = 0;
};

}  // namespace sevenzip
