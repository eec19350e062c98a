#pragma once

#include <cstdint>
#include <string>

namespace corlith {

// The parts of one log record. Time, thread id and hint id describe the thread that
// logged, not the one that writes.
struct LogComponents {
    std::string time;                 // "2024-05-01T10:20:30.123Z", or local time with its offset
    std::string level;                // "Info", ...
    std::string threadId;             // "0x" and lower-case hexadecimal digits
    std::string externalInputHintId;  // empty when the thread had no hint
    std::string file;                 // the name after the last "/" or "\"
    std::string function;
    std::string message;
    std::string context;
    int32_t line = 0;
};

// A log sink. The root logger calls every operation on its own worker thread ("RootLogger"), one call
// at a time, so a sink needs no lock for the root logger's sake. An exception thrown by
// a sink ends the delivery of that one record only.
class ILogger {
public:
    virtual ~ILogger() = default;
    // `line` is the formatted line without a line end.
    virtual void logMessage(const std::string& line, const LogComponents& components) = 0;
    virtual void clear() = 0;
    // The last call before the sink is dropped.
    virtual void finalize() = 0;
    virtual void flush() = 0;
    // Fills `info` with a description of the sink (may leave it as it is).
    virtual void getLoggerInfo(std::string& info) = 0;
};

}  // namespace corlith
