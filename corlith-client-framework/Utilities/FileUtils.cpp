/*
 * Queries and changes files and folders and reads or writes their contents, leaving system work to
 * FileManager or standard streams and most name handling to FileUtilsShared. Failure shows in the
 * return value, such as false, 0 or an empty result, and several operations also log the cause.
 * Many methods test exists first, so a missing path takes its own early return. Sizes take a
 * longer way: getFileSize hands the path to SizeMeasurer, whose worker thread opens the file while
 * the caller waits for a bounded time. That measurer, with its mutex-guarded queue, is the only
 * changing state that calls share here.
 */
#include "Utilities/FileUtils.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Utilities/FileUtilsShared.h"
#include "platform/system/FileManager.h"
#include "platform/system/JoinedThread.h"

using platform::FileManager;

namespace {

const char* const kSeparator = "/";
const char* const kBackslash = "\\";
const char* const kQuarantineAttribute = "com.apple.quarantine";
// The size of the buffer the quarantine value is read into.
const size_t kQuarantineValueLimit = 255;
const auto kFileSizeWait = std::chrono::seconds(1);
// How many "(n)" variants getUniqueDownloadPath tries after the plain name.
const int kUniqueNameAttempts = 99;

// Measures file sizes for every getFileSize call on one thread ("file-size"), started on
// first use and stopped and joined when the process exits; the object itself is never
// destroyed, so a caller measuring while the process exits finds it and gets no answer. A
// file system that hangs holds that one thread, not one per call; callers meanwhile give up
// after their wait, and what they asked for leaves the queue with them.
class SizeMeasurer {
public:
    static SizeMeasurer& instance() {
        // The initializer of a local static runs once even when several threads arrive together,
        // so there is one measurer and one exit handler. The handler reaches the object through
        // instance(), which by then simply returns the stored pointer.
        static SizeMeasurer* const measurer = [] {
            auto* made = new SizeMeasurer();
            platform::atExit([] { instance().stop(); });
            return made;
        }();
        return *measurer;
    }

    // The size (-1 when the file cannot be opened), or nothing when the measurement did not
    // finish within `wait` or no thread could be started for it.
    std::optional<int64_t> measure(const std::string& path, std::chrono::nanoseconds wait) {
        // Shared ownership lets the caller give up while the worker still holds the request: a
        // late result is then written into a live object, which goes away with its last holder.
        auto request = std::make_shared<Request>();
        request->path = path;
        std::unique_lock<std::mutex> lock(mMutex);
        // Tested before the thread is started, so a call that arrives after stop() cannot start a
        // new thread that nothing would join.
        if (mStopping) return std::nullopt;
        if (!mThread.joinable()) {
            try {
                // The mutex is held here, so two first callers cannot both start a thread. When
                // starting throws, nothing is assigned and the next call tries again.
                mThread = platform::JoinedThread("file-size", [this] { run(); });
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        mQueue.push_back(request);
        mWork.notify_one();
        // Waiting releases the mutex, which the worker needs to take the request and to store the
        // answer. The time spent in the queue counts too, so a request behind a slow one can
        // expire before it is looked at. The predicate asks about this request alone, because
        // mFinished is signalled for the others as well.
        if (mFinished.wait_for(lock, wait, [&] { return request->done; })) {
            return request->size;
        }
        // Spares the worker an abandoned request. If the worker has already popped it, nothing
        // matches and the queue stays as it is.
        mQueue.erase(std::remove(mQueue.begin(), mQueue.end(), request), mQueue.end());
        return std::nullopt;
    }

private:
    // One caller's question and its answer. The path does not change once the request is queued,
    // so the worker reads it without the mutex; from then on size and done are touched only with
    // the mutex held.
    struct Request {
        std::string path;
        int64_t size = -1;
        bool done = false;
    };

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            mWork.notify_one();
        }
        // Joined after the lock is released, since run() must take the mutex again to see
        // mStopping; joining inside the block would wait for ever. A measurement in progress is
        // finished first.
        mThread.join();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            // The predicate is tested before sleeping, so a request queued while the worker was
            // busy is not missed, and a spurious wake-up leads back to sleep.
            mWork.wait(lock, [&] { return mStopping || !mQueue.empty(); });
            // Stopping goes before queued work: requests still waiting are not measured, and their
            // callers leave when their wait runs out.
            if (mStopping) return;
            std::shared_ptr<Request> request = std::move(mQueue.front());
            mQueue.pop_front();
            // The file is opened without the mutex. Otherwise a slow open would keep other callers
            // from queueing, and a caller whose wait had run out could not return, as it must
            // first get the mutex back.
            lock.unlock();
            int64_t size = -1;
            try {
                // Opening at the end makes the position equal to the length, so no content is
                // read: a 10-byte file gives 10. A failed open or an exception leaves -1.
                std::ifstream in(request->path, std::ios::binary | std::ios::ate);
                if (in) size = static_cast<int64_t>(in.tellg());
            } catch (...) {
            }
            lock.lock();
            request->size = size;
            request->done = true;
            // All callers wait on one condition variable, so waking a single one could pick a
            // caller whose request is still open and leave the finished one asleep.
            mFinished.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mFinished;
    std::deque<std::shared_ptr<Request>> mQueue;
    bool mStopping = false;
    platform::JoinedThread mThread;
};

// Attempt 0 adds nothing, so the plain name is tried first; attempt 2 gives "(2)".
std::string uniqueSuffix(int attempt) { return attempt == 0 ? std::string() : "(" + std::to_string(attempt) + ")"; }

// Cuts the bytes at the first zero byte, so a log line shows a value only up to there.
std::string cString(const std::string& bytes) { return std::string(bytes.c_str()); }

// The size an attribute read reports: the value's length, or -1 when the read failed.
int64_t sizeOrFailure(const std::error_code& error, const std::string& value) {
    return error ? -1 : static_cast<int64_t>(value.size());
}

}  // namespace

bool FileUtils::isReadable(const std::string& path) const { return FileManager::isReadable(path); }

bool FileUtils::exists(const std::string& path) const { return FileManager::exists(path); }

bool FileUtils::mkdir(const std::string& path) const { return mkdirIfNotExists(path); }

bool FileUtils::isDirectory(const std::string& path) const { return FileManager::isDirectory(path); }

// Fails when anything is already at the path, even a folder; mkdirIfNotExists is the variant that
// accepts one. FileManager returns an error, so "!" turns its absence into true.
bool FileUtils::createDirectories(const std::string& path) const {
    if (exists(path)) return false;
    return !FileManager::createDirectory(path, true);
}

// An existing folder is a success and is left alone. A plain file at the path gives false, because
// createDirectories refuses a path that exists.
bool FileUtils::mkdirIfNotExists(const std::string& path) const { return isDirectory(path) || createDirectories(path); }

bool FileUtils::remove(const std::string& path) const {
    if (!exists(path)) {
        CORLITH_LOG_DEBUG("Failed to remove. File does not exist: ");
        return false;
    }
    // An error code converts to true when it holds an error, so this branch is the failure case.
    if (const std::error_code error = FileManager::removeItem(path)) {
        CORLITH_LOG_ERROR("Error trying to remove file  with an error " << error.message());
        return false;
    }
    return true;
}

bool FileUtils::rename(const std::string& source, const std::string& destination) const {
    if (!exists(source)) {
        CORLITH_LOG_DEBUG("Unable to rename file. File does not exist at original path: " << source);
        return false;
    }
    if (const std::error_code error = FileManager::moveItem(source, destination)) {
        CORLITH_LOG_ERROR("Error trying to rename " << source << " to " << destination << " with an error "
                                                    << error.message());
        return false;
    }
    return true;
}

std::pair<bool, std::string> FileUtils::renameWithError(const std::string& source,
                                                        const std::string& destination) const {
    return {rename(source, destination), std::string()};
}

bool FileUtils::removeEmptyDirectory(const std::string& path) const { return !FileManager::removeEmptyFolder(path); }

bool FileUtils::removeFile(const std::string& path) const { return remove(path); }

bool FileUtils::isWritable(const std::string& path) const { return FileManager::isWritable(path); }

void FileUtils::moveDirectory(const std::string&, const std::string&, std::error_code&) const {
    corlith::assertImpl(__FILE__, __LINE__, __func__, "false", "Not implemented!");
}

std::vector<std::string> FileUtils::getDirs(const std::string& folder) const {
    std::vector<std::string> result;
    auto entries = FileManager::listFolder(appendSeparatorIfMissing(folder));
    // A folder that cannot be listed gives the same empty result as an empty folder.
    if (!entries) return result;
    for (const auto& entry : *entries) {
        if (entry.name[0] == '.') continue;
        result.push_back(join({folder, entry.name}));
    }
    return result;
}

// Walks the tree level by level, so the folders of one depth come before those below them: a/b and
// a/c precede a/b/d. The start folder itself is not in the result.
std::vector<std::string> FileUtils::getDirsRecursive(const std::string& folder) const {
    std::vector<std::string> result;
    std::vector<std::string> level{folder};
    while (!level.empty()) {
        std::vector<std::string> next;
        for (const std::string& current : level) {
            std::string prefix = appendSeparatorIfMissing(current);
            auto entries = FileManager::listFolder(prefix);
            // A folder that cannot be listed is passed over and the walk goes on with the others.
            if (!entries) continue;
            for (const auto& entry : *entries) {
                if (!entry.isFolder) continue;
                result.push_back(prefix + entry.name);
                next.push_back(prefix + entry.name);
            }
        }
        level = std::move(next);
    }
    return result;
}

// Returns bare names, not paths, so a caller must put the folder in front, as
// removeFilesWithSuffix does.
std::vector<std::string> FileUtils::getFiles(const std::string& folder) const {
    std::vector<std::string> result;
    auto entries = FileManager::listFolder(folder);
    if (!entries) return result;
    for (const auto& entry : *entries) {
        if (!entry.isFolder) result.push_back(entry.name);
    }
    return result;
}

// Descends as soon as it meets a folder, so the files below it appear where that folder stood in
// the listing. The recursion is as deep as the tree, and a folder that cannot be listed adds
// nothing.
std::vector<std::string> FileUtils::getFilesRecursive(const std::string& folder) const {
    std::vector<std::string> result;
    std::string prefix = appendSeparatorIfMissing(folder);
    auto entries = FileManager::listFolder(prefix);
    if (!entries) return result;
    for (const auto& entry : *entries) {
        std::string path = prefix + entry.name;
        if (entry.isFolder) {
            std::vector<std::string> below = getFilesRecursive(path);
            result.insert(result.end(), below.begin(), below.end());
        } else if (FileManager::exists(path) && !FileManager::isDirectory(path)) {
            // A link counts when it leads to a file; links to folders and dangling ones do not.
            result.push_back(path);
        }
    }
    return result;
}

std::vector<std::string> FileUtils::getEntriesSortedByDate(const std::string& folder, bool ascending) const {
    return FileManager::contentsByModificationDate(folder, ascending).value_or(std::vector<std::string>());
}

std::string FileUtils::join(std::vector<std::string> parts) const { return StringUtils::join(parts, kSeparator); }

void FileUtils::removeFilesWithSuffix(const std::string& folder, const std::string& suffix) const {
    for (const std::string& name : getFiles(folder)) {
        // The length test spares a file whose whole name is the suffix: with ".tmp", "a.tmp" goes
        // and ".tmp" stays. The names were collected before the loop began, so removing does not
        // disturb a listing in progress.
        if (name.size() > suffix.size() && StringUtils::endsWith(name, suffix)) remove(folder + kSeparator + name);
    }
}

std::string FileUtils::getSeparator() const { return kSeparator; }

// An empty path becomes "/", which is the root folder.
std::string FileUtils::appendSeparatorIfMissing(const std::string& path) const {
    if (!path.empty() && path.back() == '/') return path;
    return path + kSeparator;
}

std::string FileUtils::getDirName(const std::string& path) const {
    return FileUtilsShared::getDirName(path, kSeparator, kBackslash);
}

std::string FileUtils::getFileName(const std::string& path) const {
    return FileUtilsShared::getFileName(path, kSeparator, kBackslash);
}

// The dot is part of the result: "a.tar.gz" gives ".gz" and "name." gives ".".
std::string FileUtils::getExtension(const std::string& path) const {
    size_t dot = path.find_last_of('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

// 0 covers a missing file, an empty one and a measurement without an answer; -1 comes through from
// the measurer when the file exists but cannot be opened.
int64_t FileUtils::getFileSize(const std::string& path) const {
    if (!exists(path)) {
        CORLITH_LOG_DEBUG("File does not exist in directory: " << getDirName(path));
        return 0;
    }
    const std::optional<int64_t> size = SizeMeasurer::instance().measure(path, kFileSizeWait);
    if (!size) {
        CORLITH_LOG_ERROR("Error calculating file size for file in directory: " << getDirName(path));
        return 0;
    }
    return *size;
}

FileAttributes FileUtils::getFileAttributes(const std::string& path) const {
    FileAttributes result;
    if (!exists(path)) return result;
    // Set before the attributes are read, so an existing file whose attributes cannot be read is
    // still reported as found, with size 0 and the default times.
    result.found = true;
    result.size = 0;
    if (auto attributes = FileManager::attributes(path)) {
        result.creationTime = attributes->creationTime;
        result.modificationTime = attributes->modificationTime;
        result.size = attributes->size;
    }
    return result;
}

std::string FileUtils::getUniqueDownloadPath(const std::string& folder, const std::string& fileName) const {
    auto [base, extension] = FileUtilsShared::getBaseAndExtension(fileName);
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        // The folder is put in front as it is, so it must already end with a separator. With "/d/"
        // and "a.txt", an existing "/d/a.txt" leads to "/d/a(1).txt".
        std::string candidate = folder + base + uniqueSuffix(attempt) + extension;
        if (!exists(candidate)) return candidate;
    }
    return folder + base + extension;
}

std::string FileUtils::getUniqueDownloadPath(const std::string& folder, const std::string& fileName,
                                             const std::string& tag, const std::string& secondTag) const {
    auto [base, extension] = FileUtilsShared::getBaseAndExtension(fileName);
    // Drops an identifier added to the name earlier, so tags do not pile up when a tagged file is
    // saved again.
    base = FileUtilsShared::removeUniqueFilename(base);
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        std::string candidate = folder + base + "_" + tag + secondTag + uniqueSuffix(attempt) + extension;
        if (!exists(candidate)) return candidate;
    }
    return folder + base + extension;
}

std::string FileUtils::getFileSizeString(int64_t size) const { return FileUtilsShared::getFileSizeString(size); }

std::string FileUtils::removeFileExtension(const std::string& path) const {
    return FileUtilsShared::removeFileExtension(path);
}

bool FileUtils::copyFile(const std::string& source, const std::string& destination) const {
    CORLITH_LOG_DEBUG("Copying file from " << getDirName(source) << " to " << getDirName(destination));
    // Clearing the way would delete the source itself.
    if (FileManager::isWithin(source, destination)) {
        CORLITH_LOG_ERROR("Error  copying file "
                          << "the source lies within the destination");
        return false;
    }
    // The result is ignored because a destination that does not exist yet is a normal case and
    // makes remove return false.
    remove(destination);
    if (const std::error_code error = FileManager::copyItem(source, destination)) {
        CORLITH_LOG_ERROR("Error  copying file " << error.message());
        return false;
    }
    return true;
}

bool FileUtils::copyFileIfDifferent(const std::string& source, const std::string& destination) const {
    if (getFileSize(source) == getFileSize(destination)) return false;
    remove(destination);
    return copyFile(source, destination);
}

bool FileUtils::copyItem(const std::string& source, const std::string& destination) const {
    return copyFile(source, destination);
}

// Empty for a missing, unreadable or empty file and for an empty first line alike; the "\n" is not
// included.
std::string FileUtils::readFirstLine(const std::string& path) const {
    if (!exists(path)) return {};
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

bool FileUtils::writeOneLine(const std::string& path, const std::string& line) const {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return false;
    out << line << "\n";
    return true;
}

// Lines count from 1: for "a\nb\n", 2 gives "b". With 0 or a negative number nothing is read and
// the result is empty.
std::string FileUtils::readSpecifiedLine(const std::string& path, int lineNumber) const {
    if (!exists(path)) return {};
    std::ifstream in(path);
    std::string line;
    // Reading stops at the end of the file: a number past the end yields the last text read,
    // which is the last line when the file does not end with "\n" and empty when it does.
    for (int i = 0; i < lineNumber && in; ++i) std::getline(in, line);
    return line;
}

bool FileUtils::moveToStartOfLine(std::ifstream& in) const {
    for (;;) {
        std::streamoff position = in.tellg();
        if (position < 0) return false;
        // Peeking leaves the position where it is, so the steps below can be worked out from it.
        // In "ab\ncd", starting at 4, the search passes 4 and 3, finds "\n" at 2 and ends at 3, on
        // "c".
        int c = in.peek();
        if (c == '\n') {
            in.seekg(position + 1);
            return static_cast<bool>(in);
        }
        if (position == 0) return false;
        in.seekg(position - 1);
        if (!in) return false;
    }
}

std::string FileUtils::readLastLine(const std::string& path) const {
    if (!exists(path)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Start before the final line end, whatever precedes it.
    in.seekg(-3, std::ios::end);
    // For "a\nbcd\n", 6 bytes long, the search starts at 3, finds "\n" at 1 and stops at 2, so
    // "bcd" is read.
    if (!in || !moveToStartOfLine(in)) return {};
    std::string line;
    std::getline(in, line);
    return line;
}

// Appends to what the vector already holds and leaves it alone when the file is missing. A final
// "\n" adds no empty line at the end.
void FileUtils::readAllLines(const std::string& path, std::vector<std::string>& lines) const {
    if (!exists(path)) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
}

bool FileUtils::writeAllLines(const std::string& path, const std::vector<std::string>& lines) const {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return false;
    // Every line gets its own "\n", so readAllLines returns the same list, provided no entry
    // contains a line break itself.
    for (const std::string& line : lines) out << line << "\n";
    return true;
}

bool FileUtils::canReadFirstBytes(const std::string& path, int count) const {
    // The existence test matters for a count of 0, which the shared helper accepts without opening
    // the file.
    return exists(path) && FileUtilsShared::canReadFirstBytes(path, count);
}

std::vector<uint8_t> FileUtils::readAllBytes(const std::string& path) const {
    std::vector<uint8_t> bytes;
    if (!exists(path)) return bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return bytes;
    std::streamoff size = in.tellg();
    if (size <= 0) return bytes;
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Trims the buffer to what was really read, in case the file became shorter after its size was
    // taken.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool FileUtils::isPathAbsolute(const std::string& path) const { return !path.empty() && path[0] == '/'; }

bool FileUtils::removeFileQuarantineProperties(const std::string& path) const {
    CORLITH_LOG_INFO("removeFileQuarantineProperties for file " << path);
    std::string before;
    const std::error_code readBefore =
        FileManager::readExtendedAttribute(path, kQuarantineAttribute, kQuarantineValueLimit, before);
    CORLITH_LOG_INFO("current value is " << cString(before) << " size is " << sizeOrFailure(readBefore, before)
                                         << " error code: " << readBefore.message());
    // A missing attribute is a success with nothing to remove. Other read errors do not end the
    // call: removal is still tried, and its result decides.
    if (readBefore == std::errc::no_message_available) {
        CORLITH_LOG_INFO("does not have quarantine attribute, return");
        return true;
    }
    if (const std::error_code removed = FileManager::removeExtendedAttribute(path, kQuarantineAttribute)) {
        CORLITH_LOG_ERROR("Error to remove quarantine, error: " << removed.message());
        return false;
    }
    std::string after;
    // This second read serves the log only; the outcome is already settled by the removal.
    const std::error_code readAfter =
        FileManager::readExtendedAttribute(path, kQuarantineAttribute, kQuarantineValueLimit, after);
    CORLITH_LOG_INFO("after remove, quarantine value is " << cString(after) << " size is "
                                                          << sizeOrFailure(readAfter, after)
                                                          << " error code: " << readAfter.message());
    return true;
}
