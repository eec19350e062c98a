#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/DictionaryPages.h"

namespace sevenzip {

// An LZMA or LZMA2 coder decoded by liblzma, with up to three of liblzma's branch
// converters or delta filters on top of it in the same decoder. A filter over a stream that
// is not LZMA-coded (stored bytes, another converter's output) runs over a "stored" coder:
// the input is handed to liblzma as uncompressed LZMA2 chunks, which it copies through.
//
// Reads the input through a 256 KiB look-ahead buffer and asks the cancellation poll before
// every step of the decoder. Never hands out more than the coder's unpacked size; a stream
// that ends before it fails. The dictionary is never larger than the unpacked size, and a
// decoder that would need more than kMaxDecoderMemory fails with Memory before allocating.
class LzmaSource : public ByteSource {
public:
    enum class Coder { Lzma, Lzma2, Stored };

    struct Filter {
        uint64_t id = 0;  // liblzma's filter identifier
        uint32_t startOffset = 0;
        uint32_t deltaDistance = 1;
    };

    static constexpr std::size_t kLookAheadSize = 262144;
    // The largest dictionary the format's writer offers on 64-bit systems, and some room for
    // the decoder's own state.
    static constexpr uint64_t kMaxDecoderMemory = (1536ull << 20) + (1ull << 20);

    // Whether liblzma can decode a coder with these properties; `problem` says why not.
    static bool checkCoder(Coder coder, const uint8_t* properties, std::size_t size, std::string& problem);
    // Reads a filter's properties into `filter`; `problem` says why they cannot be used.
    static bool readFilter(uint64_t filterId, const uint8_t* properties, std::size_t size, Filter& filter,
                           std::string& problem);

    // Whether the LZMA2 stream of `size` bytes at `offset` of the archive holds uncompressed
    // chunks only, up to its end marker: nothing of it is then ever copied from the dictionary,
    // and one chunk's worth of dictionary decodes it. Reads the three bytes that head each
    // chunk, at most one read for each 16 KiB of the stream, not counted as the archive's
    // bytes read. False for anything else (a
    // compressed chunk, a stream cut short, chunks smaller on average, a failed read, recorded
    // in `context` as any read's), which decodes with the dictionary it declares.
    static bool holdsOnlyStoredChunks(DecodeContext& context, uint64_t offset, uint64_t size);

    // `properties` passed checkCoder beforehand and need not outlive the call.
    LzmaSource(DecodeContext& context, std::unique_ptr<ByteSource> input, Coder coder, const uint8_t* properties,
               uint64_t unpackSize);
    ~LzmaSource() override;
    LzmaSource(const LzmaSource&) = delete;
    LzmaSource& operator=(const LzmaSource&) = delete;

    // Runs `filter` on this source's output. False, leaving the source unchanged, when the
    // decoder takes no more filters or reading has begun.
    bool addFilterOnTop(const Filter& filter);

    // Decodes an LZMA2 coder with one uncompressed chunk's dictionary, for a stream
    // holdsOnlyStoredChunks() answered true for: a dictionary the size the stream declares
    // would be written through once and never read. Before reading begins.
    void useStoredChunkDictionary();

    // The decoder's memory comes from `pages`, which outlives the source, for the dictionary to
    // be prepared ahead of the decoder. Before reading begins.
    void allocateThrough(DictionaryPages& pages);

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace sevenzip
