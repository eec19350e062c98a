/*
 * Writes log lines to a file, keeps it near a size limit by moving it aside as a second part, and
 * can capture the process's standard streams in a file beside it. A line passes from logMessage()
 * into mPending, and writePending() puts it in mFile; an empty mFile means the log is closed or
 * failing, and a later line reopens it. The methods that take mMutex guard this state, and the
 * helpers they call expect it held. A process-wide registry flushes the sinks still alive at a
 * normal exit.
 */
#include "FileLogger/BaseFileLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

#include "Core/IFileUtils.h"
#include "FileLogger/SystemUtilsLogFileNames.h"
#include "platform/system/FileManager.h"
#include "platform/system/JoinedThread.h"
#include "platform/system/OutputFile.h"
#include "platform/system/StandardStreams.h"

namespace corlith {

namespace {

// The constructor multiplies its size argument by this, so an argument of 10 gives a limit of
// 5000000 bytes.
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

// Lines are written on every second line, and at the latest when this much is waiting (a
// sink that the process-wide toggle always meets in its "keep" position).
constexpr std::size_t kMaxPendingBytes = 8192;

// How often a failing log is tried again.
constexpr uint64_t kRetryLines = 100;
constexpr auto kRetryInterval = std::chrono::seconds(1);

void restrictToOwner(const std::string& path) { platform::FileManager::restrictToOwner(path); }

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
        std::call_once(mHandlerInstalled, [] { platform::atExit(&LiveSinks::flushAllAtExit); });
        std::lock_guard<std::mutex> lock(mMutex);
        mSinks.insert(sink);
    }

    // Waits while flushAllAtExit() runs, so a sink cannot be destroyed in the middle of its flush.
    void remove(BaseFileLogger* sink) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSinks.erase(sink);
    }

private:
    static void flushAllAtExit() {
        LiveSinks& self = instance();
        std::lock_guard<std::mutex> lock(self.mMutex);
        // flush() takes the sink's own mutex while the registry's is held. Code that holds a
        // sink's mutex must therefore not call add() or remove(), or the two could deadlock.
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
    if (!folder.empty()) {
        if (mFileUtils) mFileUtils->createDirectories(folder);
        // Whoever made it (the start-up does, and so did earlier runs), it holds the log.
        restrictToOwner(folder);
        mLogDir = folder + (mFileUtils ? mFileUtils->getSeparator() : std::string("/"));
    }
    // Comes last, because from here on the exit handler may call flush() on this object.
    LiveSinks::instance().add(this);
}

BaseFileLogger::~BaseFileLogger() {
    // Done before the sink's mutex is taken, to keep the lock order of flushAllAtExit(): registry
    // first, then sink.
    LiveSinks::instance().remove(this);
    std::lock_guard<std::mutex> lock(mMutex);
    closeLog();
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
        // Comes before the capture and the opening below, so the previous run's files are moved
        // aside while this sink has none of them open.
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
        case CaptureStdOut::StdOutConfig::File: redirectStdOutErr(getStdOutFilePath()); break;
        case CaptureStdOut::StdOutConfig::Null: redirectStdOutErrToNullHandle(); break;
        case CaptureStdOut::StdOutConfig::None:
            std::cout << "corlith::CaptureStdOut::StdOutConfig::None" << std::endl;
            break;
        default: break;
    }

    // Appending opens at the end, so the size check sees the existing content from the first line on.
    openLogFile(getCurrentLogPath(),
                rotate ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app | std::ios::ate);
}

// If the run before last left two parts and the last run only one, the old last-run part 1 is
// removed here and nothing takes its place.
void BaseFileLogger::rotateLogsOnInit(const std::shared_ptr<IFileUtils>& fileUtils, const std::string&,
                                      const PathPairs& renames) {
    if (!fileUtils) return;
    for (const auto& [source, destination] : renames) {
        // The destination goes even without a source: "last_run_" files describe the previous run only.
        fileUtils->remove(destination);
        if (fileUtils->rename(source, destination)) restrictToOwner(destination);
    }
}

void BaseFileLogger::Retry::failed() {
    mFailing = true;
    mLines = 0;
    mLastAttempt = Clock::now();
}

// Has a side effect: a call while failing counts as one line, and one that then answers true
// restarts the count and the clock. After failed(), calls 1 to 99 within a second are refused and
// the 100th passes, as does the first call once a second has gone by.
bool BaseFileLogger::Retry::due() {
    if (!mFailing) return true;
    if (++mLines < kRetryLines && Clock::now() - mLastAttempt < kRetryInterval) return false;
    mLines = 0;
    mLastAttempt = Clock::now();
    return true;
}

// Each kind of failure has its own flag, cleared when that operation works again, so a lasting
// failure gives one message and a later one is reported afresh.
void BaseFileLogger::reportOnce(bool& reported, const std::string& text) {
    if (reported) return;
    reported = true;
    std::cerr << text << std::endl;
}

void BaseFileLogger::logMessage(const std::string& line, const LogComponents&) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFile) {
        // A line refused here is dropped and counted, and openLogFile() later notes the count in
        // the log. Text already in mPending is kept.
        if (!mReopen.due()) {
            ++mLostLines;
            return;
        }
        openLogFile(getCurrentLogPath(), std::ios::out | std::ios::app);
        if (!mFile) {
            ++mLostLines;
            return;
        }
    }
    // Rotation comes first, so a line never makes the file pass the limit, except for its
    // line end, unless the line alone is longer than the limit.
    if (static_cast<int64_t>(mPosition) > static_cast<int64_t>(mMaxFileSize) - static_cast<int64_t>(line.size()) &&
        mRotation.due()) {
        // The comparison above is signed so that a line longer than the limit gives a negative
        // bound instead of wrapping round. With a limit of 500000 and a 100-byte line, position
        // 499900 still fits and 499901 rotates. Lines within the limit never reach
        // mRotation.due(), so they do not count towards its retry.
        rotateCurrentLogs();
        if (!mFile) {
            ++mLostLines;
            return;
        }
    }

    mPending += line;
    mPending += '\n';
    // Counts text still waiting in mPending as well, so the limit is judged by the size the file
    // will have. The 1 is the line end.
    mPosition += line.size() + 1;
    // fetch_add() gives the count before this line: 0, 2 and 4 write at once, 1 and 3 wait.
    // Relaxed order is enough, as mPending is guarded by mMutex and not by this counter.
    if (gLinesWritten.fetch_add(1, std::memory_order_relaxed) % 2 == 0 || mPending.size() >= kMaxPendingBytes)
        writePending();
}

void BaseFileLogger::writePending() {
    if (!mFile || mPending.empty()) return;
    std::size_t written = 0;
    const std::error_code error = mFile->write(mPending.data(), mPending.size(), written);
    if (!error) {
        mPending.clear();
        mWriteFailureReported = false;
        return;
    }
    // What did not go out stays, so a line cut short is completed once writing works again.
    mPending.erase(0, written);
    // Must come before the reset below, since it reads the path from the file. If 300 of 1000
    // bytes went out, 700 are still pending, and reopening the same file for appending sets the
    // position to 300 + 700.
    reportOnce(mWriteFailureReported, "Failed to write log file at :" + mFile->path() + ": " + error.message());
    mLostBecause = error.message();
    mFile.reset();
    mReopen.failed();
}

void BaseFileLogger::closeLog() {
    // Must come first, since writePending() does nothing once the file is gone. Text that fails to
    // go out stays in mPending for the next file opened.
    writePending();
    mFile.reset();
}

void BaseFileLogger::rotateCurrentLogs() {
    // Puts the waiting lines in the file before extractHeader() reads it and the rename moves it.
    closeLog();
    if (!mHeaderExtracted) {
        // Set before the attempt, so the header is taken at the sink's first rotation and not
        // tried again, even if its file cannot be opened.
        mHeaderExtracted = true;
        extractHeader();
    }
    const std::string current = getCurrentLogPath();
    const std::string part1 = getPartFilePath(1);
    if (mFileUtils) {
        if (mFileUtils->exists(part1)) mFileUtils->remove(part1);
        const auto [renamed, error] = mFileUtils->renameWithError(current, part1);
        if (!renamed) {
            // Emptying the log that could not be moved aside would throw it away: it is
            // kept and grows past the limit until a later rotation works.
            reportOnce(mRenameFailureReported, "Failed to rename log file. " + error);
            // Holds back the next rotation until 100 more over-limit lines or a second have
            // passed, so a rename that keeps failing is not tried at each line.
            mRotation.failed();
            openLogFile(current, std::ios::out | std::ios::app);
            return;
        }
    }
    mRenameFailureReported = false;
    mRotation.succeeded();
    openLogFile(current, std::ios::out | std::ios::trunc);
}

void BaseFileLogger::extractHeader() {
    std::ifstream log(getCurrentLogPath(), std::ios::in | std::ios::binary);
    std::unique_ptr<platform::OutputFile> header;
    if (platform::OutputFile::open(getHeaderFilePath(), platform::OutputFile::Mode::Replace, header)) return;

    std::string content = std::string(kHeaderTitle) + "\n\n";
    const std::size_t titleLength = content.size();
    // Sized for the largest header, then cut to what was read: the title takes 35 bytes, so a
    // 2000-byte log gives 80038 and then 2035. A log that cannot be read leaves the title alone.
    content.resize(titleLength + kHeaderBytes);
    log.read(&content[titleLength], static_cast<std::streamsize>(kHeaderBytes));
    content.resize(titleLength + static_cast<std::size_t>(std::max<std::streamsize>(log.gcount(), 0)));
    std::size_t written = 0;
    header->write(content.data(), content.size(), written);
}

void BaseFileLogger::openLogFile(const std::string& path, std::ios_base::openmode mode) {
    mFile.reset();
    // Truncation is the one flag looked at; app and ate change nothing here, since a mode without
    // trunc means appending.
    const bool append = (mode & std::ios::trunc) == 0;
    int64_t size = -1;
    std::error_code error = platform::OutputFile::open(
        path, append ? platform::OutputFile::Mode::Append : platform::OutputFile::Mode::Replace, mFile);
    if (!error) error = mFile->size(size);
    if (error) {
        mFile.reset();
        reportOnce(mOpenFailureReported, "Failed to open log file at :" + path);
        mLostBecause = error.message();
        mReopen.failed();
        return;
    }
    mOpenFailureReported = false;
    mReopen.succeeded();
    mPosition = static_cast<uint64_t>(size) + mPending.size();
    // The note follows text kept from before the failure and precedes the next line, so it stands
    // where the missing lines would have been. It waits in mPending and goes out with the next
    // write.
    if (mLostLines > 0) {
        const std::string note = "... " + std::to_string(mLostLines) + " log lines lost: " + mLostBecause + " ...\n";
        mPending += note;
        mPosition += note.size();
        mLostLines = 0;
    }
}

void BaseFileLogger::redirectStdOutErr(const std::string& path) {
    if (platform::captureStandardStreams(path, mStdOutFd)) {
        mStdOutFd = -1;
        std::cout << "Failure of cout/cerr log file for Halvo" << std::endl;
        return;
    }
    restrictToOwner(path);
    std::cout << "Start of cout/cerr log file for Halvo" << std::endl;
}

// Leaves mStdOutFd alone, so closeStdOutErr() does not undo this and clear() does not take it for
// a capture.
void BaseFileLogger::redirectStdOutErrToNullHandle() { platform::discardStandardStreams(); }

void BaseFileLogger::closeStdOutErr() {
    if (mStdOutFd >= 0) {
        platform::endCapture(mStdOutFd);
        mStdOutFd = -1;
    }
}

void BaseFileLogger::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    writePending();
}

// This does not end logging: a later line finds no file and has logMessage() open it again for
// appending.
void BaseFileLogger::finalize() {
    std::lock_guard<std::mutex> lock(mMutex);
    closeLog();
}

void BaseFileLogger::getLoggerInfo(std::string& info) { info = getPartFilePath(0) + ";" + getPartFilePath(1); }

void BaseFileLogger::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    closeLog();
    // Noted before closeStdOutErr() sets the descriptor to -1; otherwise the capture would not be
    // resumed below.
    const bool capturing = mStdOutFd >= 0;
    closeStdOutErr();

    if (mFileUtils) {
        // The current log is not in this list, because opening it with trunc below empties it.
        for (const std::string& path : {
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
