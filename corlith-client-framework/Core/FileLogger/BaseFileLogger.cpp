/*
 * Writes log lines to a size-limited file in one folder and can send cout and cerr to a second
 * file there. CreateInstance constructs the sink and then runs setupLog, which can rename the
 * previous run's files before it opens the new log. When a line would pass the limit, logMessage
 * turns the current file into part 1 and starts afresh; the first such rotation also saves the
 * beginning of the log in a header file. The sink's mutex guards the stream and the capture state,
 * and a registry flushes live sinks at exit.
 */
#include "Core/FileLogger/BaseFileLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <set>

#include "Core/FileLogger/SystemUtilsLogFileNames.h"
#include "Core/IFileUtils.h"
#include "platform/FileManager.h"
#include "platform/StandardStreams.h"

namespace corlith {

namespace {

// A size argument of 10 gives a limit of 10 * 500000 = 5,000,000 bytes.
constexpr uint64_t kBytesPerSizeUnit = 500000;
constexpr size_t kHeaderBytes = 80003;
constexpr const char* kHeaderTitle = "... Halvo session info header ...";

constexpr const char* kStdOutFile = "cout_current_log.txt";
constexpr const char* kPrevStdOutFile = "cout_prev_log.txt";
constexpr const char* kLastRunStdOutFile = "cout_last_run_current_log.txt";
constexpr const char* kLastRunPrevStdOutFile = "cout_last_run_prev_log.txt";
constexpr const char* kPrevLogFile = "prev_log.txt";
constexpr const char* kLastRunPrevLogFile = "last_run_prev_log.txt";

// Every second line written by any sink of the process is flushed, the first one included.
std::atomic<uint64_t> gLinesWritten{0};

void restrictToOwner(const std::string& path) {
    platform::FileManager::setPermissions(path, platform::permissions::OwnerOnlyFile);
}

// Sinks still alive when the process exits normally get flushed, so the lines they hold
// in their buffers reach the files. The registry is never destroyed, so it outlives every
// sink and the exit handler.
class LiveSinks {
public:
    static LiveSinks& instance() {
        static LiveSinks* sinks = new LiveSinks();
        return *sinks;
    }

    void add(BaseFileLogger* sink) {
        std::call_once(mHandlerInstalled, [] { std::atexit(&LiveSinks::flushAllAtExit); });
        std::lock_guard<std::mutex> lock(mMutex);
        mSinks.insert(sink);
    }

    void remove(BaseFileLogger* sink) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSinks.erase(sink);
    }

private:
    // Holds the registry lock while flush() takes each sink's own lock. Code holding a sink's lock
    // must not take the registry lock, or the two could deadlock; the destructor therefore
    // unregisters before it locks. A sink being destroyed on another thread waits in remove()
    // until this loop ends.
    static void flushAllAtExit() {
        LiveSinks& self = instance();
        std::lock_guard<std::mutex> lock(self.mMutex);
        for (BaseFileLogger* sink : self.mSinks) sink->flush();
    }

    std::once_flag mHandlerInstalled;
    std::mutex mMutex;
    std::set<BaseFileLogger*> mSinks;
};

}  // namespace

std::shared_ptr<BaseFileLogger> BaseFileLogger::CreateInstance(const std::string& folder, unsigned long sizeArgument,
                                                               const std::shared_ptr<IFileUtils>& fileUtils,
                                                               CaptureStdOut::StdOutConfig stdOutConfig,
                                                               bool rotateAtStart) {
    auto sink = std::make_shared<BaseFileLogger>(folder, sizeArgument, fileUtils);
    sink->setupLog(stdOutConfig, rotateAtStart);
    return sink;
}

BaseFileLogger::BaseFileLogger(const std::string& folder, unsigned long sizeArgument,
                               const std::shared_ptr<IFileUtils>& fileUtils)
    : mFileUtils(fileUtils), mMaxFileSize(static_cast<uint64_t>(sizeArgument) * kBytesPerSizeUnit) {
    // An empty folder leaves mLogDir empty, so file names resolve against the working directory.
    if (!folder.empty()) {
        if (mFileUtils && mFileUtils->createDirectories(folder))
            platform::FileManager::setPermissions(folder, platform::permissions::OwnerOnlyFolder);
        mLogDir = folder + (mFileUtils ? mFileUtils->getSeparator() : std::string("/"));
    }
    LiveSinks::instance().add(this);
}

BaseFileLogger::~BaseFileLogger() {
    LiveSinks::instance().remove(this);
    std::lock_guard<std::mutex> lock(mMutex);
    closeStdOutErr();
}

std::string BaseFileLogger::pathInFolder(const std::string& name) const { return mLogDir + name; }

std::string BaseFileLogger::getCurrentLogPath() const { return pathInFolder(SystemUtils::getCorlithLogName()); }

std::string BaseFileLogger::getPartFilePath(int part) const {
    return pathInFolder(SystemUtils::getPartFileName(SystemUtils::getCorlithLogName(), part));
}

std::string BaseFileLogger::getLastRunCurrentLogPath(int part) const {
    return pathInFolder(SystemUtils::getPartFileName(SystemUtils::getLastRunCorlithLogName(), part));
}

std::string BaseFileLogger::getHeaderFilePath() const { return pathInFolder(SystemUtils::getCorlithLogHeader()); }

std::string BaseFileLogger::getLastRunHeaderFilePath() const {
    return pathInFolder(SystemUtils::getLastRunCorlithLogHeader());
}

std::string BaseFileLogger::getStdOutFilePath() const { return pathInFolder(kStdOutFile); }

void BaseFileLogger::setupLog(CaptureStdOut::StdOutConfig config, bool rotate) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (rotate) {
        // Renames run before the streams are redirected and the log is opened, so the previous
        // run's content is moved aside rather than truncated.
        rotateLogsOnInit(mFileUtils, mLogDir,
                         {
                             {getPartFilePath(0), getLastRunCurrentLogPath(0)},
                             {getPartFilePath(1), getLastRunCurrentLogPath(1)},
                             {getHeaderFilePath(), getLastRunHeaderFilePath()},
                             {pathInFolder(kStdOutFile), pathInFolder(kLastRunStdOutFile)},
                             {pathInFolder(kPrevStdOutFile), pathInFolder(kLastRunPrevStdOutFile)},
                         });
    }

    switch (config) {
        case CaptureStdOut::StdOutConfig::File:
            redirectStdOutErr(getStdOutFilePath());
            break;
        case CaptureStdOut::StdOutConfig::Null:
            redirectStdOutErrToNullHandle();
            break;
        case CaptureStdOut::StdOutConfig::None:
            std::cout << "corlith::CaptureStdOut::StdOutConfig::None" << std::endl;
            break;
        default:
            break;
    }

    // Appending opens at the end, so the size check sees the existing content from the first line on.
    openLogFile(getCurrentLogPath(), rotate ? std::ios::out | std::ios::trunc
                                            : std::ios::out | std::ios::app | std::ios::ate);
}

void BaseFileLogger::rotateLogsOnInit(const std::shared_ptr<IFileUtils>& fileUtils, const std::string&,
                                      const PathPairs& renames) {
    if (!fileUtils) return;
    for (const auto& [source, destination] : renames) {
        // The destination goes even without a source: "last_run_" files describe the previous run only.
        fileUtils->remove(destination);
        if (fileUtils->rename(source, destination)) restrictToOwner(destination);
    }
}

// The newline is not part of the size check: with a limit of 500000 and a 100-byte line, rotation
// starts above position 499900, so a file may pass the limit by its line ending. The signed
// arithmetic lets the threshold go negative for a line longer than the limit, which then rotates
// even an empty file.
void BaseFileLogger::logMessage(const std::string& line, const LogComponents&) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t position = mStream.fail() ? -1 : static_cast<int64_t>(mStream.tellp());
    // A failed stream has no position to measure, so it never rotates.
    if (position >= 0 && position > static_cast<int64_t>(mMaxFileSize) - static_cast<int64_t>(line.size()))
        rotateCurrentLogs();

    mStream << line << '\n';
    // fetch_add gives the count before this line, so counts 0, 2 and 4 flush, while 1 and 3 stay
    // in the buffer until a later flush or close.
    if (gLinesWritten.fetch_add(1, std::memory_order_relaxed) % 2 == 0) mStream.flush();
}

// Runs with mMutex held. The stream is closed first so that buffered lines are in the file when
// extractHeader reads it and before it is renamed. Just one older part is kept: an existing part 1
// is deleted to make room.
void BaseFileLogger::rotateCurrentLogs() {
    mStream.close();
    // The session's opening lines are saved at the first rotation, because a second one would
    // delete the part that holds them.
    if (!mHeaderExtracted) {
        mHeaderExtracted = true;
        extractHeader();
    }
    const std::string current = getCurrentLogPath();
    const std::string part1 = getPartFilePath(1);
    if (mFileUtils) {
        if (mFileUtils->exists(part1)) mFileUtils->remove(part1);
        const auto [renamed, error] = mFileUtils->renameWithError(current, part1);
        // Reported on cerr since the log stream is closed here; the open below truncates the
        // current file whether or not the rename worked.
        if (!renamed) std::cerr << "Failed to rename log file. " << error << std::endl;
    }
    openLogFile(current, std::ios::out | std::ios::trunc);
}

void BaseFileLogger::extractHeader() {
    std::ifstream log(getCurrentLogPath(), std::ios::in | std::ios::binary);
    const std::string headerPath = getHeaderFilePath();
    std::ofstream header(headerPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!header) return;
    restrictToOwner(headerPath);

    std::string beginning(kHeaderBytes, '\0');
    log.read(&beginning[0], static_cast<std::streamsize>(beginning.size()));
    // gcount() is the number of bytes actually read: a 500-byte log gives 500, and a log that
    // could not be opened gives 0, leaving a header with the title alone.
    beginning.resize(static_cast<size_t>(std::max<std::streamsize>(log.gcount(), 0)));
    header << kHeaderTitle << "\n\n" << beginning;
}

void BaseFileLogger::openLogFile(const std::string& path, std::ios_base::openmode mode) {
    if (mStream.is_open()) mStream.close();
    mStream.clear();
    mStream.open(path, mode);
    if (!mStream.is_open()) {
        // The failed state makes logMessage skip rotation, and writes to the stream do nothing
        // until a later open succeeds.
        mStream.setstate(std::ios::failbit);
        std::cerr << "Failed to open log file at :" << path << std::endl;
        return;
    }
    restrictToOwner(path);
}

void BaseFileLogger::redirectStdOutErr(const std::string& path) {
    // A true result means failure; mStdOutFd then goes back to -1, the value that closeStdOutErr
    // and clear() read as no capture.
    if (platform::captureStandardStreams(path, mStdOutFd)) {
        mStdOutFd = -1;
        std::cout << "Failure of cout/cerr log file for Halvo" << std::endl;
        return;
    }
    restrictToOwner(path);
    std::cout << "Start of cout/cerr log file for Halvo" << std::endl;
}

// Leaves mStdOutFd alone, so closeStdOutErr does not undo this and clear() does not count it as a
// capture.
void BaseFileLogger::redirectStdOutErrToNullHandle() { platform::discardStandardStreams(); }

void BaseFileLogger::closeStdOutErr() {
    if (mStdOutFd >= 0) {
        platform::endCapture(mStdOutFd);
        mStdOutFd = -1;
    }
}

// For callers that already hold mMutex; one thread cannot lock a std::mutex twice, so they must
// not call flush().
void BaseFileLogger::flushLocked() {
    if (mStream.is_open()) mStream.flush();
}

void BaseFileLogger::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    flushLocked();
}

// Lines logged afterwards are lost, because logMessage does not reopen the stream.
void BaseFileLogger::finalize() {
    std::lock_guard<std::mutex> lock(mMutex);
    flushLocked();
    mStream.close();
}

void BaseFileLogger::getLoggerInfo(std::string& info) { info = getPartFilePath(0) + ";" + getPartFilePath(1); }

void BaseFileLogger::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mStream.close();
    // Read before closeStdOutErr resets mStdOutFd, so that the capture can be restarted at the
    // end.
    const bool capturing = mStdOutFd >= 0;
    closeStdOutErr();

    if (mFileUtils) {
        for (const std::string& path : {
                 // The current log is not in this list; the truncating open below empties it.
                 getLastRunCurrentLogPath(0),
                 getLastRunCurrentLogPath(1),
                 getPartFilePath(1),
                 getLastRunHeaderFilePath(),
                 getHeaderFilePath(),
                 pathInFolder(kLastRunPrevLogFile),
                 pathInFolder(kPrevLogFile),
                 pathInFolder(kLastRunStdOutFile),
                 pathInFolder(kLastRunPrevStdOutFile),
                 pathInFolder(kStdOutFile),
                 pathInFolder(kPrevStdOutFile),
             })
            mFileUtils->remove(path);
    }

    openLogFile(getCurrentLogPath(), std::ios::out | std::ios::trunc);
    if (capturing) redirectStdOutErr(getStdOutFilePath());
}

}  // namespace corlith
