#include "products/web-installer/SevenZip/DatabaseParser.h"

#include <algorithm>
#include <string>

#include "products/web-installer/SevenZip/FolderDecoder.h"

namespace sevenzip {
namespace {

// Property identifiers of the format's header.
enum PropertyId : uint64_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kWinAttributes = 0x15,
};

constexpr uint64_t kSignatureHeaderSize = 32;
constexpr uint32_t kMaxStreamsPerCoder = 32;
// Beyond any archive the format's writers make; keeps indices well inside 32 bits.
constexpr uint64_t kMaxItems = 1u << 28;

std::size_t countSet(const std::vector<bool>& bits) {
    return static_cast<std::size_t>(std::count(bits.begin(), bits.end(), true));
}

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

bool DatabaseParser::damaged(const char* what) {
    return mContext.fail(SevenZipError::Archive, std::string("damaged header: ") + what);
}

bool DatabaseParser::readId(uint64_t& id) { return mCursor.readNumber(id) || damaged("it ends early"); }

bool DatabaseParser::readCount(uint64_t& count, uint64_t limit, const char* what) {
    if (!mCursor.readNumber(count)) return damaged("it ends early");
    if (count > limit || count > kMaxItems) return damaged(what);
    return true;
}

bool DatabaseParser::skipProperty() {
    uint64_t size = 0;
    if (!mCursor.readNumber(size) || !mCursor.skip(size)) return damaged("a property runs past its end");
    return true;
}

bool DatabaseParser::readBits(HeaderCursor& cursor, uint64_t count, std::vector<bool>& bits) {
    if ((count + 7) / 8 > cursor.remaining()) return damaged("a bit field runs past its end");
    bits.assign(static_cast<std::size_t>(count), false);
    uint8_t byte = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i % 8 == 0) cursor.readByte(byte);
        bits[i] = (byte & (0x80u >> (i % 8))) != 0;
    }
    return true;
}

bool DatabaseParser::readDigests(HeaderCursor& cursor, uint64_t count, std::vector<bool>& defined,
                                 std::vector<uint32_t>& crcs) {
    uint8_t allDefined = 0;
    if (!cursor.readByte(allDefined)) return damaged("checksums run past their end");
    if (allDefined != 0) {
        defined.assign(static_cast<std::size_t>(count), true);
    } else if (!readBits(cursor, count, defined)) {
        return false;
    }
    if (countSet(defined) * 4 > cursor.remaining()) return damaged("checksums run past their end");
    crcs.assign(defined.size(), 0);
    for (std::size_t i = 0; i < defined.size(); ++i) {
        if (defined[i]) cursor.readUInt32(crcs[i]);
    }
    return true;
}

bool DatabaseParser::readPackInfo(StreamsInfo& streams) {
    uint64_t packPosition = 0;
    uint64_t count = 0;
    if (!mCursor.readNumber(packPosition)) return damaged("it ends early");
    if (!readCount(count, mCursor.remaining(), "too many packed streams")) return false;
    uint64_t id = 0;
    if (!readId(id)) return false;
    if (id == kSize) {
        streams.packSizes.reserve(static_cast<std::size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t size = 0;
            if (!mCursor.readNumber(size)) return damaged("it ends early");
            streams.packSizes.push_back(size);
        }
        if (!readId(id)) return false;
    } else if (count > 0) {
        return damaged("packed stream sizes are missing");
    }
    streams.packHasCrc.assign(streams.packSizes.size(), false);
    streams.packCrcs.assign(streams.packSizes.size(), 0);
    if (id == kCrc) {
        if (!readDigests(mCursor, count, streams.packHasCrc, streams.packCrcs) || !readId(id)) return false;
        streams.packHasCrc.resize(streams.packSizes.size(), false);
        streams.packCrcs.resize(streams.packSizes.size(), 0);
    }
    while (id != kEnd) {
        if (!skipProperty() || !readId(id)) return false;
    }
    // The packed streams lie one after the other from the end of the signature header on.
    const uint64_t available = mArchiveSize - kSignatureHeaderSize;
    if (packPosition > available)
        return mContext.fail(SevenZipError::InputEnd, "packed data lies past the archive's end");
    uint64_t offset = kSignatureHeaderSize + packPosition;
    for (uint64_t size : streams.packSizes) {
        if (size > mArchiveSize - offset)
            return mContext.fail(SevenZipError::InputEnd, "packed data lies past the archive's end");
        streams.packOffsets.push_back(offset);
        offset += size;
    }
    return true;
}

bool DatabaseParser::readFolder(StreamsInfo& streams, FolderInfo& folder) {
    uint64_t coderCount = 0;
    if (!mCursor.readNumber(coderCount)) return damaged("it ends early");
    if (coderCount == 0) return damaged("a folder without coders");
    if (coderCount > FolderDecoder::kMaxCoders) {
        return mContext.fail(SevenZipError::Unsupported, "a folder with " + std::to_string(coderCount) + " coders");
    }
    folder.firstCoder = static_cast<uint32_t>(streams.coders.size());
    folder.coderCount = static_cast<uint32_t>(coderCount);
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    for (uint64_t c = 0; c < coderCount; ++c) {
        CoderInfo coder;
        if (!readCoder(streams, coder)) return false;
        inputs += coder.inStreams;
        outputs += coder.outStreams;
        streams.coders.push_back(coder);
    }
    folder.outStreamCount = outputs;

    std::vector<bool> inputBound(inputs, false);
    std::vector<bool> outputBound(outputs, false);
    if (!readBindPairs(streams, folder, inputBound, outputBound)) return false;
    if (!readPackedStreams(streams, folder, inputBound)) return false;
    folder.mainOutStream =
        static_cast<uint32_t>(std::find(outputBound.begin(), outputBound.end(), false) - outputBound.begin());
    return true;
}

bool DatabaseParser::readCoder(StreamsInfo& streams, CoderInfo& coder) {
    uint8_t flags = 0;
    if (!mCursor.readByte(flags)) return damaged("it ends early");
    const unsigned idSize = flags & 0x0F;
    if (idSize > 8) return mContext.fail(SevenZipError::Unsupported, "a method identifier longer than 8 bytes");
    if (flags & 0x80) return mContext.fail(SevenZipError::Unsupported, "alternative methods");
    const uint8_t* idBytes = nullptr;
    if (!mCursor.readSpan(idSize, idBytes)) return damaged("it ends early");
    for (unsigned i = 0; i < idSize; ++i) coder.methodId = (coder.methodId << 8) | idBytes[i];
    if (flags & 0x10) {
        uint64_t in = 0;
        uint64_t out = 0;
        if (!mCursor.readNumber(in) || !mCursor.readNumber(out)) return damaged("it ends early");
        if (in == 0 || out == 0 || in > kMaxStreamsPerCoder || out > kMaxStreamsPerCoder) {
            return damaged("a coder's stream counts are out of range");
        }
        coder.inStreams = static_cast<uint32_t>(in);
        coder.outStreams = static_cast<uint32_t>(out);
    }
    if (flags & 0x20) {
        uint64_t size = 0;
        const uint8_t* bytes = nullptr;
        if (!mCursor.readNumber(size) || !mCursor.readSpan(size, bytes))
            return damaged("coder properties run past their end");
        coder.propertiesOffset = static_cast<uint32_t>(streams.properties.size());
        coder.propertiesSize = static_cast<uint32_t>(size);
        streams.properties.insert(streams.properties.end(), bytes, bytes + size);
    }
    return true;
}

bool DatabaseParser::readBindPairs(StreamsInfo& streams, FolderInfo& folder, std::vector<bool>& inputBound,
                                   std::vector<bool>& outputBound) {
    // Every output but the folder's own feeds exactly one input.
    const uint64_t inputs = inputBound.size();
    const uint64_t outputs = outputBound.size();
    folder.firstBindPair = static_cast<uint32_t>(streams.bindPairs.size());
    folder.bindPairCount = static_cast<uint32_t>(outputs - 1);
    for (uint32_t b = 0; b < folder.bindPairCount; ++b) {
        uint64_t in = 0;
        uint64_t out = 0;
        if (!mCursor.readNumber(in) || !mCursor.readNumber(out)) return damaged("it ends early");
        if (in >= inputs || out >= outputs || inputBound[in] || outputBound[out])
            return damaged("a bind pair is invalid");
        inputBound[in] = outputBound[out] = true;
        streams.bindPairs.push_back({static_cast<uint32_t>(in), static_cast<uint32_t>(out)});
    }
    return true;
}

bool DatabaseParser::readPackedStreams(StreamsInfo& streams, FolderInfo& folder, std::vector<bool>& inputBound) {
    const uint64_t inputs = inputBound.size();
    if (inputs < folder.bindPairCount + uint64_t{1}) return damaged("a folder without packed streams");
    folder.packedStreamCount = static_cast<uint32_t>(inputs - folder.bindPairCount);
    folder.firstPackedStream = static_cast<uint32_t>(streams.packedInStreams.size());
    // A lone packed stream feeds the one input no bind pair took, and is not listed.
    if (folder.packedStreamCount == 1) {
        const auto unbound = std::find(inputBound.begin(), inputBound.end(), false);
        streams.packedInStreams.push_back(static_cast<uint32_t>(unbound - inputBound.begin()));
        return true;
    }
    for (uint32_t k = 0; k < folder.packedStreamCount; ++k) {
        uint64_t in = 0;
        if (!mCursor.readNumber(in)) return damaged("it ends early");
        if (in >= inputs || inputBound[in]) return damaged("a packed stream index is invalid");
        inputBound[in] = true;
        streams.packedInStreams.push_back(static_cast<uint32_t>(in));
    }
    return true;
}

bool DatabaseParser::readUnpackInfo(StreamsInfo& streams) {
    uint64_t id = 0;
    if (!readId(id)) return false;
    if (id != kFolder) return damaged("folders are missing");
    uint64_t count = 0;
    if (!readCount(count, mCursor.remaining(), "too many folders")) return false;
    uint8_t external = 0;
    if (!mCursor.readByte(external)) return damaged("it ends early");
    if (external != 0) return mContext.fail(SevenZipError::Unsupported, "folders kept outside the header");
    // Made as they are read, so a count that the header cannot back allocates nothing.
    for (uint64_t f = 0; f < count; ++f) {
        FolderInfo folder;
        if (!readFolder(streams, folder)) return false;
        streams.folders.push_back(folder);
    }
    if (streams.packedInStreams.size() > streams.packSizes.size())
        return damaged("folders use more packed streams than listed");

    if (!readId(id)) return false;
    if (id != kCodersUnpackSize) return damaged("unpacked sizes are missing");
    for (FolderInfo& folder : streams.folders) {
        folder.firstUnpackSize = static_cast<uint32_t>(streams.unpackSizes.size());
        for (uint32_t i = 0; i < folder.outStreamCount; ++i) {
            uint64_t size = 0;
            if (!mCursor.readNumber(size)) return damaged("it ends early");
            streams.unpackSizes.push_back(size);
        }
    }
    if (!readId(id)) return false;
    if (id == kCrc) {
        std::vector<bool> defined;
        std::vector<uint32_t> crcs;
        if (!readDigests(mCursor, count, defined, crcs) || !readId(id)) return false;
        for (std::size_t f = 0; f < streams.folders.size(); ++f) {
            streams.folders[f].hasCrc = defined[f];
            streams.folders[f].crc = crcs[f];
        }
    }
    while (id != kEnd) {
        if (!skipProperty() || !readId(id)) return false;
    }
    return true;
}

void DatabaseParser::useOneSubstreamPerFolder(StreamsInfo& streams) {
    for (FolderInfo& folder : streams.folders) {
        folder.firstSubstream = streams.substreamSizes.size();
        folder.substreamCount = 1;
        streams.substreamSizes.push_back(streams.mainSize(folder));
        // The folder's own checksum covers its one substream as it is decoded.
        streams.substreamHasCrc.push_back(false);
        streams.substreamCrcs.push_back(0);
    }
}

bool DatabaseParser::readSubStreamsInfo(StreamsInfo& streams) {
    std::vector<uint64_t> counts(streams.folders.size(), 1);
    uint64_t id = 0;
    if (!readId(id)) return false;
    if (id == kNumUnpackStream) {
        // Each substream but the last of a folder needs a size of at least a byte below.
        uint64_t listedSizes = 0;
        for (uint64_t& count : counts) {
            if (!readCount(count, mCursor.remaining() + 1, "too many substreams")) return false;
            listedSizes += count > 0 ? count - 1 : 0;
            if (listedSizes > mCursor.remaining()) return damaged("too many substreams");
        }
        if (!readId(id)) return false;
    }
    const bool sizesListed = id == kSize;
    for (std::size_t f = 0; f < streams.folders.size(); ++f) {
        FolderInfo& folder = streams.folders[f];
        folder.firstSubstream = streams.substreamSizes.size();
        folder.substreamCount = counts[f];
        if (counts[f] == 0) continue;
        if (counts[f] > 1 && !sizesListed) return damaged("substream sizes are missing");
        const uint64_t total = streams.mainSize(folder);
        uint64_t sum = 0;
        for (uint64_t k = 0; k + 1 < counts[f]; ++k) {
            uint64_t size = 0;
            if (!mCursor.readNumber(size)) return damaged("it ends early");
            if (size > total - sum) return damaged("substreams are larger than their folder");
            sum += size;
            streams.substreamSizes.push_back(size);
        }
        streams.substreamSizes.push_back(total - sum);
    }
    if (sizesListed && !readId(id)) return false;

    // A folder with one substream and a checksum of its own checks that substream as it is
    // decoded (checking it twice would cost a second pass); the other substreams' checksums
    // are listed here.
    streams.substreamHasCrc.assign(streams.substreamSizes.size(), false);
    streams.substreamCrcs.assign(streams.substreamSizes.size(), 0);
    uint64_t unknown = 0;
    for (const FolderInfo& folder : streams.folders) {
        if (folder.substreamCount != 1 || !folder.hasCrc) unknown += folder.substreamCount;
    }
    while (id != kEnd) {
        if (id == kCrc) {
            std::vector<bool> defined;
            std::vector<uint32_t> crcs;
            if (!readDigests(mCursor, unknown, defined, crcs)) return false;
            std::size_t next = 0;
            for (const FolderInfo& folder : streams.folders) {
                if (folder.substreamCount == 1 && folder.hasCrc) continue;
                for (uint64_t k = 0; k < folder.substreamCount; ++k, ++next) {
                    streams.substreamHasCrc[folder.firstSubstream + k] = defined[next];
                    streams.substreamCrcs[folder.firstSubstream + k] = crcs[next];
                }
            }
        } else if (!skipProperty()) {
            return false;
        }
        if (!readId(id)) return false;
    }
    return true;
}

bool DatabaseParser::readStreamsInfo(StreamsInfo& streams) {
    uint64_t id = 0;
    if (!readId(id)) return false;
    if (id == kPackInfo) {
        if (!readPackInfo(streams) || !readId(id)) return false;
    }
    if (id == kUnpackInfo) {
        if (!readUnpackInfo(streams) || !readId(id)) return false;
    }
    if (id == kSubStreamsInfo) {
        if (!readSubStreamsInfo(streams) || !readId(id)) return false;
    } else {
        useOneSubstreamPerFolder(streams);
    }
    if (id != kEnd) return damaged("unexpected property in stream information");
    return true;
}

bool DatabaseParser::readNames(HeaderCursor& cursor, std::vector<FileInfo>& files, std::string& names) {
    uint8_t external = 0;
    if (!cursor.readByte(external)) return damaged("names run past their end");
    if (external != 0) return mContext.fail(SevenZipError::Unsupported, "names kept outside the header");
    const std::size_t bytes = cursor.remaining();
    if (bytes % 2 != 0) return damaged("names have an odd size");
    names.clear();
    names.reserve(bytes);
    std::size_t file = 0;
    uint32_t start = 0;
    uint16_t pendingHigh = 0;
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        uint8_t low = 0;
        uint8_t high = 0;
        cursor.readByte(low);
        cursor.readByte(high);
        const uint16_t unit = static_cast<uint16_t>(low | high << 8);
        if (pendingHigh != 0) {
            if (unit < 0xDC00 || unit > 0xDFFF)
                return mContext.fail(SevenZipError::Data, "an entry name is not valid UTF-16");
            appendUtf8(names, 0x10000 + ((static_cast<uint32_t>(pendingHigh) - 0xD800) << 10) + (unit - 0xDC00u));
            pendingHigh = 0;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHigh = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return mContext.fail(SevenZipError::Data, "an entry name is not valid UTF-16");
        } else if (unit == 0) {
            if (file == files.size()) return damaged("more names than entries");
            files[file].nameOffset = start;
            files[file].nameSize = static_cast<uint32_t>(names.size()) - start;
            start = static_cast<uint32_t>(names.size());
            ++file;
        } else {
            appendUtf8(names, unit);
        }
    }
    if (pendingHigh != 0) return mContext.fail(SevenZipError::Data, "an entry name is not valid UTF-16");
    if (file != files.size() || start != names.size()) return damaged("fewer names than entries");
    return true;
}

bool DatabaseParser::assignStreams(const StreamsInfo& streams, std::vector<FileInfo>& files,
                                   const std::vector<bool>& emptyStream, const std::vector<bool>& emptyFile,
                                   const std::vector<bool>& anti) {
    std::size_t folder = 0;
    uint64_t usedInFolder = 0;
    std::size_t emptyIndex = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileInfo& file = files[i];
        file.hasStream = emptyStream.empty() || !emptyStream[i];
        if (!file.hasStream) {
            // An entry without data is a folder unless it is marked as an empty file.
            file.isDirectory = emptyIndex >= emptyFile.size() || !emptyFile[emptyIndex];
            file.isAnti = emptyIndex < anti.size() && anti[emptyIndex];
            ++emptyIndex;
            continue;
        }
        while (folder < streams.folders.size() && usedInFolder == streams.folders[folder].substreamCount) {
            ++folder;
            usedInFolder = 0;
        }
        if (folder == streams.folders.size()) return damaged("more entries with data than streams");
        const uint64_t substream = streams.folders[folder].firstSubstream + usedInFolder++;
        file.folder = static_cast<uint32_t>(folder);
        file.size = streams.substreamSizes[substream];
        file.hasCrc = streams.substreamHasCrc[substream];
        file.crc = streams.substreamCrcs[substream];
    }
    while (folder < streams.folders.size() && usedInFolder == streams.folders[folder].substreamCount) {
        ++folder;
        usedInFolder = 0;
    }
    if (folder != streams.folders.size()) return damaged("streams without entries");
    return true;
}

bool DatabaseParser::readFilesInfo(ArchiveDatabase& database) {
    uint64_t count = 0;
    if (!readCount(count, mCursor.remaining(), "too many entries")) return false;
    // Every entry has a name of at least its terminating unit: the names' size bounds the
    // entries before any is made.
    HeaderCursor scan = mCursor;
    uint64_t nameBytes = 0;
    for (;;) {
        uint64_t type = 0;
        uint64_t size = 0;
        if (!scan.readNumber(type)) return damaged("it ends early");
        if (type == kEnd) break;
        if (!scan.readNumber(size) || !scan.skip(size)) return damaged("a property runs past its end");
        if (type == kName) nameBytes = size;
    }
    if (count > nameBytes / 2) return damaged(nameBytes == 0 ? "entries without names" : "more entries than names");
    std::vector<FileInfo> files(static_cast<std::size_t>(count));
    std::vector<bool> emptyStream;
    std::vector<bool> emptyFile;
    std::vector<bool> anti;
    bool named = false;
    for (;;) {
        uint64_t type = 0;
        if (!readId(type)) return false;
        if (type == kEnd) break;
        uint64_t size = 0;
        const uint8_t* bytes = nullptr;
        if (!mCursor.readNumber(size) || !mCursor.readSpan(size, bytes)) return damaged("a property runs past its end");
        HeaderCursor property(bytes, static_cast<std::size_t>(size));
        switch (type) {
            case kEmptyStream:
                if (!readBits(property, count, emptyStream)) return false;
                emptyFile.clear();
                anti.clear();
                break;
            case kEmptyFile:
                if (!readBits(property, countSet(emptyStream), emptyFile)) return false;
                break;
            case kAnti:
                if (!readBits(property, countSet(emptyStream), anti)) return false;
                break;
            case kName:
                if (!readNames(property, files, database.names)) return false;
                named = true;
                break;
            case kWinAttributes: {
                std::vector<bool> defined;
                uint8_t allDefined = 0;
                if (!property.readByte(allDefined)) return damaged("attributes run past their end");
                if (allDefined != 0) {
                    defined.assign(files.size(), true);
                } else if (!readBits(property, count, defined)) {
                    return false;
                }
                uint8_t external = 0;
                if (!property.readByte(external)) return damaged("attributes run past their end");
                if (external != 0)
                    return mContext.fail(SevenZipError::Unsupported, "attributes kept outside the header");
                for (std::size_t i = 0; i < files.size(); ++i) {
                    if (!defined[i]) continue;
                    if (!property.readUInt32(files[i].attributes)) return damaged("attributes run past their end");
                    files[i].hasAttributes = true;
                }
                break;
            }
            default: break;  // times, start positions, padding: not needed to unpack
        }
    }
    if (!files.empty() && !named) return damaged("entries without names");
    if (!assignStreams(database.streams, files, emptyStream, emptyFile, anti)) return false;
    database.files = std::move(files);
    return true;
}

bool DatabaseParser::readHeader(ArchiveDatabase& database) {
    uint64_t id = 0;
    if (!readId(id)) return false;
    if (id == kArchiveProperties) {
        for (;;) {
            uint64_t type = 0;
            if (!readId(type)) return false;
            if (type == kEnd) break;
            if (!skipProperty()) return false;
        }
        if (!readId(id)) return false;
    }
    if (id == kAdditionalStreamsInfo) return mContext.fail(SevenZipError::Unsupported, "additional streams");
    if (id == kMainStreamsInfo) {
        if (!readStreamsInfo(database.streams) || !readId(id)) return false;
    }
    if (id == kFilesInfo) {
        if (!readFilesInfo(database) || !readId(id)) return false;
    } else if (!database.streams.folders.empty()) {
        return damaged("streams without entries");
    }
    if (id != kEnd) return damaged("unexpected property in the header");
    return true;
}

}  // namespace sevenzip
