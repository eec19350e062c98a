#include "products/web-installer/SevenZip/DatabaseReader.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "products/web-installer/SevenZip/ByteOrder.h"
#include "products/web-installer/SevenZip/DatabaseParser.h"
#include "products/web-installer/SevenZip/FolderDecoder.h"
#include "products/web-installer/SevenZip/HeaderCursor.h"

namespace sevenzip {
namespace {

constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t kSignatureHeaderSize = 32;
constexpr uint64_t kHeaderId = 0x01;
constexpr uint64_t kEncodedHeaderId = 0x17;
// A packed header unpacks to a header; one that unpacks to another packed one is allowed a
// few times over, never without end.
constexpr int kMaxHeaderLayers = 4;
constexpr std::size_t kChunk = 65536;

bool unpackHeader(DecodeContext& context, const StreamsInfo& streams, std::vector<uint8_t>& header) {
    if (streams.folders.empty())
        return context.fail(SevenZipError::Archive, "damaged header: a packed header without data");
    const FolderInfo& folder = streams.folders[0];
    const uint64_t size = streams.mainSize(folder);
    if (size > DatabaseReader::kMaxHeaderSize) {
        return context.fail(SevenZipError::Memory, "a header of " + std::to_string(size >> 20) + " MiB");
    }
    std::unique_ptr<FolderDecoder> decoder = FolderDecoder::create(context, streams, 0);
    if (!decoder) return false;
    // Grows with what is really decoded, never ahead of it.
    std::vector<uint8_t> unpacked;
    unpacked.reserve(static_cast<std::size_t>(std::min<uint64_t>(size, kChunk)));
    std::vector<uint8_t> chunk(kChunk);
    for (;;) {
        std::size_t got = 0;
        if (!decoder->read(chunk.data(), chunk.size(), got)) return false;
        if (got == 0) break;
        unpacked.insert(unpacked.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    header = std::move(unpacked);
    return true;
}

}  // namespace

bool DatabaseReader::read(DecodeContext& context, ArchiveDatabase& database) {
    const uint64_t archiveSize = context.archiveSize();
    uint8_t start[kSignatureHeaderSize] = {};
    std::size_t got = 0;
    if (!context.readAt(0, start, kSignatureHeaderSize, got)) return false;
    if (got < sizeof kSignature || std::memcmp(start, kSignature, sizeof kSignature) != 0) {
        return context.fail(SevenZipError::NoArchive, "no 7z signature");
    }
    if (got < kSignatureHeaderSize)
        return context.fail(SevenZipError::InputEnd, "the archive ends inside its first header");
    if (start[6] != 0) return context.fail(SevenZipError::Unsupported, "format version " + std::to_string(start[6]));
    if (lzma_crc32(start + 12, kSignatureHeaderSize - 12, 0) != readLittleEndian(start + 8, 4)) {
        return context.fail(SevenZipError::Crc, "the first header's checksum does not match");
    }
    const uint64_t headerOffset = readLittleEndian(start + 12, 8);
    const uint64_t headerSize = readLittleEndian(start + 20, 8);
    const uint32_t headerCrc = readLittleEndian32(start + 28);
    if (headerSize == 0) return true;  // an archive without entries
    const uint64_t available = archiveSize - kSignatureHeaderSize;
    if (headerOffset > available || headerSize > available - headerOffset) {
        return context.fail(SevenZipError::InputEnd, "the archive ends before its header");
    }
    if (headerSize > kMaxHeaderSize) {
        return context.fail(SevenZipError::Memory, "a header of " + std::to_string(headerSize >> 20) + " MiB");
    }
    std::vector<uint8_t> header(static_cast<std::size_t>(headerSize));
    if (!context.readExactly(kSignatureHeaderSize + headerOffset, header.data(), header.size())) return false;
    if (lzma_crc32(header.data(), header.size(), 0) != headerCrc) {
        return context.fail(SevenZipError::Crc, "the header's checksum does not match");
    }

    for (int layer = 0; layer <= kMaxHeaderLayers; ++layer) {
        HeaderCursor cursor(header.data(), header.size());
        DatabaseParser parser(context, cursor, archiveSize);
        uint64_t id = 0;
        if (!cursor.readNumber(id)) return context.fail(SevenZipError::Archive, "damaged header: it is empty");
        if (id == kHeaderId) {
            if (!parser.readHeader(database)) return false;
            for (uint32_t f = 0; f < database.streams.folders.size(); ++f) {
                if (!FolderDecoder::check(context, database.streams, f)) return false;
            }
            return true;
        }
        if (id != kEncodedHeaderId) return context.fail(SevenZipError::Archive, "damaged header: unknown kind");
        StreamsInfo packed;
        if (!parser.readStreamsInfo(packed) || !unpackHeader(context, packed, header)) return false;
    }
    return context.fail(SevenZipError::Archive, "damaged header: packed too many times over");
}

}  // namespace sevenzip
