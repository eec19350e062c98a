#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "products/web-installer/SevenZip/IArchiveInput.h"
#include "products/web-installer/SevenZip/SevenZipError.h"

// Reads a 7z archive: its database at once, then its entries in archive order with their
// data. Decodes LZMA, LZMA2 and stored data with the branch converters (x86, x86 BCJ2, ARM,
// ARM-Thumb, ARM64, PowerPC, SPARC, IA-64, RISC-V) and the delta filter on top, and checks
// every checksum the archive holds. Anything else (encryption, PPMd, deflate, bzip2, zstd...)
// is found when the archive is opened and fails with SevenZipError::Unsupported, the detail
// naming the method.
//
// Everything read from the archive is checked before it is used, memory stays in
// proportion to the header and to the decoders' dictionaries (a solid block is decoded once,
// as its entries are read, never held whole), and nothing recurses on the archive's content.
// The cancellation poll, when given, is asked before every read of the archive and every
// step of a decoder (at most 256 KiB apart) and while a packed header is decoded (for the
// stream decoded on a thread of its own: before each piece of its output is taken, at most
// 256 KiB apart, and every 10 ms while the reader waits for one); once it
// answered non-zero the reading fails with SevenZipError::Cancelled and the poll is not
// asked again. Each failure is reported once: error(), systemError() (the system's error
// number when the file system gave one) and detail() (for logs).
//
// Used by one thread; the poll is called on it. The largest LZMA or LZMA2 stream of the folder
// being read (when it is large enough to be worth it) is decoded on a thread of its own, a
// few hundred KiB ahead of the reading: that thread never calls the poll, and it is stopped
// and waited for when a read fails (a cancel too), when the reading moves on to another
// folder and when the reader is destroyed, so that none outlives the reader.
class SevenZipReader {
public:
    static constexpr std::size_t kLookAheadSize = 262144;
    // The longest link target taken: longer ones are no use to a file system.
    static constexpr std::size_t kMaxLinkTarget = 4095;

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

    // Makes memory present ahead of its first write, as platform::prepareForWriting does;
    // false when it cannot, after which it is not asked again for that memory. Called on the
    // reader's thread for the dictionary of the thread's decoder, never more than a few MiB
    // beyond what that decoder has written.
    using PrepareMemory = std::function<bool(void* address, std::size_t size)>;

    SevenZipReader(std::unique_ptr<IArchiveInput> input, std::function<int()> cancel,
                   PrepareMemory prepareMemory = nullptr);
    ~SevenZipReader();
    SevenZipReader(const SevenZipReader&) = delete;
    SevenZipReader& operator=(const SevenZipReader&) = delete;

    // Reads and checks the database; false when the archive cannot be opened.
    bool open();

    // After a successful open(): the entries the database lists (deletion markers of update
    // archives left out), each described without reading any data: a link's target stays
    // empty.
    std::size_t entryCount() const;
    void describe(std::size_t index, Entry& entry) const;

    // The next entry, in order. A link's target is read with its entry. The rest of an entry
    // whose data was not read is decoded and passed over. An entry whose name or link target
    // holds a NUL byte fails with SevenZipError::Fail, as a refused name does: the system
    // would end it there and make another item than the one named.
    Step next(Entry& entry);
    // The next piece of the current entry's data, in order, valid until the next call. A
    // checksum mismatch found at the entry's end fails the entry: its last piece is not
    // handed out.
    Step readBlock(const void*& data, std::size_t& size);

    SevenZipError error() const;
    int systemError() const;
    const std::string& detail() const;

    // Archive bytes read so far, headers and packed data alike; near the archive's size once
    // every entry was read.
    uint64_t bytesRead() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
