#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "products/web-installer/SevenZip/ArchiveDatabase.h"
#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/StreamCrc.h"

namespace sevenzip {

// Decodes one folder: its coders stacked from its packed streams up to its unpacked stream,
// read in order. The coders are joined without recursion, in an order worked out from the
// folder's bind pairs.
class FolderDecoder {
public:
    // The most coders a folder may have (the format's writers use at most four, or five with
    // encryption).
    static constexpr uint32_t kMaxCoders = 16;

    // Whether the reader can decode the folder: every coder's method and properties known,
    // the coders joined into one tree ending in the folder's unpacked stream. Reads nothing
    // from the archive. False after recording why in `context` (Unsupported names the method).
    static bool check(DecodeContext& context, const StreamsInfo& streams, uint32_t folderIndex);

    // A decoder for a folder that passed check(); null after recording the failure.
    static std::unique_ptr<FolderDecoder> create(DecodeContext& context, const StreamsInfo& streams,
                                                 uint32_t folderIndex);

    // The next bytes of the folder's unpacked stream; `got` 0 once all of it was read. Data
    // that ends before the folder's size fails.
    bool read(uint8_t* buffer, std::size_t size, std::size_t& got);

    uint64_t remaining() const { return mRemaining; }

private:
    FolderDecoder(DecodeContext& context, std::unique_ptr<ByteSource> root, uint64_t size)
        : mContext(context), mRoot(std::move(root)), mRemaining(size) {}

    DecodeContext& mContext;
    std::unique_ptr<ByteSource> mRoot;
    uint64_t mRemaining;
    // The folder's checksum, checked over its whole unpacked stream as it passes: a mismatch
    // fails the read that takes the last bytes, which are not handed out.
    StreamCrc mCrc;
};

}  // namespace sevenzip
