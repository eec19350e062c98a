/*
 * Rebuilds x86 code by merging four input streams on demand. read() copies main stream bytes up to
 * a branch opcode, decodeBit() tells whether its operand was taken out, and if so four bytes from
 * the call or jump stream become a pending operand that the next turn of the loop hands out.
 * Position, previous byte, probabilities and pending bytes live on between calls, so the output
 * does not depend on how the caller sizes its buffers. A failure leaves this state halfway through
 * a step.
 */
#include "products/web-installer/SevenZip/Bcj2Source.h"

#include <algorithm>

namespace sevenzip {
namespace {

constexpr std::size_t kMainWindow = 262144;
constexpr std::size_t kSideWindow = 65536;
// Below this value the top byte of the range is zero, which is when decodeBit() shifts in another
// byte.
constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kProbabilityBits = 11;
constexpr unsigned kMoveBits = 5;
constexpr uint16_t kHalf = 1u << (kProbabilityBits - 1);
// Slots 0 to 255 belong to the byte before an E8, so these two come after them and bring the table
// to 258 entries.
constexpr std::size_t kJumpProbability = 256;
constexpr std::size_t kConditionalProbability = 257;

// Clearing the low bit covers E8 and E9 in one test. 0F 84 matches because 0x84 & 0xF0 is 0x80; 84
// after another byte is plain code.
bool isBranchOpcode(uint8_t previous, uint8_t byte) {
    return (byte & 0xFE) == 0xE8 || (previous == 0x0F && (byte & 0xF0) == 0x80);
}

}  // namespace

// Reads nothing yet: the first read() starts the range decoder, where a failure can be returned.
Bcj2Source::Bcj2Source(DecodeContext& context, std::array<std::unique_ptr<ByteSource>, 4> inputs, uint64_t unpackSize)
    : mContext(context),
      mMain(std::move(inputs[0]), kMainWindow),
      mCall(std::move(inputs[1]), kSideWindow),
      mJump(std::move(inputs[2]), kSideWindow),
      mRangeCoder(std::move(inputs[3]), kSideWindow),
      mRemaining(unpackSize) {
    mProbabilities.fill(kHalf);
}

bool Bcj2Source::nextByte(InputWindow& input, const char* stream, uint8_t& byte) {
    if (!input.fill()) return false;
    // A byte is asked for only when decoding needs it, so an end at this point is an error and not
    // a normal finish.
    if (input.ended()) return mContext.fail(SevenZipError::Data, std::string("BCJ2 ") + stream + " stream ends early");
    byte = *input.current();
    input.consume(1);
    return true;
}

bool Bcj2Source::startRangeDecoder() {
    mRangeStarted = true;
    // Five bytes pass through a 32-bit code, so the first is shifted out again: 00 12 34 56 78
    // leaves 0x12345678.
    for (int i = 0; i < 5; ++i) {
        uint8_t byte = 0;
        if (!nextByte(mRangeCoder, "range coder", byte)) return false;
        mCode = (mCode << 8) | byte;
    }
    return true;
}

bool Bcj2Source::decodeBit(uint16_t& probability, bool& bit) {
    if (mRange < kTopValue) {
        uint8_t byte = 0;
        if (!nextByte(mRangeCoder, "range coder", byte)) return false;
        mRange <<= 8;
        mCode = (mCode << 8) | byte;
    }
    // Splits the range in proportion to the chance of a 0 bit. At the start 0xFFFFFFFF >> 11 is
    // 0x1FFFFF, times 1024 gives a bound of 0x7FFFFC00. A 0 bit then moves the probability from
    // 1024 to 1056, a 1 bit to 992. The shift by 5 keeps it within 31 to 2017, so neither part of
    // the range is ever empty.
    const uint32_t bound = (mRange >> kProbabilityBits) * probability;
    if (mCode < bound) {
        mRange = bound;
        probability = static_cast<uint16_t>(probability + (((1u << kProbabilityBits) - probability) >> kMoveBits));
        bit = false;
    } else {
        mRange -= bound;
        mCode -= bound;
        probability = static_cast<uint16_t>(probability - (probability >> kMoveBits));
        bit = true;
    }
    return true;
}

bool Bcj2Source::read(uint8_t* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    // The unpacked size decides the end, before any input is touched, so an empty output never
    // starts the range decoder.
    if (mRemaining == 0) return true;
    if (mContext.cancelled()) return false;
    if (!mRangeStarted && !startRangeDecoder()) return false;
    while (got < size && mRemaining > 0) {
        // An operand may be cut by the end of the buffer: with one byte free, one is handed out
        // and three wait for the next call. These bytes skip the opcode test.
        if (mPendingBegin < mPendingEnd) {
            const std::size_t count = std::min<uint64_t>({mPendingEnd - mPendingBegin, size - got, mRemaining});
            std::copy(mPending.begin() + mPendingBegin, mPending.begin() + mPendingBegin + count, buffer + got);
            mPendingBegin += count;
            got += count;
            mRemaining -= count;
            mPosition += count;
            continue;
        }
        if (!mMain.fill()) return false;
        if (mMain.ended()) return mContext.fail(SevenZipError::Data, "BCJ2 main stream ends early");

        // Copy plain code up to and with the next branch opcode.
        const uint8_t* input = mMain.current();
        const std::size_t limit = std::min<uint64_t>({mMain.available(), size - got, mRemaining});
        uint8_t previous = mPrevious;
        std::size_t count = 0;
        bool branch = false;
        while (count < limit) {
            const uint8_t byte = input[count];
            buffer[got + count] = byte;
            ++count;
            if (isBranchOpcode(previous, byte)) {
                branch = true;
                break;
            }
            previous = byte;
        }
        mMain.consume(count);
        got += count;
        mRemaining -= count;
        mPosition += count;
        if (!branch) {
            // Kept for the next turn or call, so that a 0F at the end of one buffer still pairs
            // with an 84 at the start of the next.
            mPrevious = previous;
            continue;
        }
        const uint8_t opcode = buffer[got - 1];
        mPrevious = opcode;
        // An opcode that ends the output has no operand and no bit.
        if (mRemaining == 0) break;
        // Uses the local previous, which still holds the byte before the opcode; mPrevious has
        // already moved on to the opcode itself.
        const std::size_t context = opcode == 0xE8   ? previous
                                    : opcode == 0xE9 ? kJumpProbability
                                                     : kConditionalProbability;
        bool converted = false;
        if (!decodeBit(mProbabilities[context], converted)) return false;
        // The operand was left in the main stream, so its bytes are copied as plain code and are
        // themselves tested for opcodes.
        if (!converted) continue;

        InputWindow& targets = opcode == 0xE8 ? mCall : mJump;
        uint32_t target = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = 0;
            if (!nextByte(targets, opcode == 0xE8 ? "call" : "jump", byte)) return false;
            target = (target << 8) | byte;
        }
        // mPosition already counts the opcode. With the opcode at offset 0x10 it is 0x11 and the
        // operand ends at 0x15, so target 0x100 gives 0xEB, stored as EB 00 00 00. A backward
        // branch wraps around in unsigned arithmetic, as its two's complement form needs.
        const uint32_t relative = target - static_cast<uint32_t>(mPosition + 4);
        for (int i = 0; i < 4; ++i) mPending[static_cast<std::size_t>(i)] = static_cast<uint8_t>(relative >> (8 * i));
        mPendingBegin = 0;
        mPendingEnd = 4;
        mPrevious = mPending[3];
    }
    return true;
}

}  // namespace sevenzip
