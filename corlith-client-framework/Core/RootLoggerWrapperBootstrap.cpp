// Placeholder until the root logger lands: logging is off, every other call is a no-op.
#include "Core/RootLoggerWrapper.h"

#include <cctype>

namespace corlith {

std::string RootLoggerLevel::toString(Level level) {
    switch (level) {
        case Trace: return "Trace";
        case Debug: return "Debug";
        case Info: return "Info";
        case Warn: return "Warn";
        case Error: return "Error";
        case Private: return "Private";
        case Test: return "Test";
    }
    return "Unknown";
}

// Compares the name with toString() of each level in turn, ignoring case: "WARN" finds Warn, while
// "warning" is skipped because its 7 characters differ from the 4 of "Warn".
RootLoggerLevel::Level RootLoggerLevel::toLevel(const std::string& name) {
    // Relies on Trace being the lowest level and Test the highest; a level outside that range
    // would not be found.
    for (int l = Trace; l <= Test; ++l) {
        std::string n = toString(static_cast<Level>(l));
        if (n.size() != name.size()) continue;
        bool same = true;
        // tolower() is undefined for negative values other than EOF, so the characters pass
        // through unsigned char.
        for (size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return static_cast<Level>(l);
    }
    // An unmatched or empty name is no error; it gives the level numbered 0.
    return static_cast<Level>(0);
}

bool RootLoggerWrapper::shouldLog(Level) { return false; }
void RootLoggerWrapper::logMessage(std::string, Level, int, std::string, std::string, std::string) {}

}  // namespace corlith
