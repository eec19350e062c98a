/*
 * Decodes one LZMA, LZMA2 or stored stream with a raw liblzma decoder fed from another ByteSource.
 * The constructor only turns the coder's properties into liblzma options; filters, a smaller
 * dictionary and an allocator can be added until the first read, which builds the chain and starts
 * the decoder. Each read then runs liblzma straight into the caller's buffer and refills the
 * look-ahead once it is used up. Stored input is wrapped as LZMA2 on the way in, because a raw
 * chain has to end in an LZMA coder. The count of unpacked bytes still owed decides when the
 * stream is over.
 */
#include "products/web-installer/SevenZip/LzmaSource.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "products/web-installer/SevenZip/ByteOrder.h"

namespace sevenzip {
namespace {

constexpr std::size_t kMaxFilters = 3;
// An uncompressed LZMA2 chunk holds at most 64 KiB behind its three header bytes.
constexpr std::size_t kStoredChunk = 65536;
constexpr uint8_t kStoredFirstChunk = 0x01;  // uncompressed, dictionary reset
constexpr uint8_t kStoredNextChunk = 0x02;   // uncompressed
constexpr uint8_t kLzma2End = 0x00;
constexpr uint64_t kSmallestScannedChunk = 16384;

// Sizes alternate between 2 and 3 times a power of two: code 0 gives 2 << 11 = 4 KiB, code 1 gives
// 3 << 11 = 6 KiB, code 24 gives 2 << 23 = 16 MiB. Code 40 would be 2 << 31, one more than 32 bits
// hold, hence the largest value instead.
uint32_t lzma2Dictionary(uint8_t code) {
    if (code >= 40) return 0xFFFFFFFFu;
    return (2u | (code & 1u)) << (code / 2 + 11);
}

// The dictionary the data can actually use: never more than its unpacked size.
uint32_t usableDictionary(uint32_t declared, uint64_t unpackSize) {
    uint64_t size = std::min<uint64_t>(declared, unpackSize);
    // The floor wins over the unpacked size: 100 bytes of data still get liblzma's minimum of 4
    // KiB.
    return static_cast<uint32_t>(std::max<uint64_t>(size, LZMA_DICT_SIZE_MIN));
}

SevenZipError errorOf(lzma_ret result, bool inputEnded) {
    switch (result) {
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR: return SevenZipError::Memory;
        case LZMA_OPTIONS_ERROR:
        case LZMA_UNSUPPORTED_CHECK: return SevenZipError::Unsupported;
        // liblzma's answer when it can make no progress: a truncated stream if the input has
        // ended, damaged data otherwise.
        case LZMA_BUF_ERROR: return inputEnded ? SevenZipError::InputEnd : SevenZipError::Data;
        default: return SevenZipError::Data;
    }
}

void* allocateThroughPages(void* pages, std::size_t count, std::size_t size) {
    // Dividing avoids the overflow it tests for; a wrapped product would give liblzma a smaller
    // block than it asked for. The null answer reaches the caller as LZMA_MEM_ERROR.
    if (count != 0 && size > SIZE_MAX / count) return nullptr;
    return static_cast<DictionaryPages*>(pages)->allocate(count * size);
}

void releaseThroughPages(void* pages, void* block) { static_cast<DictionaryPages*>(pages)->release(block); }

}  // namespace

struct LzmaSource::Impl {
    DecodeContext& context;
    std::unique_ptr<ByteSource> input;
    Coder coder;
    // Unpacked bytes not handed out yet.
    uint64_t remaining;
    lzma_options_lzma lzmaOptions{};
    std::array<Filter, kMaxFilters> filters{};
    std::size_t filterCount = 0;
    // Slot i of this array or of deltaOptions belongs to filters[i], whichever kind that is; the
    // chain points into them.
    std::array<lzma_options_bcj, kMaxFilters> branchOptions{};
    std::array<lzma_options_delta, kMaxFilters> deltaOptions{};

    // The stream keeps a pointer to this member after allocateThrough(), so it has to stay at one
    // address until lzma_end.
    lzma_allocator allocator{};
    lzma_stream stream = LZMA_STREAM_INIT;
    bool started = false;
    bool finished = false;
    bool inputEnded = false;
    bool storedEndSent = false;
    bool firstStoredChunk = true;
    // Left unzeroed: only what the input wrote is read, and a stream of stored chunks or a
    // small header writes a fraction of it, whose other pages are then never made present.
    std::unique_ptr<uint8_t[]> buffer;

    Impl(DecodeContext& context, std::unique_ptr<ByteSource> input, Coder coder, uint64_t unpackSize)
        : context(context), input(std::move(input)), coder(coder), remaining(unpackSize) {}
    // Frees through the stream's allocator, so the pages given to allocateThrough() must still
    // exist here.
    ~Impl() { lzma_end(&stream); }

    bool start() {
        started = true;
        // Room for three filters, the coder and the terminator. liblzma lists a chain in encoding
        // order, so the coder comes last although it is the first to work when decoding.
        std::array<lzma_filter, kMaxFilters + 2> chain{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < filterCount; ++i) {
            const Filter& filter = filters[i];
            lzma_filter& entry = chain[count++];
            entry.id = filter.id;
            if (filter.id == LZMA_FILTER_DELTA) {
                deltaOptions[i].type = LZMA_DELTA_TYPE_BYTE;
                deltaOptions[i].dist = filter.deltaDistance;
                entry.options = &deltaOptions[i];
            } else {
                branchOptions[i].start_offset = filter.startOffset;
                entry.options = &branchOptions[i];
            }
        }
        // LZMA1EXT takes the unpacked size from the options, which lets a stream without an end
        // marker finish.
        chain[count].id = coder == Coder::Lzma ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2;
        chain[count].options = &lzmaOptions;
        chain[++count].id = LZMA_VLI_UNKNOWN;

        // UINT64_MAX is liblzma's answer for a chain it does not support. Asking first keeps an
        // oversized dictionary from being allocated at all.
        const uint64_t memory = lzma_raw_decoder_memusage(chain.data());
        if (memory == UINT64_MAX)
            return context.fail(SevenZipError::Unsupported, "liblzma refuses the coder's options");
        if (memory > kMaxDecoderMemory) {
            return context.fail(SevenZipError::Memory,
                                "the decoder would need " + std::to_string(memory >> 20) + " MiB");
        }
        const lzma_ret result = lzma_raw_decoder(&stream, chain.data());
        if (result != LZMA_OK) return context.fail(errorOf(result, false), "liblzma cannot start the decoder");
        buffer.reset(new uint8_t[kLookAheadSize]);
        return true;
    }

    // Overwrites the buffer next_in points into, so it may run only when avail_in is 0. An empty
    // read marks the input as ended, and read() then stops calling this.
    bool refill() {
        std::size_t got = 0;
        if (coder != Coder::Stored) {
            if (!input->read(buffer.get(), kLookAheadSize, got)) return false;
            if (got == 0) inputEnded = true;
            stream.next_in = buffer.get();
            stream.avail_in = got;
            return true;
        }
        if (storedEndSent) {
            inputEnded = true;
            return true;
        }
        // Three bytes stay free in front for the chunk header. A read is limited to 65536 bytes,
        // the most the header's 16-bit size can express.
        if (!input->read(buffer.get() + 3, kStoredChunk, got)) return false;
        // The stored bytes are used up: the end marker goes out alone, and the refill after it
        // reports the end of input.
        if (got == 0) {
            buffer[0] = kLzma2End;
            storedEndSent = true;
            stream.next_in = buffer.get();
            stream.avail_in = 1;
            return true;
        }
        // LZMA2 requires the first chunk of a stream to reset the dictionary.
        buffer[0] = firstStoredChunk ? kStoredFirstChunk : kStoredNextChunk;
        // The size is kept minus one, high byte first: 1000 bytes give 999, so 03 E7, and a full
        // chunk gives FF FF.
        buffer[1] = static_cast<uint8_t>((got - 1) >> 8);
        buffer[2] = static_cast<uint8_t>(got - 1);
        firstStoredChunk = false;
        stream.next_in = buffer.get();
        stream.avail_in = got + 3;
        return true;
    }

    // Returns after the first step that yields bytes, so `got` may be less than `size`; steps that
    // yield none are repeated. True with `got` at 0 means the stream is complete.
    bool read(uint8_t* out, std::size_t size, std::size_t& got) {
        got = 0;
        if (!started && !start()) return false;
        while (!finished && remaining > 0) {
            if (context.cancelled()) return false;
            if (stream.avail_in == 0 && !inputEnded && !refill()) return false;
            // Output room is capped by what is still owed, so surplus data in the stream never
            // gets out. Once nothing is owed the loop ends without waiting for an end marker.
            const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(size, remaining));
            stream.next_out = out;
            stream.avail_out = wanted;
            const lzma_ret result = lzma_code(&stream, LZMA_RUN);
            const std::size_t produced = wanted - stream.avail_out;
            remaining -= produced;
            if (result == LZMA_STREAM_END) {
                finished = true;
                // `got` is still 0 here, so bytes produced by this last step are not reported.
                if (remaining > 0) return context.fail(SevenZipError::Data, "a coder's stream ends before its size");
            } else if (result != LZMA_OK) {
                return context.fail(errorOf(result, inputEnded), "liblzma cannot decode the data");
            }
            if (produced > 0) {
                got = produced;
                return true;
            }
            if (inputEnded && stream.avail_in == 0 && remaining > 0) {
                return context.fail(SevenZipError::InputEnd, "a coder's packed stream ends early");
            }
        }
        finished = true;
        return true;
    }
};

bool LzmaSource::checkCoder(Coder coder, const uint8_t* properties, std::size_t size, std::string& problem) {
    switch (coder) {
        case Coder::Lzma: {
            // One byte of lc, lp and pb, then four of dictionary size; the constructor reads all
            // five and relies on this check.
            if (size < 5) {
                problem = "LZMA properties are missing";
                return false;
            }
            // The byte is lc + 9 * (lp + 5 * pb): 93 gives lc 3, lp 0 and pb 2.
            const unsigned packed = properties[0];
            const unsigned lc = packed % 9;
            const unsigned lp = (packed / 9) % 5;
            // From 225 on, pb would pass 4.
            if (packed >= 9 * 5 * 5 || lc + lp > LZMA_LCLP_MAX) {
                problem = "LZMA properties beyond what liblzma decodes";
                return false;
            }
            return true;
        }
        case Coder::Lzma2:
            if (size < 1 || properties[0] > 40) {
                problem = "LZMA2 dictionary size is invalid";
                return false;
            }
            return true;
        case Coder::Stored: return true;
    }
    return false;
}

bool LzmaSource::readFilter(uint64_t filterId, const uint8_t* properties, std::size_t size, Filter& filter,
                            std::string& problem) {
    filter = Filter();
    filter.id = filterId;
    if (filterId == LZMA_FILTER_DELTA) {
        if (size != 1) {
            problem = "delta distance is missing";
            return false;
        }
        // Stored minus one: 0 means a distance of 1, 255 means 256.
        filter.deltaDistance = properties[0] + 1u;
        return true;
    }
    // Without properties a branch converter starts at offset 0, as the reset above left it.
    if (size == 0) return true;
    if (size != 4) {
        problem = "branch converter properties are invalid";
        return false;
    }
    filter.startOffset = readLittleEndian32(properties);
    return true;
}

LzmaSource::LzmaSource(DecodeContext& context, std::unique_ptr<ByteSource> input, Coder coder,
                       const uint8_t* properties, uint64_t unpackSize)
    : mImpl(std::make_unique<Impl>(context, std::move(input), coder, unpackSize)) {
    lzma_options_lzma& options = mImpl->lzmaOptions;
    switch (coder) {
        case Coder::Lzma: {
            // The preset fills the fields that the properties do not set.
            lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
            const unsigned packed = properties[0];
            options.lc = packed % 9;
            options.lp = (packed / 9) % 5;
            options.pb = packed / 45;
            options.dict_size = usableDictionary(readLittleEndian32(properties + 1), unpackSize);
            // The size is known from the folder; an end marker after it is allowed as well.
            options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            // The size goes in as two halves: 5 GiB, 0x140000000, becomes low 0x40000000 and high
            // 1.
            options.ext_size_low = static_cast<uint32_t>(unpackSize);
            options.ext_size_high = static_cast<uint32_t>(unpackSize >> 32);
            break;
        }
        case Coder::Lzma2:
            lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
            options.dict_size = usableDictionary(lzma2Dictionary(properties[0]), unpackSize);
            break;
        case Coder::Stored:
            lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
            // Stored chunks never refer back to earlier bytes, so one chunk's worth is enough for
            // any unpacked size.
            options.dict_size = static_cast<uint32_t>(kStoredChunk);
            break;
    }
}

LzmaSource::~LzmaSource() = default;

bool LzmaSource::holdsOnlyStoredChunks(DecodeContext& context, uint64_t offset, uint64_t size) {
    const uint64_t end = offset + size;
    // A packer stores 64 KiB a chunk; a stream of much smaller chunks is not worth a read for
    // each, and decodes with the dictionary it declares.
    uint64_t readsLeft = size / kSmallestScannedChunk + 2;
    uint8_t head[3];
    // Steps from header to header without reading the data between. A 1 MiB stream may take
    // 1048576 / 16384 + 2 = 66 reads, while chunks of 64 KiB need only 17.
    while (offset < end && readsLeft-- > 0) {
        std::size_t got = 0;
        if (!context.peekAt(offset, head, static_cast<std::size_t>(std::min<uint64_t>(sizeof head, end - offset)),
                            got) ||
            got == 0)
            return false;
        if (head[0] == kLzma2End) return true;
        // Fewer than three bytes are enough for the end marker tested above, but not for a chunk
        // header.
        if ((head[0] != kStoredFirstChunk && head[0] != kStoredNextChunk) || got < sizeof head) return false;
        // 03 E7 in the size bytes moves on by 3 + 999 + 1 = 1003 bytes.
        offset += sizeof head + ((static_cast<uint64_t>(head[1]) << 8) | head[2]) + 1;
    }
    // Either the stream ran out without an end marker or the reads did.
    return false;
}

void LzmaSource::useStoredChunkDictionary() {
    // Once started, the decoder has its dictionary, so a late call changes nothing.
    if (!mImpl->started) mImpl->lzmaOptions.dict_size = static_cast<uint32_t>(kStoredChunk);
}

bool LzmaSource::addFilterOnTop(const Filter& filter) {
    Impl& impl = *mImpl;
    if (impl.started || impl.filterCount == kMaxFilters) return false;
    // The front filter is the last to work when decoding, so a new one on top goes to slot 0: with
    // x86 held, adding delta gives delta, x86. Moving from the back keeps the overlapping entries
    // intact.
    std::move_backward(impl.filters.begin(), impl.filters.begin() + static_cast<std::ptrdiff_t>(impl.filterCount),
                       impl.filters.begin() + static_cast<std::ptrdiff_t>(impl.filterCount) + 1);
    impl.filters[0] = filter;
    ++impl.filterCount;
    return true;
}

// liblzma must free a block through the allocator that made it, so this cannot change after
// start().
void LzmaSource::allocateThrough(DictionaryPages& pages) {
    mImpl->allocator = lzma_allocator{allocateThroughPages, releaseThroughPages, &pages};
    mImpl->stream.allocator = &mImpl->allocator;
}

bool LzmaSource::read(uint8_t* buffer, std::size_t size, std::size_t& got) { return mImpl->read(buffer, size, got); }

}  // namespace sevenzip
