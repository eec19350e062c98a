/*
 * Unpacks a 7z archive into a destination folder and counts the files and links an archive holds,
 * decoding through SevenZipReader. For unpacking, the destination is opened as a ConfinedFolder, a
 * reader is built over the archive file, and Extraction pulls entries from it one by one, making
 * folders, links and files relative to that folder. The reader holds the position in the archive,
 * so an entry's data must be drained before the next entry is requested. Steps return a Failure,
 * which travels up unchanged until the public functions pass it to the error callback and turn it
 * into false. Counting opens the reader in the same way but walks its entry list without
 * requesting data.
 */
#include "products/web-installer/Engine/ZipUtils.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <system_error>

#include "Core/LogMacros.h"
#include "Utilities/FileUtils.h"
#include "platform/system/FileManager.h"
#include "platform/system/Memory.h"
#include "platform/system/SafeFiles.h"
#include "products/web-installer/SevenZip/SevenZipReader.h"

namespace {

constexpr unsigned kExecutableMode = 0775;

// The archive file as the reader takes it: the caller's open file, borrowed for the reader's
// life (which ends within the call that made it), so the reader reads what the caller opened.
class ArchiveFile : public IArchiveInput {
public:
    explicit ArchiveFile(platform::ReadOnlyFile& file) : mFile(file) {}

    // Returns the number of bytes read, or -1 with the system's error number in `error`. On
    // success `error` is left untouched, so it means something only after -1.
    int64_t readAt(uint64_t offset, void* buffer, std::size_t size, int& error) override {
        std::size_t count = 0;
        if (const std::error_code failed = mFile.readAt(offset, buffer, size, count)) {
            error = failed.value();
            return -1;
        }
        return static_cast<int64_t>(count);
    }
    uint64_t size() const override { return static_cast<uint64_t>(mFile.size()); }

private:
    platform::ReadOnlyFile& mFile;
};

// The result of a step: code 0 is success, and the conversion to bool is true for a failure. That
// lets callers write `if (Failure failed = step()) return failed;`, the same shape as the
// std::error_code checks around it.
struct Failure {
    int code = 0;
    int systemError = 0;
    std::string message;

    explicit operator bool() const { return code != 0; }
};

// Builds a failure without logging it. Callers that use it directly either logged a fuller line
// themselves or, for a cancel between entries, log nothing; the message handed to the error
// callback is then empty.
Failure failure(SevenZipError code, int systemError = 0, std::string message = std::string()) {
    return {static_cast<int>(code), systemError, std::move(message)};
}

// Logs the text and keeps the same text in the failure, so the log and the error callback agree.
Failure loggedFailure(SevenZipError code, int systemError, const std::string& message) {
    CORLITH_LOG_WARN(message);
    return failure(code, systemError, message);
}

// What the reader could not decode is named, so that whoever packed the archive knows
// what to change.
std::string withUnsupportedMethod(std::string message, const SevenZipReader& reader) {
    // Other errors keep the plain message even when the reader has a detail. With detail "X",
    // "SzArEx_Open failed." becomes "SzArEx_Open failed. (X)".
    if (reader.error() == SevenZipError::Unsupported && !reader.detail().empty())
        message += " (" + reader.detail() + ")";
    return message;
}

// The number in the text is the SevenZipError value, the same one the error callback receives as
// its code: a cancel while a file is being written ends in ": 18".
std::string extractFailedMessage(SevenZipError code) {
    return "Error happened during SzArEx_Extract: " + std::to_string(static_cast<int>(code));
}

// Bundles keep their executables and frameworks below these folders.
bool needsExecutableMode(const std::string& name) {
    // The leading slash means the folder must lie inside another one: "My.app/Contents/MacOS/tool"
    // matches, while "Contents/MacOS/tool" at the archive's root does not.
    return name.find("/Contents/MacOS/") != std::string::npos ||
           name.find("/Contents/Frameworks/") != std::string::npos;
}

// True for an absolute name or one with a ".." component. Components are compared whole, so
// "a/../b" and "a/.." are caught while "..a/b" and "a..b" pass. A ".." is refused even where the
// path would still end inside, as in "a/../b".
bool climbsOut(const std::string& name) {
    if (!name.empty() && name[0] == '/') return true;
    std::size_t start = 0;
    // `<=` lets the last pass start at the very end of the name, as after the slash of "a/": the
    // component is then empty, matches nothing, and the next start ends the loop.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
        start = slash + 1;
    }
    return false;
}

// "a/b/c.txt" gives "a/b"; a name without a slash gives the empty string, meaning the destination
// itself.
std::string parentOf(const std::string& name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// One run of un7zip: the reader, the destination and the callbacks.
class Extraction {
public:
    // Only references are kept, so the reader, folder, destination string and callbacks must
    // outlive this object.
    Extraction(SevenZipReader& reader, platform::ConfinedFolder& folder, const std::string& destination,
               const ZipUtils::ProgressCallback& progress, const ZipUtils::CancelPoll& cancel,
               const ZipUtils::ArchiveProgressCallback& archiveProgress, uint64_t archiveSize)
        : mReader(reader),
          mFolder(folder),
          mDestination(destination),
          mProgress(progress),
          mCancel(cancel),
          mArchiveProgress(archiveProgress),
          mArchiveSize(archiveSize) {}

    // Turns an allocation failure anywhere below, callbacks included, into an ordinary Failure, so
    // the error callback is still called for it. Other exceptions pass through.
    Failure run() {
        try {
            return runEntries();
        } catch (const std::bad_alloc&) {
            // Names and paths are the memory an entry asks for beyond the reader's own.
            return loggedFailure(SevenZipError::Memory, ENOMEM,
                                 "SZ_ERROR_MEM happened allocating buffer of size " + std::to_string(mNameBytes));
        }
    }

private:
    Failure runEntries() {
        // Nothing is created before the archive's header has been read, so an archive that cannot
        // be opened leaves the destination's contents as they were.
        if (!mReader.open()) return openFailed();
        // Opening has already read the headers; reporting here gives the caller a first figure
        // before any entry is written.
        reportArchiveProgress();
        SevenZipReader::Entry entry;
        SevenZipReader::Step step = mReader.next(entry);
        while (step == SevenZipReader::Step::Ready) {
            if (cancelled()) return failure(SevenZipError::Cancelled);
            // Kept for the out-of-memory message in run(): the length of destination and entry
            // path joined, plus the slash and the terminating null. It is set before extractEntry
            // builds that path, since the allocation may be what fails.
            mNameBytes = entry.path.size() + mDestination.size() + 2;
            if (Failure failed = extractEntry(entry)) return failed;
            reportArchiveProgress();
            step = mReader.next(entry);
        }
        // The loop ends both at the end of the archive and on a reader error; only this check
        // tells a complete extraction from a broken one.
        if (step == SevenZipReader::Step::Failed) return readerFailed();
        return Failure();
    }

    // An empty poll means the extraction is not cancelled from here.
    bool cancelled() const { return mCancel && mCancel() != 0; }

    void reportArchiveProgress() {
        const uint64_t read = mReader.bytesRead();
        // Called after each block and each entry, but tells the caller only when the count has
        // moved. Small entries decoded from packed bytes already read cause no further calls.
        if (!mArchiveProgress || read == mReportedBytes) return;
        mReportedBytes = read;
        mArchiveProgress(read, mArchiveSize);
    }

    Failure openFailed() {
        logDetail();
        return loggedFailure(mReader.error(), mReader.systemError(),
                             withUnsupportedMethod("SzArEx_Open failed.", mReader));
    }

    Failure readerFailed() {
        logDetail();
        return loggedFailure(mReader.error(), mReader.systemError(),
                             withUnsupportedMethod(extractFailedMessage(mReader.error()), mReader));
    }

    // The detail is logged for every kind of reader error, while the message carries it only for
    // an unsupported method.
    void logDetail() const {
        if (!mReader.detail().empty()) CORLITH_LOG_INFO("7z reader: " << mReader.detail());
    }

    Failure extractEntry(const SevenZipReader::Entry& entry) {
        if (entry.kind == SevenZipReader::Entry::Kind::Directory) {
            // Checked before makeFolders, so a refused name creates nothing. Directories return
            // from here without reaching the progress call below.
            if (climbsOut(entry.path)) return refuseOutside(entry);
            return makeFolders(entry.path);
        }
        // Only an entry now on disk whole counts as extracted.
        if (Failure failed = extractItem(entry)) return failed;
        // The callback takes an int, so larger sizes are clamped: an entry of 3221225472 bytes is
        // reported as 2147483647 instead of wrapping to a negative number.
        if (mProgress) mProgress(entry.size > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(entry.size));
        return Failure();
    }

    Failure extractItem(const SevenZipReader::Entry& entry) {
        // Used for log lines and messages only. The file system work goes through mFolder with
        // entry.path, which is relative to the opened destination.
        const std::string outputPath = mDestination + "/" + entry.path;
        if (climbsOut(entry.path)) return refuseOutside(entry);
        // The parents are made here because a file may come before its folder's own entry, or the
        // archive may have no entry for that folder.
        if (Failure failed = makeFolders(parentOf(entry.path))) return failed;
        if (entry.kind == SevenZipReader::Entry::Kind::Link) return makeLink(entry, outputPath);
        return writeFile(entry, outputPath);
    }

    // A folder that is not there leaves a tree that only looks complete; the step that
    // failed names the cause (no space, no inodes, a file in the way), which a later step
    // inside the missing folder would hide behind "no such file".
    Failure makeFolders(const std::string& path) {
        if (const std::error_code error = mFolder.makeFolders(path)) {
            return loggedFailure(SevenZipError::Fail, error.value(),
                                 "SZ_ERROR_FAIL happened when trying to make folder: " + mDestination + "/" + path);
        }
        return Failure();
    }

    // The refused path goes to the log; the error callback gets the code with an empty message and
    // system error 0.
    Failure refuseOutside(const SevenZipReader::Entry& entry) const {
        CORLITH_LOG_WARN("Refusing an entry outside the destination: " << mDestination << "/" << entry.path);
        return failure(SevenZipError::Fail);
    }

    Failure makeLink(const SevenZipReader::Entry& entry, const std::string& outputPath) {
        // The target is judged before the link exists, since later entries could otherwise be
        // written through it.
        if (!mFolder.linkStaysInside(entry.path, entry.linkTarget)) {
            CORLITH_LOG_WARN("Refusing a symlink that can lead outside the destination: " << outputPath);
            return failure(SevenZipError::Fail);
        }
        const std::error_code error = mFolder.createLink(entry.path, entry.linkTarget);
        if (!error) return Failure();
        // A name already taken, for instance by an earlier unpacking into the same folder, is the
        // one error worth a second attempt; others end the extraction.
        if (error != std::errc::file_exists) {
            CORLITH_LOG_WARN("Failed to create symlink for output file: " << outputPath);
            return failure(SevenZipError::Fail);
        }
        // Both calls return an error that is true on failure, and `||` stops at the first: the
        // link is made again only if the old entry was removed. There is no third attempt.
        if (mFolder.removeEntry(entry.path) || mFolder.createLink(entry.path, entry.linkTarget)) {
            CORLITH_LOG_WARN("Failed to unlink/relink symlink for output file: " << outputPath);
            return failure(SevenZipError::Fail);
        }
        return Failure();
    }

    Failure writeFile(const SevenZipReader::Entry& entry, const std::string& outputPath) {
        std::unique_ptr<platform::ConfinedFile> file;
        if (const std::error_code error = mFolder.createFile(entry.path, file)) {
            return loggedFailure(
                SevenZipError::Fail, error.value(),
                "SZ_ERROR_FAIL happened when trying to open output file: " + mFiles.getFileName(outputPath));
        }
        // The mode is narrowed by the process's creation mask: with a mask of 022, 0775 becomes
        // 0755. Files outside the bundle folders keep the mode createFile gave them.
        if (needsExecutableMode(entry.path) && file->setMode(kExecutableMode & ~mCreationMask)) {
            file->close();
            CORLITH_LOG_WARN("Failed to chmod output file: " << outputPath);
            return failure(SevenZipError::Fail);
        }
        for (;;) {
            // A file cut short by a cancel or a decoding failure is no use to anyone.
            if (cancelled()) {
                discard(*file, entry);
                return loggedFailure(SevenZipError::Cancelled, 0, extractFailedMessage(SevenZipError::Cancelled));
            }
            const void* data = nullptr;
            std::size_t size = 0;
            SevenZipReader::Step step = mReader.readBlock(data, size);
            // The end of this entry's data, not of the archive. An entry that ends at once still
            // leaves an empty file, as it was created above.
            if (step == SevenZipReader::Step::End) break;
            if (step == SevenZipReader::Step::Failed) {
                discard(*file, entry);
                return readerFailed();
            }
            reportArchiveProgress();
            // readBlock hands back a pointer rather than filling a buffer owned here, so each
            // piece is written before the next one is requested.
            if (const std::error_code error = file->write(data, size)) {
                discard(*file, entry);
                return loggedFailure(SevenZipError::Fail, error.value(), "SZ_ERROR_FAIL happened during File_Write");
            }
        }
        // Closing can be the first moment a delayed write error shows, so its result counts as
        // much as a write's. The file is already closed here, hence removeEntry alone rather than
        // discard().
        if (const std::error_code error = file->close()) {
            // Data that did not reach the disk whole leaves a file that only looks complete.
            mFolder.removeEntry(entry.path);
            return loggedFailure(SevenZipError::Fail, error.value(), "SZ_ERROR_FAIL happened during File_Close");
        }
        return Failure();
    }

    // Closes before removing, and ignores both results: the caller is already returning the
    // failure that matters.
    void discard(platform::ConfinedFile& file, const SevenZipReader::Entry& entry) {
        file.close();
        mFolder.removeEntry(entry.path);
    }

    SevenZipReader& mReader;
    platform::ConfinedFolder& mFolder;
    // Used to build messages and to size mNameBytes; files are reached through mFolder.
    const std::string& mDestination;
    const ZipUtils::ProgressCallback& mProgress;
    const ZipUtils::CancelPoll& mCancel;
    const ZipUtils::ArchiveProgressCallback& mArchiveProgress;
    const uint64_t mArchiveSize;
    // Executables get their bits as every other file does: within what the user allows.
    const unsigned mCreationMask = platform::FileManager::creationMask();
    // The last count given to mArchiveProgress. Starting at 0, it also keeps a reading of 0 bytes
    // from being reported.
    uint64_t mReportedBytes = 0;
    FileUtils mFiles;
    std::size_t mNameBytes = 0;
};

// The destination, made with its parents when missing, and opened. When it cannot be, the
// step that failed names the cause (a file in its way, no space, no permission), as it does
// for a folder inside it.
Failure openDestination(const std::string& destination, std::unique_ptr<platform::ConfinedFolder>& folder) {
    if (!platform::FileManager::isDirectory(destination)) {
        const std::error_code made = platform::FileManager::createDirectory(destination, true);
        // Something already there (a folder made meanwhile, or a file) is for the opening to judge.
        if (made && made != std::errc::file_exists) {
            return loggedFailure(SevenZipError::Fail, made.value(),
                                 "SZ_ERROR_FAIL happened when trying to make the destination folder: " + destination +
                                     ": " + made.message());
        }
    }
    if (const std::error_code error = platform::ConfinedFolder::open(destination, folder)) {
        return loggedFailure(SevenZipError::Fail, error.value(),
                             "SZ_ERROR_FAIL happened when trying to open the destination folder: " + destination +
                                 ": " + error.message());
    }
    return Failure();
}

// Ties one reader to one Extraction. The cancel poll goes to both, so a stop is noticed during the
// reader's own work as well as between blocks. The callback given to the reader returns true when
// prepareForWriting returns a value that tests false, hence the negation.
Failure extract(platform::ReadOnlyFile& archive, platform::ConfinedFolder& folder, const std::string& destination,
                const ZipUtils::ProgressCallback& progress, const ZipUtils::CancelPoll& cancel,
                const ZipUtils::ArchiveProgressCallback& archiveProgress) {
    // The decoding thread's dictionary is made present by this thread as the decoder
    // nears it, rather than page by page by the decoder, which is the extraction's pace.
    SevenZipReader reader(std::make_unique<ArchiveFile>(archive), cancel,
                          [](void* address, std::size_t size) { return !platform::prepareForWriting(address, size); });
    // The Extraction is a temporary that lives until run() has returned, and the reader declared
    // above outlives it, as its references require.
    return Extraction(reader, folder, destination, progress, cancel, archiveProgress,
                      static_cast<uint64_t>(archive.size()))
        .run();
}

// True for no failure; otherwise false, after handing the failure to `onError`.
bool reported(const Failure& failed, const ZipUtils::ErrorCallback& onError) {
    // The result doubles as un7zip's return value, so a public function can end with this single
    // call and the callback runs once at most.
    if (!failed) return true;
    if (onError) onError(failed.code, failed.systemError, failed.message);
    return false;
}

}  // namespace

bool ZipUtils::un7zip(const std::string& archivePath, const std::string& destination, const ProgressCallback& progress,
                      const CancelPoll& cancel, const ErrorCallback& onError) {
    // nullptr becomes an empty callback, which reportArchiveProgress tests before calling.
    return un7zip(archivePath, destination, progress, cancel, onError, nullptr);
}

bool ZipUtils::un7zip(const std::string& archivePath, const std::string& destination, const ProgressCallback& progress,
                      const CancelPoll& cancel, const ErrorCallback& onError,
                      const ArchiveProgressCallback& archiveProgress) {
    std::unique_ptr<platform::ConfinedFolder> folder;
    if (Failure failed = openDestination(destination, folder)) return reported(failed, onError);
    // The destination is prepared first, so an archive that cannot be opened may still leave a
    // newly made, empty destination folder behind.
    std::unique_ptr<platform::ReadOnlyFile> input;
    if (const std::error_code error = platform::ReadOnlyFile::open(archivePath, input)) {
        return reported(loggedFailure(SevenZipError::Read, error.value(),
                                      "Failed to open 7z input file: " + FileUtils().getFileName(archivePath)),
                        onError);
    }
    // `input` and `folder` own what extract() borrows and are released only after it has returned.
    return reported(extract(*input, *folder, destination, progress, cancel, archiveProgress), onError);
}

bool ZipUtils::un7zip(platform::ReadOnlyFile& archive, const std::string& destination, const ProgressCallback& progress,
                      const CancelPoll& cancel, const ErrorCallback& onError,
                      const ArchiveProgressCallback& archiveProgress) {
    std::unique_ptr<platform::ConfinedFolder> folder;
    if (Failure failed = openDestination(destination, folder)) return reported(failed, onError);
    return reported(extract(archive, *folder, destination, progress, cancel, archiveProgress), onError);
}

int ZipUtils::numOfFilesEx(const std::string& archivePath, unsigned long long& totalSize,
                           const ErrorCallback& onError) {
    return numOfFilesEx(archivePath, totalSize, onError, nullptr);
}

int ZipUtils::numOfFilesEx(const std::string& archivePath, unsigned long long& totalSize, const ErrorCallback& onError,
                           const CancelPoll& cancel) {
    std::unique_ptr<platform::ReadOnlyFile> input;
    if (const std::error_code error = platform::ReadOnlyFile::open(archivePath, input)) {
        const std::string message = "Failed to open 7z input file: " + FileUtils().getFileName(archivePath);
        CORLITH_LOG_ERROR(message);
        // Counting reports an archive that cannot be opened as Fail, whereas un7zip reports the
        // same step as Read; callers that compare codes depend on the difference.
        if (onError) onError(static_cast<int>(SevenZipError::Fail), error.value(), message);
        return -1;
    }
    return numOfFilesEx(*input, archivePath, totalSize, onError, cancel);
}

int ZipUtils::numOfFilesEx(platform::ReadOnlyFile& archive, const std::string& archivePath,
                           unsigned long long& totalSize, const ErrorCallback& onError, const CancelPoll& cancel) {
    const std::string fileName = FileUtils().getFileName(archivePath);
    // The database lists every entry with its size: nothing is decoded but a packed header.
    SevenZipReader reader(std::make_unique<ArchiveFile>(archive), cancel);
    int count = 0;
    unsigned long long sum = 0;
    bool ok = false;
    // An exception bypasses the reader's way of returning errors, so this flag, not
    // reader.error(), picks the code reported below.
    bool outOfMemory = false;
    try {
        ok = reader.open();
        SevenZipReader::Entry entry;
        // `ok` guards the loop, so no entry is described unless open() succeeded. A folder and two
        // files of 100 and 50 bytes give a count of 2 and a sum of 150.
        for (std::size_t i = 0; ok && i < reader.entryCount(); ++i) {
            reader.describe(i, entry);
            if (entry.kind == SevenZipReader::Entry::Kind::Directory) continue;
            ++count;
            sum += entry.size;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
        outOfMemory = true;
    }
    std::string message;
    if (!ok) {
        if (!reader.detail().empty()) CORLITH_LOG_INFO("7z reader: " << reader.detail());
        message = withUnsupportedMethod("Could not open archive " + fileName, reader);
        CORLITH_LOG_ERROR(message);
        // Drops a partial sum, left when memory ran out midway, so that the line logged below
        // shows 0 for a failure.
        sum = 0;
    }
    CORLITH_LOG_WARN("Total size" << sum);
    if (!ok) {
        if (onError) {
            if (outOfMemory)
                onError(static_cast<int>(SevenZipError::Memory), ENOMEM, message);
            else
                onError(static_cast<int>(reader.error()), reader.systemError(), message);
        }
        return -1;
    }
    // Assigned only here, after the failure return, so the caller's value survives a failed call.
    totalSize = sum;
    return count;
}

bool ZipUtils::gzip(const std::string& input, std::vector<unsigned char>& output) { return false; }
