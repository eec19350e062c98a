#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip {

// One coder of a folder. Its properties are `propertiesSize` bytes of
// StreamsInfo::properties from `propertiesOffset` on.
struct CoderInfo {
    uint64_t methodId = 0;
    uint32_t inStreams = 1;
    uint32_t outStreams = 1;
    uint32_t propertiesOffset = 0;
    uint32_t propertiesSize = 0;
};

// Joins a coder's input (`inIndex`) to another coder's output (`outIndex`); both counted
// across the folder's coders in order.
struct BindPair {
    uint32_t inIndex = 0;
    uint32_t outIndex = 0;
};

// A folder: coders that turn one or more packed streams into one unpacked stream, which is
// cut into the folder's substreams, the data of its files in order. The folder's parts lie
// in the flat arrays of StreamsInfo from the offsets given here.
struct FolderInfo {
    uint32_t firstCoder = 0;
    uint32_t coderCount = 0;
    uint32_t firstBindPair = 0;
    uint32_t bindPairCount = 0;
    // Also the index of the folder's first packed stream among all of them.
    uint32_t firstPackedStream = 0;
    uint32_t packedStreamCount = 0;
    // One unpacked size per coder output.
    uint32_t firstUnpackSize = 0;
    uint32_t outStreamCount = 0;
    // The output not bound to another coder: the folder's unpacked stream.
    uint32_t mainOutStream = 0;
    // The checksum of the whole unpacked stream, where the archive gives one.
    bool hasCrc = false;
    uint32_t crc = 0;
    uint64_t firstSubstream = 0;
    uint64_t substreamCount = 0;
};

// The packed streams and the folders that decode them, as a StreamsInfo block describes
// them. Offsets and sizes are checked against the archive when it is read.
struct StreamsInfo {
    // Offset of each packed stream in the archive file, and its size.
    std::vector<uint64_t> packOffsets;
    std::vector<uint64_t> packSizes;
    // The checksum of each packed stream's bytes, where the archive gives one.
    std::vector<bool> packHasCrc;
    std::vector<uint32_t> packCrcs;
    std::vector<CoderInfo> coders;
    std::vector<uint8_t> properties;
    std::vector<BindPair> bindPairs;
    // For each packed stream, the coder input it feeds (counted within its folder).
    std::vector<uint32_t> packedInStreams;
    std::vector<uint64_t> unpackSizes;
    std::vector<FolderInfo> folders;
    std::vector<uint64_t> substreamSizes;
    std::vector<bool> substreamHasCrc;
    std::vector<uint32_t> substreamCrcs;

    uint64_t mainSize(const FolderInfo& folder) const {
        return unpackSizes[folder.firstUnpackSize + folder.mainOutStream];
    }
};

// One entry of the archive. Its name is `nameSize` bytes of ArchiveDatabase::names (UTF-8)
// from `nameOffset` on.
struct FileInfo {
    uint64_t size = 0;
    uint32_t nameOffset = 0;
    uint32_t nameSize = 0;
    uint32_t attributes = 0;
    uint32_t crc = 0;
    // The folder holding the data, when the entry has any.
    uint32_t folder = 0;
    bool hasStream = false;
    bool isDirectory = false;
    // A deletion marker of an update archive: nothing to unpack.
    bool isAnti = false;
    bool hasAttributes = false;
    bool hasCrc = false;
};

struct ArchiveDatabase {
    StreamsInfo streams;
    std::string names;
    std::vector<FileInfo> files;
};

}  // namespace sevenzip
