/*
 * Converts log levels to names and back, with toString holding the one list of names that toLevel
 * searches.
 */
#include "Core/RootLoggerLevel.h"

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

RootLoggerLevel::Level RootLoggerLevel::toLevel(const std::string& name) {
    // Relies on the values running without gaps from Trace (1) to Test (7); a level added beyond
    // Test would not be found.
    for (int value = Trace; value <= Test; ++value) {
        const std::string candidate = toString(static_cast<Level>(value));
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < candidate.size() && same; ++i) {
            // tolower is undefined for negative values other than EOF, hence the casts.
            same = std::tolower(static_cast<unsigned char>(candidate[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return static_cast<Level>(value);
    }
    return static_cast<Level>(0);
}

}  // namespace corlith
