// Feeds arbitrary bytes to the 7z reader as an archive: the database, every entry's
// description, and every entry's data, as the installer reads them.

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "products/web-installer/SevenZip/ByteOrder.h"
#include "products/web-installer/SevenZip/MemoryArchiveInput.h"
#include "products/web-installer/SevenZip/SevenZipReader.h"

namespace {

// Each poll comes at most 256 KiB of output apart: this bounds one input's work to about
// 1 GiB of decoded data, however much its header claims.
constexpr int kMaxPolls = 4096;
constexpr std::size_t kSignatureHeaderSize = 32;

// Most mutations would only meet a checksum that no longer matches; making the header's
// checksums match what the input holds lets them reach the parser and the decoders.
void matchChecksums(std::vector<uint8_t>& archive) {
    if (archive.size() < kSignatureHeaderSize) return;
    const uint64_t offset = sevenzip::readLittleEndian(archive.data() + 12, 8);
    const uint64_t size = sevenzip::readLittleEndian(archive.data() + 20, 8);
    const uint64_t available = archive.size() - kSignatureHeaderSize;
    if (offset <= available && size <= available - offset) {
        const uint8_t* header = archive.data() + kSignatureHeaderSize + offset;
        sevenzip::writeLittleEndian32(archive.data() + 28, lzma_crc32(header, static_cast<std::size_t>(size), 0));
    }
    sevenzip::writeLittleEndian32(archive.data() + 8, lzma_crc32(archive.data() + 12, 20, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> archive(data, data + size);
    matchChecksums(archive);
    int polls = 0;
    SevenZipReader reader(std::make_unique<MemoryArchiveInput>(archive.data(), archive.size()),
                          [&polls] { return ++polls > kMaxPolls; });
    if (!reader.open()) return 0;
    SevenZipReader::Entry entry;
    for (std::size_t i = 0; i < reader.entryCount(); ++i) reader.describe(i, entry);
    while (reader.next(entry) == SevenZipReader::Step::Ready) {
        const void* block = nullptr;
        std::size_t length = 0;
        SevenZipReader::Step step;
        while ((step = reader.readBlock(block, length)) == SevenZipReader::Step::Ready) {
            // Touch the bytes handed out, so a read past the decoder's buffer shows.
            volatile uint8_t sink = length ? static_cast<const uint8_t*>(block)[length - 1] : 0;
            (void)sink;
        }
        if (step == SevenZipReader::Step::Failed) break;
    }
    return 0;
}
