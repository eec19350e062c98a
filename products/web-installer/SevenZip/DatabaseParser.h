#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "products/web-installer/SevenZip/ArchiveDatabase.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/HeaderCursor.h"

namespace sevenzip {

// Parses the structures of a 7z header. Every count, index, size and offset is checked
// against the bytes left in the header, the structures read before it and the archive's
// size before it is used, so what is allocated stays in proportion to the header itself.
// Nothing recurses. A failure is recorded in the context: Archive for a damaged structure,
// InputEnd for data said to lie past the archive's end, Unsupported for what the format
// allows but the reader does not read (data kept outside the header), Data for a name that
// is not UTF-16.
class DatabaseParser {
public:
    DatabaseParser(DecodeContext& context, HeaderCursor& cursor, uint64_t archiveSize)
        : mContext(context), mCursor(cursor), mArchiveSize(archiveSize) {}

    // The header's content after its kHeader identifier.
    bool readHeader(ArchiveDatabase& database);
    // A StreamsInfo block (that of a packed header after its kEncodedHeader identifier).
    bool readStreamsInfo(StreamsInfo& streams);

private:
    bool damaged(const char* what);
    bool readId(uint64_t& id);
    bool readCount(uint64_t& count, uint64_t limit, const char* what);
    bool skipProperty();
    bool readBits(HeaderCursor& cursor, uint64_t count, std::vector<bool>& bits);
    bool readDigests(HeaderCursor& cursor, uint64_t count, std::vector<bool>& defined, std::vector<uint32_t>& crcs);
    bool readPackInfo(StreamsInfo& streams);
    bool readUnpackInfo(StreamsInfo& streams);
    bool readFolder(StreamsInfo& streams, FolderInfo& folder);
    // readFolder's steps: one coder's method, stream counts and properties; the bind pairs, which
    // mark the inputs and outputs they join; the packed streams, which take the inputs left.
    bool readCoder(StreamsInfo& streams, CoderInfo& coder);
    bool readBindPairs(StreamsInfo& streams, FolderInfo& folder, std::vector<bool>& inputBound,
                       std::vector<bool>& outputBound);
    bool readPackedStreams(StreamsInfo& streams, FolderInfo& folder, std::vector<bool>& inputBound);
    bool readSubStreamsInfo(StreamsInfo& streams);
    void useOneSubstreamPerFolder(StreamsInfo& streams);
    bool readFilesInfo(ArchiveDatabase& database);
    bool readNames(HeaderCursor& cursor, std::vector<FileInfo>& files, std::string& names);
    bool assignStreams(const StreamsInfo& streams, std::vector<FileInfo>& files, const std::vector<bool>& emptyStream,
                       const std::vector<bool>& emptyFile, const std::vector<bool>& anti);

    DecodeContext& mContext;
    HeaderCursor& mCursor;
    const uint64_t mArchiveSize;
};

}  // namespace sevenzip
