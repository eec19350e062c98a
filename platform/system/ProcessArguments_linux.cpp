/*
 * Keeps one mutex-guarded copy of the start-up arguments for the whole process; while it is empty,
 * each read splits the kernel's zero-separated record afresh.
 */
#include "platform/system/ProcessArguments.h"

#include <mutex>

#include "platform/system/FileManager.h"

namespace platform {
namespace {

std::mutex gMutex;
std::vector<std::string> gSaved;

std::vector<std::string> fromProcFile() {
    std::string bytes;
    if (FileManager::readFile("/proc/self/cmdline", bytes)) return {};
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        arguments.push_back(bytes.substr(start, end - start));
        // Stepping over just one zero keeps empty arguments: "a\0\0b\0" gives "a", "" and "b".
        start = end + 1;
    }
    return arguments;
}

}  // namespace

void saveProcessArguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty string, so later arguments keep their positions.
    for (int i = 0; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    std::lock_guard<std::mutex> lock(gMutex);
    gSaved = std::move(arguments);
}

std::vector<std::string> processArguments() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gSaved.empty()) return gSaved;
    }
    // Reached with the mutex released, so file reading blocks no other caller.
    return fromProcFile();
}

}  // namespace platform
