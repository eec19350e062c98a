#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class ReadOnlyFile;
}

// The error numbers of a 7z extraction: those of the LZMA SDK's 7z reader, which the
// installer's callers and logs have always seen, plus cancellation. They leave the process
// through the error callback and telemetry; never change one.
enum class SevenZipError : int {
    None = 0,          // no failure
    Data = 1,          // packed data cannot be decoded
    Memory = 2,        // memory for a buffer or a decoder could not be had
    Crc = 3,           // a checksum does not match the data
    Unsupported = 4,   // a coder, filter or encryption the reader cannot decode
    InputEnd = 6,      // the archive ends before its data does (a truncated file)
    Read = 8,          // the archive file cannot be opened or read
    Fail = 11,         // an output item cannot be made, written or closed, or a name is refused
    Archive = 16,      // the archive's structure is damaged
    NoArchive = 17,    // the file is not a 7z archive
    Cancelled = 18,    // the cancellation poll asked to stop
};

// Reads a 7z archive entry by entry, in archive order, through a 256 KiB look-ahead buffer
// of its own. Before every read of the archive file it asks the cancellation poll (when one
// is given); a non-zero answer stops the reading with SevenZipError::Cancelled. Each failure
// is reported once as one of the error numbers above, with the system's error number when
// the file system gave one. Entry names are decoded as UTF-8 whatever the process's locale.
//
// Used by one thread; the poll is called on it. Memory stays bounded by the buffers and
// the decoders' dictionaries: a solid block is decoded once, as its entries are read.
class SevenZipReader {
public:
    static constexpr std::size_t kLookAheadSize = 262144;

    struct Entry {
        enum class Kind { Directory, File, Link };
        Kind kind = Kind::File;
        // The path inside the archive in UTF-8, without a trailing "/".
        std::string path;
        // Unpacked bytes; for a link the length of its target.
        uint64_t size = 0;
        std::string linkTarget;
    };

    enum class Step {
        Ready,   // an entry or a block of data is there
        End,     // no more entries, or no more data in the current entry
        Failed,  // error(), systemError() and detail() say why; nothing more can be read
    };

    SevenZipReader(std::unique_ptr<platform::ReadOnlyFile> file, std::function<int()> cancel);
    ~SevenZipReader();
    SevenZipReader(const SevenZipReader&) = delete;
    SevenZipReader& operator=(const SevenZipReader&) = delete;

    // Allocates the buffer and recognises the format; false when that fails.
    bool open();
    // The next entry's description. The first call reads the archive's database, so its
    // failure means the archive could not be opened. A link's target is read with its entry.
    Step next(Entry& entry);
    // The next piece of the current entry's data, in order. A checksum mismatch found at
    // the entry's end fails the entry: its last piece is not handed out.
    Step readBlock(const void*& data, std::size_t& size);

    SevenZipError error() const;
    int systemError() const;
    // The library's own description of the failure, for logs.
    const std::string& detail() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
