#pragma once

#include <chrono>
#include <cstdint>
#include <ios>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/ILogger.h"
#include "FileLogger/CaptureStdOut.h"

class IFileUtils;

namespace platform {
class OutputFile;
}

namespace corlith {

// The log sink that writes lines into "current_log.txt" (or the "/logFile" name) in one
// folder. Before a line would take the file past the size limit the file becomes part 1
// (replacing an older part 1) and a new one starts; the first rotation of a run also saves
// the log's beginning into the header file. At set-up the previous run's files can be moved
// aside under "last_run_" names. Because the log holds meeting data, the folder is made
// owner-only (also when it was there already and is the user's), and every file is created
// owner-only, never through a symbolic link, and closed to the programs the process starts.
//
// The root logger calls the sink's operations from its queue, one at a time. Every live
// sink is also flushed when the process exits normally, so the last lines of a run reach
// the file; that is why operations take a small lock. File-system failures never throw:
// they are written once to standard error (or standard output for the capture). While the
// log cannot be opened or written (a full disk), lines are dropped and the log is opened
// again for appending, at most once per 100 lines or per second, until it works again; a
// line in the log then says how many lines were lost. When the log cannot be rotated it is
// kept and appended to, and rotation is tried again on the same terms.
class BaseFileLogger : public ILogger {
public:
    using PathPairs = std::vector<std::pair<std::string, std::string>>;

    // `sizeArgument` times 500,000 bytes is the size limit (100 gives 50,000,000).
    static std::shared_ptr<BaseFileLogger> CreateInstance(const std::string& folder, unsigned long sizeArgument,
                                                          const std::shared_ptr<IFileUtils>& fileUtils,
                                                          CaptureStdOut::StdOutConfig stdOutConfig, bool rotateAtStart);

    // Creates the folder when it is missing; an empty folder means the working folder.
    BaseFileLogger(const std::string& folder, unsigned long sizeArgument, const std::shared_ptr<IFileUtils>& fileUtils);
    ~BaseFileLogger() override;
    BaseFileLogger(const BaseFileLogger&) = delete;
    BaseFileLogger& operator=(const BaseFileLogger&) = delete;

    // Moves the previous run's files aside (when `rotate`), handles standard output and
    // error, and opens the current log (truncated when `rotate`, appended to otherwise).
    void setupLog(CaptureStdOut::StdOutConfig config, bool rotate);

    void logMessage(const std::string& line, const LogComponents& components) override;
    void clear() override;
    void finalize() override;
    void flush() override;
    // "<part 0 path>;<part 1 path>"
    void getLoggerInfo(std::string& info) override;

    // For each (source, destination) pair in order: removes the destination, then moves
    // the source there (a missing source is not moved).
    virtual void rotateLogsOnInit(const std::shared_ptr<IFileUtils>& fileUtils, const std::string& folder,
                                  const PathPairs& renames);

    std::string getCurrentLogPath() const;
    // Part 0 is the current log, part 1 the one before it.
    std::string getPartFilePath(int part) const;
    std::string getLastRunCurrentLogPath(int part) const;
    std::string getHeaderFilePath() const;
    std::string getLastRunHeaderFilePath() const;
    std::string getStdOutFilePath() const;

protected:
    // Called with the sink's lock held (from set-up, writing and clearing).
    void rotateCurrentLogs();
    void extractHeader();
    // Opens the current log (emptied, or appended to); on failure reports once and leaves
    // the sink without a file.
    void openLogFile(const std::string& path, std::ios_base::openmode mode);
    void redirectStdOutErr(const std::string& path);
    void redirectStdOutErrToNullHandle();
    void closeStdOutErr();

private:
    using Clock = std::chrono::steady_clock;

    // Paces the attempts to get past a failure: the first attempt is due at once, later
    // ones after kRetryLines lines or kRetryInterval, whichever comes first.
    class Retry {
    public:
        void failed();
        void succeeded() { mFailing = false; }
        bool failing() const { return mFailing; }
        // Counts one line; true when an attempt is due now.
        bool due();

    private:
        bool mFailing = false;
        uint64_t mLines = 0;
        Clock::time_point mLastAttempt;
    };

    std::string pathInFolder(const std::string& name) const;
    void writePending();
    void closeLog();
    void reportOnce(bool& reported, const std::string& text);

    std::shared_ptr<IFileUtils> mFileUtils;
    std::unique_ptr<platform::OutputFile> mFile;
    // Lines taken but not yet written; after a failed write, what did not go out.
    std::string mPending;
    // Where the next line starts in the current log.
    uint64_t mPosition = 0;
    Retry mReopen;
    Retry mRotation;
    uint64_t mLostLines = 0;
    std::string mLostBecause;
    bool mOpenFailureReported = false;
    bool mWriteFailureReported = false;
    bool mRenameFailureReported = false;
    bool mHeaderExtracted = false;
    std::string mLogDir;
    uint64_t mMaxFileSize = 0;
    int32_t mStdOutFd = -1;
    std::mutex mMutex;  // guards the stream and the descriptor
};

}  // namespace corlith
