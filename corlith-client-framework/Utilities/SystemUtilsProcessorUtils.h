#pragma once

#include <string>

namespace SystemUtils {

// Processor facts the framework shares with other platforms.
class ProcessorUtils {
public:
    ProcessorUtils() = delete;

    // The processor's marketing name; this platform does not report one, so always empty.
    static std::string getCPUName();
};

}  // namespace SystemUtils
