/*
 * Carries log records from calling threads to the sinks through a task queue. logMessage tests the
 * level, stamps the record and posts it; writeRecord, on the worker, masks the message, composes
 * the line, delivers it and updates the counts. The list of registered sinks and the counts have
 * no lock because queue tasks alone touch them, while the switches are atomics and the block list
 * and folder have mutexes. flush and filterStrings need an answer, so they wait through runAndWait
 * for a bounded time. Records are dropped until a registration has run on the queue.
 */
#include "Core/RootLogger.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "Base/StringUtils.h"
#include "Core/AsyncQueue.h"
#include "Core/ExternalInputHint.h"
#include "Core/LogMacros.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "platform/system/JoinedThread.h"

namespace corlith {
namespace {

// Eight characters whatever it replaces, so the mask does not show how long the private string
// was.
const char kMask[] = "********";
// Counted in bytes, as std::string::size does, so a single three-byte UTF-8 character is long
// enough.
constexpr std::size_t kMinimumBlockListLength = 3;
const char kLoggerFile[] = "RootLogger";
// A record whose file component equals this exactly goes to the media sink instead of the
// registered ones; without a media sink it takes the ordinary way.
const char kMediaFile[] = "VMQ";

// Marks the request done however the work ends, so that a waiter never waits for a
// task that threw.
class DoneGuard {
public:
    explicit DoneGuard(std::shared_ptr<FlushContext> context) : mContext(std::move(context)) {}
    ~DoneGuard() {
        {
            // The flag changes under the waiter's mutex; otherwise the change and the notification
            // could fall between the waiter's test of the flag and its sleep, and the wake-up
            // would be lost.
            std::lock_guard<std::mutex> lock(mContext->mutex);
            mContext->done = true;
        }
        mContext->condition.notify_all();
    }
    DoneGuard(const DoneGuard&) = delete;
    DoneGuard& operator=(const DoneGuard&) = delete;

private:
    std::shared_ptr<FlushContext> mContext;
};

// Lines logged before exit() are still on the queue when the process begins to end; they
// are written out and the sinks flushed before the C library closes the streams, and the
// queue's thread is then stopped and joined, so that it is not left writing while the
// process's objects are destroyed. Lines logged after that are dropped.
void flushAtExit() {
    RootLogger* logger = RootLogger::sharedInstance(nullptr);
    // The flush has to come first: runAndWait refuses a stopped queue, so the sinks would not be
    // flushed after stop. It also gives a registration still queued the chance to enable logging,
    // without which stop returns early.
    logger->flush();
    logger->stop();
}

}  // namespace

RootLogger* RootLogger::sharedInstance(std::shared_ptr<IAsyncQueue> queue) {
    // A function-local static is initialised once even when several threads arrive together. A
    // queue passed by a later call is ignored.
    static RootLogger* instance = [&queue] {
        auto* logger = new RootLogger(queue ? std::move(queue) : std::make_shared<AsyncQueue>("RootLogger", false));
        platform::atExit(&flushAtExit);
        return logger;
    }();
    return instance;
}

RootLogger::RootLogger(std::shared_ptr<IAsyncQueue> queue, std::chrono::milliseconds flushTimeout)
    : mQueue(std::move(queue)), mFlushTimeout(flushTimeout) {}

RootLogger::~RootLogger() {
    // Queued tasks refer to this object: let them finish first.
    if (auto q = this->queue()) q->stop();
}

void RootLogger::filterStrings(std::string& text, const std::vector<std::string>& list) {
    // sizeof counts the terminating zero as well, hence 9 - 1 = 8.
    const std::size_t maskLength = sizeof(kMask) - 1;
    for (const std::string& entry : list) {
        // An empty string is found at every position, so the loop below would insert masks without
        // end.
        if (entry.empty()) continue;
        std::size_t position = text.find(entry);
        while (position != std::string::npos) {
            text.replace(position, entry.size(), kMask);
            // The search goes on behind the mask, so an entry such as "***" cannot match inside it
            // and loop for ever. With "id=abc;abc" and the entry "abc", the first match is at 3,
            // the search resumes at 3 + 8 = 11 and finds the second at 12.
            position = text.find(entry, position + maskLength);
        }
    }
}

std::string RootLogger::toString(Level level) { return RootLoggerLevel::toString(level); }
RootLogger::Level RootLogger::toLevel(const std::string& name) { return RootLoggerLevel::toLevel(name); }

// Pairs with the atomic_store in configThreading. The caller gets its own reference, so the queue
// it works with stays alive even if another one is installed meanwhile.
std::shared_ptr<IAsyncQueue> RootLogger::queue() const { return std::atomic_load(&mQueue); }

void RootLogger::post(const char* name, std::function<void()> work, bool urgent) {
    // Without a queue the work is dropped and the caller is not told.
    if (auto q = queue()) q->create_task(name, std::move(work), urgent ? URGENT : NORMAL, DEFAULT_TASK_TYPE);
}

bool RootLogger::onWorker() const {
    auto q = queue();
    return q && q->isCurrentThreadInThreadPool();
}

bool RootLogger::runAndWait(const char* name, std::function<void()> work) {
    auto q = queue();
    // A stopped queue runs nothing more; waiting would only cost the full time.
    if (!q || q->isStopped()) return false;
    auto context = std::make_shared<FlushContext>();
    // Taken before the task is queued: the work itself can start at once, but DoneGuard cannot set
    // the flag until wait_for releases the mutex.
    std::unique_lock<std::mutex> lock(context->mutex);
    q->create_task(
        name,
        [context, work = std::move(work)] {
            // Declared before the work runs, so its destructor marks the request done after the
            // work has ended.
            DoneGuard done(context);
            work();
        },
        NORMAL, DEFAULT_TASK_TYPE);
    // The predicate covers spurious wake-ups. After a false return the task may still run, so
    // `work` must not refer to the caller's local variables.
    return context->condition.wait_for(lock, mFlushTimeout, [&context] { return context->done; });
}

void RootLogger::initLogger(std::shared_ptr<ILogger> sink, std::shared_ptr<ILogger> mediaSink,
                            const std::string& defaultDir, bool secureLogEnabled) {
    // The fields are set before the registration is queued, so the worker sees them.
    mSecureLogEnabled.store(secureLogEnabled);
    if (mediaSink) {
        // The pointer is set before the flag because the worker tests the flag first and then uses
        // the pointer without a lock.
        mMediaLogger = std::move(mediaSink);
        mHasMediaLogger.store(true);
    }
    setDefaultDir(defaultDir);
    registerLogger(std::move(sink));
}

void RootLogger::registerLogger(std::shared_ptr<ILogger> sink) {
    post("registerLogger", [this, sink = std::move(sink)] {
        // Happens even for a null sink, so a logger set up with a media sink alone also lets
        // records through.
        mLoggingEnabled.store(true);
        if (!sink) return;
        // A sink registered twice is kept once; otherwise it would get each line twice.
        if (std::find(mLoggers.begin(), mLoggers.end(), sink) != mLoggers.end()) return;
        // Kept apart from the vector so that getLoggerCount can read it from any thread, while the
        // vector belongs to the worker.
        ++mLoggerCount;
        mLoggers.push_back(sink);
    });
}

void RootLogger::unregisterLogger(std::shared_ptr<ILogger> sink) {
    post("unregisterLogger", [this, sink = std::move(sink)] {
        auto it = std::find(mLoggers.begin(), mLoggers.end(), sink);
        if (it == mLoggers.end() || !sink) {
            logMessage("Logger not found in unregisterLogger ", RootLoggerLevel::Error, 0, kLoggerFile, "", "");
            return;
        }
        // erase invalidates the iterator, so the pointer is copied out first for the finalize
        // call.
        std::shared_ptr<ILogger> found = *it;
        mLoggers.erase(it);
        --mLoggerCount;
        found->finalize();
    });
}

void RootLogger::setLogLocalTime(bool local) { mLogLocalTime.store(local); }

void RootLogger::configThreading(std::shared_ptr<IAsyncQueue> queue) { std::atomic_store(&mQueue, std::move(queue)); }

bool RootLogger::shouldLog(Level level) const {
    // Until a sink is registered every record is dropped: call sites need not compose them.
    if (!mLoggingEnabled.load()) return false;
    if (level == RootLoggerLevel::Private && !mCanLogPii.load()) return false;
    if (level == RootLoggerLevel::Trace && !mTraceLevel.load()) return false;
    // With the threshold at Warn (4), Error (5) passes and Info (3) falls through to the trace
    // switch, which, when on, lets every remaining level pass. Level 0, from an unknown name, is
    // below every threshold and so depends on that switch too.
    if (mLogLevel.load() <= static_cast<int32_t>(level)) return true;
    return mTraceLevel.load();
}

void RootLogger::logMessage(std::string message, Level level, int32_t line, std::string file, std::string function,
                            std::string context) {
    if (!shouldLog(level)) return;
    if (!mLoggingEnabled.load()) return;
    doLog(prepareLogComponents(std::move(message), level, line, file, std::move(function), std::move(context)), level);
}

void RootLogger::logMessage(const LogComponents& components) {
    const Level level = toLevel(components.level);
    if (!shouldLog(level)) return;
    if (!mLoggingEnabled.load()) return;
    // The components go on as they came: empty fields stay empty and the file is not cut to its
    // name, unless the caller used fillMissingLogComponents first.
    doLog(components, level);
}

LogComponents RootLogger::prepareLogComponents(std::string message, Level level, int32_t line, const std::string& file,
                                               std::string function, std::string context) const {
    LogComponents components;
    // Time and thread id must be read here, on the caller's thread; on the worker they would tell
    // when and where the line was written, not logged.
    components.time = mLogLocalTime.load() ? TimeUtils::getCurrentLocalTime() : TimeUtils::getCurrentTime();
    components.level = toString(level);
    components.threadId = ThreadUtilities::getThreadIdHexString();
    components.externalInputHintId = external_input::hint::getExternalInputHintId();
    components.file = StringUtils::filenameFromPath(file);
    components.function = std::move(function);
    components.message = std::move(message);
    components.context = std::move(context);
    components.line = line;
    return components;
}

LogComponents RootLogger::fillMissingLogComponents(const LogComponents& components) const {
    LogComponents filled = components;
    if (filled.time.empty()) {
        filled.time = mLogLocalTime.load() ? TimeUtils::getCurrentLocalTime() : TimeUtils::getCurrentTime();
    }
    if (filled.threadId.empty()) filled.threadId = ThreadUtilities::getThreadIdHexString();
    if (filled.externalInputHintId.empty()) {
        filled.externalInputHintId = external_input::hint::getExternalInputHintId();
    }
    filled.file = StringUtils::filenameFromPath(filled.file);
    return filled;
}

void RootLogger::doLog(LogComponents components, Level level) {
    // The task owns its record, and `mutable` lets writeRecord mask the message in place without
    // another copy.
    post("doLog", [this, components = std::move(components), level]() mutable { writeRecord(components, level); });
}

void RootLogger::writeRecord(LogComponents& c, Level level) {
    {
        // Masking precedes composing, so the line and the components given to the sinks both carry
        // the masked message. The lock ends before delivery: a sink calling filterStrings on this
        // thread would otherwise lock the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(mBlockListMutex);
        filterStrings(c.message, mBlockList);
    }
    const std::string lineNumber = std::to_string(c.line);
    std::string line;
    // The separators below take 12 characters, so the 16 spare ones avoid a reallocation.
    line.reserve(c.time.size() + c.level.size() + c.threadId.size() + c.externalInputHintId.size() + c.file.size() +
                 lineNumber.size() + c.function.size() + c.context.size() + c.message.size() + 16);
    line.append(c.time).append(" <").append(c.level).append("> [").append(c.threadId).append("][");
    line.append(c.externalInputHintId).append("]").append(c.file).append(":").append(lineNumber).append(" ");
    line.append(c.function).append(":").append(c.context).append(":").append(c.message);

    // A sink that throws loses this line only. Its failure is not logged: the record
    // would come back to the same sink and fail again, for ever.
    if (mHasMediaLogger.load() && c.file == kMediaFile) {
        try {
            mMediaLogger->logMessage(line, c);
        } catch (...) {
        }
    } else {
        for (const auto& sink : mLoggers) {
            try {
                sink->logMessage(line, c);
            } catch (...) {
            }
        }
    }

    // Trace and Private records are delivered but left out of the statistics. The others count
    // once, however many sinks there are, and with the size of the masked line.
    if (level != RootLoggerLevel::Trace && level != RootLoggerLevel::Private) {
        ++mLineCounts[c.file + ": " + lineNumber];
        ++mFileCounts[c.file];
        ++mTotalLines;
        mTotalBytes += line.size();
    }
}

void RootLogger::setCanLogPii(bool canLog) {
    if (canLog) CORLITH_LOG_DEBUG("PRIVATE LOGGING ENABLED. This build may record private info in the log file");
    mCanLogPii.store(canLog);
}

void RootLogger::setLogLevel(Level level) {
    // 0 is what toLevel returns for an unknown name, so a misspelt level leaves the threshold as
    // it was.
    if (level == 0) return;
    CORLITH_LOG_INFO("Setting Log level to " << toString(level));
    mLogLevel.store(level);
}

RootLogger::Level RootLogger::getLogLevel() const { return static_cast<Level>(mLogLevel.load()); }

void RootLogger::setTraceLevel(bool enabled) {
    if (enabled) CORLITH_LOG_DEBUG("Trace level log enabled");
    mTraceLevel.store(enabled);
}

bool RootLogger::getTraceLevel() const { return mTraceLevel.load(); }

void RootLogger::setDefaultDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mDefaultDirMutex);
    mDefaultDir = dir;
}

std::string RootLogger::getDefaultDir() const {
    // The copy is made under the lock, so the caller never holds a reference to a string that
    // setDefaultDir may be changing.
    std::lock_guard<std::mutex> lock(mDefaultDirMutex);
    return mDefaultDir;
}

bool RootLogger::checkSecureLogEnabled() const { return mSecureLogEnabled.load(); }

uint64_t RootLogger::getLoggerCount() const { return mLoggerCount.load(); }

void RootLogger::blockListString(std::string text) {
    // Very short entries would mask fragments of ordinary words all over the log. The message
    // gives the length and not the text, which may be private.
    if (text.size() < kMinimumBlockListLength) {
        logMessage(
            "Attempting to add a string below minimum length to blocklist! Length: " + std::to_string(text.size()),
            RootLoggerLevel::Debug, __LINE__, __FILE__, "", "");
        return;
    }
    // Urgent, so that it can overtake records already waiting; they are masked when written, not
    // when logged.
    post(
        "blockListString",
        [this, text = std::move(text)] {
            {
                std::lock_guard<std::mutex> lock(mBlockListMutex);
                if (std::find(mBlockList.begin(), mBlockList.end(), text) != mBlockList.end()) return;
                mBlockList.push_back(text);
                // Longest first, because entries are applied in order. With "abc" before "abcdef",
                // the text "abcdef" would become "********def" and show the tail; this order masks
                // it whole.
                std::stable_sort(mBlockList.begin(), mBlockList.end(),
                                 [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
            }
            logMessage("Adding blocklisted string of length: " + std::to_string(text.size()), RootLoggerLevel::Debug,
                       __LINE__, __FILE__, "", "");
        },
        true);
}

std::string RootLogger::filterStrings(const std::string& text) {
    // The worker must not wait here: it is the thread that would have to run the task, so it masks
    // directly below.
    if (!onWorker()) {
        // Through the queue, so that private strings queued before this call count.
        auto result = std::make_shared<std::string>(text);
        if (runAndWait("filterStrings", [this, result] {
                std::lock_guard<std::mutex> lock(mBlockListMutex);
                filterStrings(*result, mBlockList);
            })) {
            return *result;
        }
        // The queue did not answer in time (busy or stopped): mask here rather than wait
        // for ever.
    }
    // Starts again from `text`, not from `*result`, which a late task could be changing at this
    // moment.
    std::string copy = text;
    std::lock_guard<std::mutex> lock(mBlockListMutex);
    filterStrings(copy, mBlockList);
    return copy;
}

void RootLogger::getBlockListItems(StringsCallback callback) {
    post("getBlockListItems", [this, callback = std::move(callback)] {
        std::vector<std::string> items;
        {
            std::lock_guard<std::mutex> lock(mBlockListMutex);
            // Copied so that the callback runs without the lock and may itself call filterStrings.
            items = mBlockList;
        }
        if (callback) callback(items);
    });
}

void RootLogger::getLoggerInfo(StringsCallback callback) {
    post("getLoggerInfo", [this, callback = std::move(callback)] {
        std::vector<std::string> infos;
        for (const auto& sink : mLoggers) {
            std::string info;
            sink->getLoggerInfo(info);
            // Sinks that report nothing are left out, so the list can be shorter than the number
            // of sinks.
            if (!info.empty()) infos.push_back(std::move(info));
        }
        if (callback) callback(infos);
    });
}

void RootLogger::getLoggingInfo(unsigned long count, StatisticsCallback callback) {
    post("getLoggingInfo", [this, count, callback = std::move(callback)] {
        // Keeps the `count` highest entries; the stable sort leaves ties in the map's key order.
        // From A:2, B:5, C:5 and a count of 2 come B and C. The totals passed to the callback are
        // not cut this way.
        auto top = [count](const std::map<std::string, int32_t>& counts) {
            LineStats stats(counts.begin(), counts.end());
            std::stable_sort(stats.begin(), stats.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            if (stats.size() > count) stats.resize(count);
            return stats;
        };
        if (callback) callback(top(mLineCounts), top(mFileCounts), mTotalLines, mTotalBytes);
    });
}

void RootLogger::flushImpl() {
    // Must run on the worker, since it walks the sink list without a lock.
    for (const auto& sink : mLoggers) sink->flush();
    if (mHasMediaLogger.load() && mMediaLogger) mMediaLogger->flush();
}

void RootLogger::flush() {
    // Waiting on the worker for a task queued behind the current one would just use up the
    // timeout. Called here, the flush covers what has been written so far, not records still
    // queued.
    if (onWorker()) {
        flushImpl();
        return;
    }
    // Abandoned after 5 s without a message; the task still runs later.
    runAndWait("flush", [this] { flushImpl(); });
}

void RootLogger::clear() {
    post("clear", [this] {
        {
            std::lock_guard<std::mutex> lock(mBlockListMutex);
            // Strings blocked earlier are no longer masked after this and must be added again. The
            // sinks stay registered.
            mBlockList.clear();
        }
        mLineCounts.clear();
        mFileCounts.clear();
        mTotalLines = 0;
        mTotalBytes = 0;
        for (const auto& sink : mLoggers) sink->clear();
        if (mHasMediaLogger.load() && mMediaLogger) mMediaLogger->clear();
    });
}

void RootLogger::prepareExit() {
    // Logged before the task below is queued, so the sinks get this line before they are
    // finalized.
    logMessage("Exiting. Shutting down logger", RootLoggerLevel::Info, 0, kLoggerFile, "", "");
    if (!mLoggingEnabled.load()) return;
    // Queued without waiting: the sinks may still be in use when this method returns.
    post("prepareExit", [this] {
        for (const auto& sink : mLoggers) sink->finalize();
        mLoggers.clear();
    });
}

void RootLogger::stop() {
    // The flag is set by the first registration to run on the queue; before that the call returns
    // and leaves the queue running.
    if (!mLoggingEnabled.load()) return;
    if (auto q = queue()) q->stop();
}

}  // namespace corlith
