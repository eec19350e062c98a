#include "products/web-installer/common/SevenZipReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Core/LogMacros.h"
#include "platform/SafeFiles.h"
#include "platform/ThreadLocale.h"

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// libarchive's 7z reader names its failures in text only (its error numbers are mostly
// "miscellaneous"), so the reader's error number is recovered from that text.
SevenZipError classifyMessage(const std::string& message) {
    if (contains(message, "CRC")) return SevenZipError::Crc;
    if (contains(message, "Unrecognized archive format") || contains(message, "Not 7-Zip archive") ||
        contains(message, "Couldn't find out 7-Zip header")) {
        return SevenZipError::NoArchive;
    }
    if (contains(message, "Truncated")) return SevenZipError::InputEnd;
    const std::string decompressionFailed = "Decompression failed(";
    std::size_t at = message.find(decompressionFailed);
    if (at != std::string::npos) {
        // liblzma's return codes: 5 and 6 memory, 8 options, 10 no progress (input ended).
        switch (std::atoi(message.c_str() + at + decompressionFailed.size())) {
            case 5:
            case 6: return SevenZipError::Memory;
            case 8: return SevenZipError::Unsupported;
            case 10: return SevenZipError::InputEnd;
            default: return SevenZipError::Data;
        }
    }
    if (contains(message, "nsupported") || contains(message, "not supported") || contains(message, "Unknown codec") ||
        contains(message, "Unexpected codec") || contains(message, "Invalid Delta")) {
        return SevenZipError::Unsupported;
    }
    if (contains(message, "Damaged") || contains(message, "Malformed") || contains(message, "Unexpected Property")) {
        return SevenZipError::Archive;
    }
    return SevenZipError::Data;
}

}  // namespace

struct SevenZipReader::Impl {
    std::unique_ptr<platform::ReadOnlyFile> file;
    std::function<int()> cancel;
    unsigned char* buffer = nullptr;
    struct archive* archive = nullptr;
    struct archive_entry* entry = nullptr;

    // What the callbacks saw, which libarchive's own report does not carry.
    bool cancelled = false;
    int readError = 0;
    bool reachedEnd = false;

    SevenZipError error = SevenZipError::None;
    int systemError = 0;
    std::string detail;

    ~Impl() {
        if (archive) archive_read_free(archive);
        std::free(buffer);
    }

    static la_ssize_t readCallback(struct archive* archive, void* data, const void** block) {
        auto* self = static_cast<Impl*>(data);
        if (self->cancel && self->cancel() != 0) {
            self->cancelled = true;
            archive_set_error(archive, ECANCELED, "Cancelled");
            return ARCHIVE_FATAL;
        }
        int error = 0;
        int64_t got = self->file->read(self->buffer, kLookAheadSize, error);
        if (got < 0) {
            self->readError = error;
            archive_set_error(archive, error, "Cannot read the archive: %s", std::strerror(error));
            return ARCHIVE_FATAL;
        }
        if (got == 0) self->reachedEnd = true;
        *block = self->buffer;
        return static_cast<la_ssize_t>(got);
    }

    static la_int64_t seekCallback(struct archive* archive, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(data);
        int error = 0;
        int64_t base = 0;
        platform::ReadOnlyFile::SeekFrom from = platform::ReadOnlyFile::SeekFrom::Start;
        if (whence == SEEK_CUR) {
            base = self->file->seek(0, platform::ReadOnlyFile::SeekFrom::Current, error);
            from = platform::ReadOnlyFile::SeekFrom::Current;
        } else if (whence == SEEK_END) {
            base = self->file->size();
            from = platform::ReadOnlyFile::SeekFrom::End;
        }
        // The database sits at the end and is found by seeking there: a target past the end
        // is how a cut-off archive shows.
        if (base >= 0 && base + offset > self->file->size()) {
            self->reachedEnd = true;
            archive_set_error(archive, EINVAL, "Truncated archive: seek past its end");
            return ARCHIVE_FATAL;
        }
        int64_t position = base < 0 ? -1 : self->file->seek(offset, from, error);
        if (position < 0) {
            self->readError = error;
            archive_set_error(archive, error, "Cannot seek in the archive: %s", std::strerror(error));
            return ARCHIVE_FATAL;
        }
        return position;
    }

    // Records the failure of the last libarchive call.
    void fail() {
        const char* text = archive ? archive_error_string(archive) : nullptr;
        detail = text ? text : "";
        int libraryErrno = archive ? archive_errno(archive) : 0;
        systemError = 0;
        if (cancelled) {
            error = SevenZipError::Cancelled;
        } else if (readError != 0) {
            error = SevenZipError::Read;
            systemError = readError;
        } else if (libraryErrno == ENOMEM) {
            error = SevenZipError::Memory;
            systemError = ENOMEM;
        } else {
            error = classifyMessage(detail);
            if (error != SevenZipError::NoArchive) {
                // libarchive gives up on a damaged start header or a seek past the end
                // without a word, so the start header is judged here as the 7z reader did.
                SevenZipError verdict = startHeaderVerdict();
                if (verdict != SevenZipError::None) {
                    error = verdict;
                } else if (reachedEnd) {
                    error = SevenZipError::InputEnd;
                }
            }
        }
    }

    // The archive's start header: the signature, the version, the checksum of the rest, and
    // the database's offset (from the header's end) and size. Crc when the checksum does not
    // match, InputEnd when the database would lie past the end of the file.
    SevenZipError startHeaderVerdict() {
        static const unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
        unsigned char header[32];
        int ignored = 0;
        if (file->seek(0, platform::ReadOnlyFile::SeekFrom::Start, ignored) != 0) return SevenZipError::None;
        std::size_t have = 0;
        while (have < sizeof header) {
            int64_t got = file->read(header + have, sizeof header - have, ignored);
            if (got <= 0) return SevenZipError::None;
            have += static_cast<std::size_t>(got);
        }
        if (std::memcmp(header, kSignature, sizeof kSignature) != 0) return SevenZipError::None;
        auto littleEndian = [&](std::size_t at, int bytes) {
            uint64_t value = 0;
            for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | header[at + static_cast<std::size_t>(i)];
            return value;
        };
        uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 12; i < sizeof header; ++i) {
            crc ^= header[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        if ((crc ^ 0xFFFFFFFFu) != littleEndian(8, 4)) return SevenZipError::Crc;
        const uint64_t offset = littleEndian(12, 8);
        const uint64_t size = littleEndian(20, 8);
        const uint64_t available = static_cast<uint64_t>(file->size()) - sizeof header;
        return offset > available || size > available - offset ? SevenZipError::InputEnd : SevenZipError::None;
    }

    void failWith(SevenZipError code, int system, std::string text) {
        error = code;
        systemError = system;
        detail = std::move(text);
    }
};

SevenZipReader::SevenZipReader(std::unique_ptr<platform::ReadOnlyFile> file, std::function<int()> cancel)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->file = std::move(file);
    mImpl->cancel = std::move(cancel);
}

SevenZipReader::~SevenZipReader() = default;

bool SevenZipReader::open() {
    Impl& impl = *mImpl;
    errno = 0;
    impl.buffer = static_cast<unsigned char*>(std::malloc(kLookAheadSize));
    if (!impl.buffer) {
        CORLITH_LOG_ERROR("Unable to allocate buffer of size " << kLookAheadSize);
        impl.failWith(SevenZipError::Memory, errno, "look-ahead buffer");
        return false;
    }
    impl.archive = archive_read_new();
    if (!impl.archive) {
        impl.failWith(SevenZipError::Memory, ENOMEM, "archive reader");
        return false;
    }
    if (archive_read_support_format_7zip(impl.archive) != ARCHIVE_OK ||
        archive_read_set_seek_callback(impl.archive, &Impl::seekCallback) != ARCHIVE_OK ||
        archive_read_open(impl.archive, &impl, nullptr, &Impl::readCallback, nullptr) != ARCHIVE_OK) {
        impl.fail();
        return false;
    }
    return true;
}

SevenZipReader::Step SevenZipReader::next(Entry& entry) {
    Impl& impl = *mImpl;
    if (impl.error != SevenZipError::None) return Step::Failed;
    // Names are stored as UTF-16 and link targets as UTF-8; libarchive hands both out in the
    // thread's locale, converting when they are read and when they are asked for.
    platform::ScopedUtf8Locale utf8;
    int result = archive_read_next_header(impl.archive, &impl.entry);
    if (result == ARCHIVE_EOF) return Step::End;
    if (result < ARCHIVE_WARN) {
        impl.fail();
        return Step::Failed;
    }
    const char* path = archive_entry_pathname(impl.entry);
    if (!path) {
        // A name that is not valid UTF-16 cannot be written anywhere.
        impl.failWith(SevenZipError::Data, 0, "entry name cannot be decoded");
        return Step::Failed;
    }
    entry.path = path;
    while (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
    entry.linkTarget.clear();
    switch (archive_entry_filetype(impl.entry)) {
        case AE_IFDIR:
            entry.kind = Entry::Kind::Directory;
            entry.size = 0;
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(impl.entry);
            entry.kind = Entry::Kind::Link;
            entry.linkTarget = target ? target : "";
            entry.size = entry.linkTarget.size();
            break;
        }
        default: {
            entry.kind = Entry::Kind::File;
            la_int64_t size = archive_entry_size(impl.entry);
            entry.size = size > 0 ? static_cast<uint64_t>(size) : 0;
            break;
        }
    }
    return Step::Ready;
}

SevenZipReader::Step SevenZipReader::readBlock(const void*& data, std::size_t& size) {
    Impl& impl = *mImpl;
    if (impl.error != SevenZipError::None) return Step::Failed;
    la_int64_t offset = 0;
    int result = archive_read_data_block(impl.archive, &data, &size, &offset);
    if (result == ARCHIVE_OK) return Step::Ready;
    if (result == ARCHIVE_EOF) return Step::End;
    // ARCHIVE_WARN comes with the entry's last piece when its checksum does not match.
    impl.fail();
    return Step::Failed;
}

SevenZipError SevenZipReader::error() const { return mImpl->error; }

int SevenZipReader::systemError() const { return mImpl->systemError; }

const std::string& SevenZipReader::detail() const { return mImpl->detail; }
