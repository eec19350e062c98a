#pragma once

#include <string>

namespace corlith {

struct RootLoggerLevel {
    // Passed as a 32-bit integer; 0 means "no level" (an unknown name).
    enum Level : int {
        Trace = 1,
        Debug = 2,
        Info = 3,
        Warn = 4,
        Error = 5,
        Private = 6,  // may carry private data; written only when private logging is allowed
        Test = 7,     // passes every threshold
    };

    // "Trace" ... "Test"; "Unknown" outside 1-7.
    static std::string toString(Level level);
    // Case-insensitive match of the names above; 0 when none matches.
    static Level toLevel(const std::string& name);
};

}  // namespace corlith
