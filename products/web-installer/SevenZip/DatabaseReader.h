#pragma once

#include <cstddef>

#include "products/web-installer/SevenZip/ArchiveDatabase.h"
#include "products/web-installer/SevenZip/DecodeContext.h"

namespace sevenzip {

// Reads an archive's database: the signature header at the start, the header it points to
// at the end, decoded first when it is packed (the cancellation poll is asked while it is).
// Checks that every folder can be decoded. Reads nothing of the packed data otherwise.
class DatabaseReader {
public:
    // The largest header, plain or unpacked, that is read: several times what an archive of
    // a million entries needs.
    static constexpr std::size_t kMaxHeaderSize = 64u << 20;

    // False after recording the failure in `context`: NoArchive without the signature,
    // InputEnd when the header lies past the archive's end, Crc for a checksum that does not
    // match, Unsupported for a version or method the reader does not know, Archive for a
    // damaged structure.
    static bool read(DecodeContext& context, ArchiveDatabase& database);
};

}  // namespace sevenzip
