#pragma once

#include <string>

// Facts about the running program.
class ProcessUtils {
public:
    ProcessUtils() = delete;

    // The bundle identifier of the framework's bundle (the running program's own, since the
    // framework is built into it); empty when it has none.
    static std::string getPluginIdentifier();
};
