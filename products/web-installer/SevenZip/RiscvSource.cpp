#include "products/web-installer/SevenZip/RiscvSource.h"

#include <algorithm>
#include <cstring>

#include "products/web-installer/SevenZip/ByteOrder.h"

namespace sevenzip {
namespace {

constexpr std::size_t kBufferSize = 262144;
constexpr uint32_t kAuipcOpcode = 0x17;
constexpr uint8_t kJalWithLinkOpcode = 0xEF;  // JAL's opcode with rd's lowest bit set

uint32_t rdOf(uint32_t instruction) { return (instruction >> 7) & 0x1F; }
uint32_t rs1Of(uint32_t instruction) { return (instruction >> 15) & 0x1F; }

}  // namespace

std::size_t RiscvSource::decode(uint8_t* data, std::size_t size, uint32_t position) {
    std::size_t i = 0;
    while (i + 8 <= size) {
        uint8_t* at = data + i;
        const uint32_t pc = position + static_cast<uint32_t>(i);
        if (at[0] == kJalWithLinkOpcode) {
            // Only JAL x1 and JAL x5 (calls) were converted: rd's other bits are clear.
            if ((at[1] & 0x0D) != 0) {
                i += 2;
                continue;
            }
            // Stored: the target's bits 20..17 in byte 1's high half, 16..9 in byte 2, 8..1 in
            // byte 3. Put back: the J-type immediate, imm[20|10:1|11|19:12] in bits 31..12.
            const uint32_t target = (static_cast<uint32_t>(at[1] & 0xF0) << 13) | (static_cast<uint32_t>(at[2]) << 9) |
                                    (static_cast<uint32_t>(at[3]) << 1);
            const uint32_t offset = target - pc;
            at[1] = static_cast<uint8_t>((at[1] & 0x0F) | ((offset >> 8) & 0xF0));
            at[2] = static_cast<uint8_t>(((offset >> 16) & 0x0F) | ((offset >> 7) & 0x10) | ((offset << 4) & 0xE0));
            at[3] = static_cast<uint8_t>(((offset >> 4) & 0x7F) | ((offset >> 13) & 0x80));
            i += 4;
            continue;
        }
        if ((at[0] & 0x7F) != kAuipcOpcode) {
            i += 2;
            continue;
        }
        uint32_t first = readLittleEndian32(at);
        uint32_t second = 0;
        const uint32_t rd = rdOf(first);
        if (rd != 0 && rd != 2) {
            // The packer turns every real pair into the pair form below, so an AUIPC with
            // another rd followed by what looks like its pair (rs1 is AUIPC's rd, a 32-bit
            // instruction) is how it kept original bytes that had the pair form's shape.
            second = readLittleEndian32(at + 4);
            const bool looksPaired = rs1Of(second) == rd && (second & 3) == 3;
            if (!looksPaired) {
                i += 6;
                continue;
            }
            const uint32_t address = (first & 0xFFFFF000) + (second >> 20);
            first = kAuipcOpcode | (2u << 7) | (second << 12);
            second = address;
        } else {
            // The packer's pair form: AUIPC with rd x2 whose immediate holds the paired
            // instruction's low 20 bits (a 32-bit instruction whose rs1 is neither x0 nor x2),
            // followed by the absolute address in big-endian order. AUIPC with rd x0 (a
            // landing pad) is never converted.
            const uint32_t pairedRs1 = first >> 27;
            const bool pairForm = rd == 2 && ((first >> 12) & 3) == 3 && pairedRs1 != 0 && pairedRs1 != 2;
            if (!pairForm) {
                i += 4;
                continue;
            }
            const uint32_t address = readBigEndian32(at + 4) - pc;
            second = (first >> 12) | (address << 20);
            // AUIPC's upper immediate is rounded for the paired one's sign-extended 12 bits.
            first = kAuipcOpcode | (pairedRs1 << 7) | ((address + 0x800) & 0xFFFFF000);
        }
        writeLittleEndian32(at, first);
        writeLittleEndian32(at + 4, second);
        i += 8;
    }
    return i;
}

RiscvSource::RiscvSource(DecodeContext& context, std::unique_ptr<ByteSource> input, uint32_t startOffset)
    : mContext(context), mInput(std::move(input)), mBuffer(kBufferSize), mPosition(startOffset) {}

bool RiscvSource::read(uint8_t* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        if (mFinal > mBegin) {
            got = std::min(size, mFinal - mBegin);
            std::memcpy(buffer, mBuffer.data() + mBegin, got);
            mBegin += got;
            return true;
        }
        if (mInputEnded) return true;
        if (mBegin > 0) {
            // Fewer than eight bytes wait for more; move them to the front.
            std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
            mPosition += static_cast<uint32_t>(mBegin);
            mFinal -= mBegin;
            mEnd -= mBegin;
            mBegin = 0;
        }
        if (mContext.cancelled()) return false;
        std::size_t added = 0;
        if (!mInput->read(mBuffer.data() + mEnd, mBuffer.size() - mEnd, added)) return false;
        if (added == 0) {
            mInputEnded = true;
            mFinal = mEnd;
            continue;
        }
        mEnd += added;
        mFinal += decode(mBuffer.data() + mFinal, mEnd - mFinal, mPosition + static_cast<uint32_t>(mFinal));
    }
}

}  // namespace sevenzip
