#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/RootLoggerLevel.h"

class IAsyncQueue;

namespace corlith {

class ILogger;

// The static facade every part of the system logs through. Each call forwards to the
// process-wide root logger, which is created on first use. Callable from any thread.
class RootLoggerWrapper {
public:
    using Level = RootLoggerLevel::Level;
    using LineStats = std::vector<std::pair<std::string, int32_t>>;
    using StatisticsCallback =
        std::function<void(LineStats lines, LineStats files, uint64_t totalLines, uint64_t totalBytes)>;

    static bool shouldLog(Level level);
    static void logMessage(std::string message, Level level, int line, std::string file, std::string function,
                           std::string context);

    static void initLogger(std::shared_ptr<ILogger> sink, std::shared_ptr<ILogger> mediaSink,
                           const std::string& defaultDir, bool secureLogEnabled);
    static void configThreading(std::shared_ptr<IAsyncQueue> queue);
    static void registerLogger(std::shared_ptr<ILogger> sink);
    static void unregisterLogger(const std::shared_ptr<ILogger>& sink);
    static void prepareExit();
    static void flush();
    static void clear();

    static void blockListString(std::string text);
    static void getBlockListItems(std::function<void(const std::vector<std::string>&)> callback);

    static void setTraceLevel(bool enabled);
    static bool getTraceLevel();
    static void setLogLevel(Level level);
    static Level getLogLevel();
    static void setDefaultDir(const std::string& dir);
    static std::string getDefaultDir();

    // Masked copy of `text` with every registered private string replaced by "********".
    static std::string filterStrings(const std::string& text);
    // Masks `text` in place with the given list (longest entries first).
    static void filterStrings(std::string& text, const std::vector<std::string>& list);

    static bool checkSecureLogEnabled();
    static void setCanLogPii(bool canLog);
    static void getLoggingInfo(unsigned long count, StatisticsCallback callback);
    static void getLoggerInfo(std::function<void(const std::vector<std::string>&)> callback);

    // The root logger handed out as a sink; the same adapter on every call. Records given
    // to the adapter get an empty time, thread id and hint id filled in from the calling
    // thread and go through the level test like any other.
    static std::shared_ptr<ILogger> sharedInstance(std::shared_ptr<IAsyncQueue> queue);
};

namespace overrideable {
// A replaceable free log function; by default it logs to the root logger with an empty
// log context. Replace it, if at all, before other threads use it.
using DatabaseLoggingFunc = std::function<void(const std::string& message, RootLoggerLevel::Level level, int line,
                                               const std::string& file, const std::string& function)>;
extern DatabaseLoggingFunc& gDatabaseLoggingFunc;
}  // namespace overrideable

}  // namespace corlith
