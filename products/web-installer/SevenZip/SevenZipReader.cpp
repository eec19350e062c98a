/*
 * Walks an archive's entries in order and hands out their contents block by block. open() loads
 * the database and lists the entries; next() finishes what the caller left unread, describes the
 * following entry and prepares its data, which readBlock() then serves. Entries of one folder
 * share a decoder and its output buffer, so they can only be passed in sequence. A block points
 * into that buffer and holds only until the next call of readBlock() or next(). A failure is kept
 * in the shared context and ends the walk.
 */
#include "products/web-installer/SevenZip/SevenZipReader.h"

#include <algorithm>
#include <vector>

#include "products/web-installer/SevenZip/ArchiveDatabase.h"
#include "products/web-installer/SevenZip/DatabaseReader.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/FolderDecoder.h"
#include "products/web-installer/SevenZip/StreamCrc.h"

namespace {

constexpr uint32_t kNoFolder = UINT32_MAX;

// A Unix mode kept in the attribute's high half: the file type is its top four bits.
bool isLink(const sevenzip::FileInfo& file) { return file.hasAttributes && (file.attributes >> 28) == 0xA; }

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

struct SevenZipReader::Impl {
    std::unique_ptr<IArchiveInput> input;
    sevenzip::DecodeContext context;
    sevenzip::ArchiveDatabase database;
    bool opened = false;
    // Indices of the files that are entries.
    std::vector<uint32_t> entries;
    std::size_t nextEntry = 0;

    const sevenzip::FileInfo* current = nullptr;
    // Bytes of the current entry not handed out yet.
    uint64_t currentRemaining = 0;
    sevenzip::StreamCrc currentCrc;

    uint32_t openFolder = kNoFolder;
    std::unique_ptr<sevenzip::FolderDecoder> decoder;
    std::vector<uint8_t> output;
    // Decoded bytes still waiting lie between outputBegin and outputEnd; they may belong to later
    // entries of the same folder.
    std::size_t outputBegin = 0;
    std::size_t outputEnd = 0;

    Impl(std::unique_ptr<IArchiveInput> input, std::function<int()> cancel, PrepareMemory prepareMemory)
        : input(std::move(input)), context(*this->input, std::move(cancel), std::move(prepareMemory)) {}

    bool failed() const { return context.failed(); }

    void describe(const sevenzip::FileInfo& file, Entry& entry) const {
        entry.path.assign(database.names, file.nameOffset, file.nameSize);
        while (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
        // Callers may reuse an Entry. Only next() fills the target, since that takes decoding.
        entry.linkTarget.clear();
        entry.size = file.size;
        // The directory flag goes first, so it outranks a link type in the Unix mode.
        if (file.isDirectory) {
            entry.kind = Entry::Kind::Directory;
            entry.size = 0;
        } else if (isLink(file)) {
            entry.kind = Entry::Kind::Link;
        } else {
            entry.kind = Entry::Kind::File;
        }
    }

    bool startData(const sevenzip::FileInfo& file) {
        current = &file;
        currentRemaining = file.hasStream ? file.size : 0;
        currentCrc = file.hasCrc ? sevenzip::StreamCrc(file.crc) : sevenzip::StreamCrc();
        // An entry of the open folder carries on with the decoder and the bytes left in the
        // buffer, which begin at its first byte because next() has passed the previous entry
        // completely.
        if (!file.hasStream || file.folder == openFolder) return true;
        // Entries take a folder's substreams in order, so the previous folder is used up: its
        // decoder, dictionary and thread go before the next folder's are made.
        decoder.reset();
        // Cleared before the new decoder is made, so a failure there leaves no folder marked as
        // open without one.
        openFolder = kNoFolder;
        decoder = sevenzip::FolderDecoder::create(context, database.streams, file.folder);
        if (!decoder) return false;
        openFolder = file.folder;
        // Bytes left from the previous folder must not be taken for this one's.
        outputBegin = outputEnd = 0;
        if (output.empty()) output.resize(kLookAheadSize);
        return true;
    }

    Step readBlock(const void*& data, std::size_t& size) {
        if (failed()) return stop();
        if (currentRemaining == 0) return Step::End;
        if (outputBegin == outputEnd) {
            std::size_t got = 0;
            if (!decoder->read(output.data(), output.size(), got)) return stop();
            outputBegin = 0;
            outputEnd = got;
        }
        // With 1000 bytes waiting and 300 left in the entry, 300 go out and 700 stay for the entry
        // after it.
        const std::size_t count =
            static_cast<std::size_t>(std::min<uint64_t>(outputEnd - outputBegin, currentRemaining));
        data = output.data() + outputBegin;
        size = count;
        outputBegin += count;
        currentRemaining -= count;
        // outputBegin has already moved on, hence the subtraction. The checksum is settled with
        // the entry's last block, so the caller already holds the earlier ones when a mismatch
        // shows.
        if (!currentCrc.pass(output.data() + outputBegin - count, count, currentRemaining == 0)) {
            context.fail(SevenZipError::Crc, "an entry's checksum does not match");
            return stop();
        }
        return Step::Ready;
    }

    // Nothing more is read after a failure: the decoder's thread and memory go at once.
    Step stop() {
        decoder.reset();
        return Step::Failed;
    }

    // The decoder cannot jump ahead, so skipped data is decoded and checksummed too: damage in an
    // entry the caller ignored still fails the walk.
    bool skipRest() {
        const void* data = nullptr;
        std::size_t size = 0;
        Step step;
        while ((step = readBlock(data, size)) == Step::Ready) {
        }
        return step == Step::End;
    }

    bool readLinkTarget(Entry& entry) {
        // Tested before any decoding, so a huge declared size cannot make the string grow.
        if (currentRemaining > kMaxLinkTarget) {
            return context.fail(SevenZipError::Archive,
                                "a link target of " + std::to_string(currentRemaining) + " bytes");
        }
        const void* data = nullptr;
        std::size_t size = 0;
        Step step;
        while ((step = readBlock(data, size)) == Step::Ready)
            entry.linkTarget.append(static_cast<const char*>(data), size);
        return step == Step::End;
    }
};

SevenZipReader::SevenZipReader(std::unique_ptr<IArchiveInput> input, std::function<int()> cancel,
                               PrepareMemory prepareMemory)
    : mImpl(std::make_unique<Impl>(std::move(input), std::move(cancel), std::move(prepareMemory))) {}

SevenZipReader::~SevenZipReader() = default;

bool SevenZipReader::open() {
    Impl& impl = *mImpl;
    // A repeated call reads nothing again: it answers true after a success and false after a
    // failure.
    if (impl.opened || impl.failed()) return impl.opened;
    if (!sevenzip::DatabaseReader::read(impl.context, impl.database)) return false;
    for (uint32_t i = 0; i < impl.database.files.size(); ++i) {
        // Entry numbers are positions in this list, not in database.files: if file 1 of three is
        // an anti-item, entry 1 is file 2.
        if (!impl.database.files[i].isAnti) impl.entries.push_back(i);
    }
    impl.opened = true;
    return true;
}

std::size_t SevenZipReader::entryCount() const { return mImpl->entries.size(); }

// `index` must be below entryCount(), which is 0 until open() succeeds.
void SevenZipReader::describe(std::size_t index, Entry& entry) const {
    mImpl->describe(mImpl->database.files[mImpl->entries[index]], entry);
}

SevenZipReader::Step SevenZipReader::next(Entry& entry) {
    Impl& impl = *mImpl;
    if (!impl.opened && !open()) return Step::Failed;
    if (impl.failed()) return Step::Failed;
    // Has to come before startData(), which overwrites the count of unread bytes; the next entry
    // would otherwise begin inside this one's data.
    if (impl.currentRemaining > 0 && !impl.skipRest()) return Step::Failed;
    if (impl.nextEntry == impl.entries.size()) return Step::End;
    const sevenzip::FileInfo& file = impl.database.files[impl.entries[impl.nextEntry++]];
    impl.describe(file, entry);
    if (!impl.startData(file)) return Step::Failed;
    // The target is the entry's data, so it is used up here and readBlock() answers End for a
    // link.
    if (entry.kind == Entry::Kind::Link && !impl.readLinkTarget(entry)) return Step::Failed;
    // The system ends a name at its first NUL: whoever judges the whole string ("..\0x" is no
    // "..") would make another item than the one judged ("..").
    if (holdsNul(entry.path) || holdsNul(entry.linkTarget)) {
        impl.context.fail(SevenZipError::Fail,
                          holdsNul(entry.path) ? "a name holds a NUL byte" : "a link target holds a NUL byte");
        return impl.stop();
    }
    return Step::Ready;
}

SevenZipReader::Step SevenZipReader::readBlock(const void*& data, std::size_t& size) {
    return mImpl->readBlock(data, size);
}

SevenZipError SevenZipReader::error() const { return mImpl->context.error(); }

int SevenZipReader::systemError() const { return mImpl->context.systemError(); }

const std::string& SevenZipReader::detail() const { return mImpl->context.detail(); }

uint64_t SevenZipReader::bytesRead() const { return mImpl->context.bytesRead(); }
