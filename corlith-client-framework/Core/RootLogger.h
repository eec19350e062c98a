#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/ILogger.h"
#include "Core/RootLoggerLevel.h"

class IAsyncQueue;

namespace corlith {

// Shared state of one flush or mask request waited for from a thread other than the
// logger's worker; the waiter and the task each hold it, so a task that runs after the
// waiter gave up touches nothing that is gone.
struct FlushContext {
    std::condition_variable condition;
    std::mutex mutex;
    bool done = false;
};

// The process-wide logging engine. A record is tested (level, trace and private
// switches) and stamped (time, thread id, external-input hint) on the caller's thread;
// masking of private strings, formatting, delivery to the sinks and statistics happen
// on its serial queue, so records reach the sinks in the order they were logged and no
// sink is called from two threads. Every member may be called from any thread, except
// initLogger's media sink and folder, setDefaultDir and configThreading, which belong to
// start-up before other threads log.
class RootLogger {
public:
    using Level = RootLoggerLevel::Level;
    using LineStats = std::vector<std::pair<std::string, int32_t>>;
    using StatisticsCallback =
        std::function<void(LineStats lines, LineStats files, uint64_t totalLines, uint64_t totalBytes)>;
    using StringsCallback = std::function<void(const std::vector<std::string>&)>;

    // How long flush (and filterStrings from another thread) waits for the queue, unless
    // the logger is made with another bound.
    static constexpr int kFlushTimeoutSeconds = 5;

    // The one instance, created by the first call with `queue`, or with a new queue
    // "RootLogger" when it is empty. Never destroyed: worker threads may log while the
    // process exits. Its creation arranges that what was logged before exit() reaches
    // the sinks and is flushed (waiting at most 5 s).
    static RootLogger* sharedInstance(std::shared_ptr<IAsyncQueue> queue);

    // A logger of its own (tests, tools); the shared instance is the one the system uses.
    // `flushTimeout` bounds how long flush waits for the queue. The destructor stops the
    // queue, running what is queued.
    explicit RootLogger(std::shared_ptr<IAsyncQueue> queue,
                        std::chrono::milliseconds flushTimeout = std::chrono::seconds(kFlushTimeoutSeconds));
    ~RootLogger();
    RootLogger(const RootLogger&) = delete;
    RootLogger& operator=(const RootLogger&) = delete;

    // Replaces each occurrence of each entry of `list`, in order, by "********".
    static void filterStrings(std::string& text, const std::vector<std::string>& list);
    static std::string toString(Level level);
    static Level toLevel(const std::string& name);

    void initLogger(std::shared_ptr<ILogger> sink, std::shared_ptr<ILogger> mediaSink, const std::string& defaultDir,
                    bool secureLogEnabled);
    // Records are dropped until the first registration has run on the queue.
    void registerLogger(std::shared_ptr<ILogger> sink);
    void unregisterLogger(std::shared_ptr<ILogger> sink);
    void setLogLocalTime(bool local);
    void configThreading(std::shared_ptr<IAsyncQueue> queue);

    bool shouldLog(Level level) const;
    void logMessage(std::string message, Level level, int32_t line, std::string file, std::string function,
                    std::string context);
    // A record built elsewhere; its level is read from its level name.
    void logMessage(const LogComponents& components);
    LogComponents prepareLogComponents(std::string message, Level level, int32_t line, const std::string& file,
                                       std::string function, std::string context) const;
    // Fills an empty time, thread id and hint id from the calling thread and cuts the file
    // to its name.
    LogComponents fillMissingLogComponents(const LogComponents& components) const;

    void setCanLogPii(bool canLog);
    void setLogLevel(Level level);
    Level getLogLevel() const;
    void setTraceLevel(bool enabled);
    bool getTraceLevel() const;
    void setDefaultDir(const std::string& dir);
    std::string getDefaultDir() const;
    bool checkSecureLogEnabled() const;
    uint64_t getLoggerCount() const;

    // Masks `text` in every record written from now on (and in records still queued).
    // Texts shorter than 3 characters are refused.
    void blockListString(std::string text);
    // A masked copy. Waits for the queue at most 5 s, then masks on the calling thread.
    std::string filterStrings(const std::string& text);

    // The callbacks run on the queue.
    void getBlockListItems(StringsCallback callback);
    void getLoggerInfo(StringsCallback callback);
    void getLoggingInfo(unsigned long count, StatisticsCallback callback);

    // Writes out what was logged before the call; returns when done, or after 5 s.
    void flush();
    void clear();
    // Logs the last line and finalizes and drops every sink.
    void prepareExit();
    // Stops the queue after what is queued has been written.
    void stop();

private:
    std::shared_ptr<IAsyncQueue> queue() const;
    void post(const char* name, std::function<void()> work, bool urgent = false);
    // Queues the record; writeRecord runs on the worker.
    void doLog(LogComponents components, Level level);
    void writeRecord(LogComponents& components, Level level);
    void flushImpl();
    bool onWorker() const;
    // Queues `work` and waits for it at most 5 s; false when it did not run in time.
    bool runAndWait(const char* name, std::function<void()> work);

    std::vector<std::shared_ptr<ILogger>> mLoggers;
    std::atomic<uint64_t> mLoggerCount{0};
    // Read and written on the worker; guarded as well so that filterStrings can mask on
    // its caller's thread when the queue does not answer.
    std::vector<std::string> mBlockList;
    mutable std::mutex mBlockListMutex;
    std::string mDefaultDir;
    mutable std::mutex mDefaultDirMutex;
    std::atomic<bool> mLogLocalTime{false};
    std::shared_ptr<IAsyncQueue> mQueue;
    const std::chrono::milliseconds mFlushTimeout;
    std::atomic<bool> mLoggingEnabled{false};
    std::atomic<bool> mCanLogPii{false};
    std::atomic<bool> mTraceLevel{false};
    std::atomic<bool> mSecureLogEnabled{false};
    std::atomic<int32_t> mLogLevel{RootLoggerLevel::Trace};
    std::atomic<bool> mHasMediaLogger{false};
    std::shared_ptr<ILogger> mMediaLogger;
    std::map<std::string, int32_t> mLineCounts;
    std::map<std::string, int32_t> mFileCounts;
    uint64_t mTotalLines = 0;
    uint64_t mTotalBytes = 0;
};

}  // namespace corlith
