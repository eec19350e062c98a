/*
 * Learns what kind of file a path holds by running an external program through Process::run and
 * translating how that run ended into a FileTypeDescription. The program to run is looked up on
 * each call in a replaceable string shared by all threads, so a replacement counts from the next
 * call on.
 */
#include "platform/system/FileType.h"

#include <mutex>

#include "platform/system/Process.h"

namespace platform {
namespace {

const char kDefaultTool[] = "/usr/bin/file";

std::mutex& toolMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& toolOverride() {
    static std::string program;
    return program;
}

// Returns a copy made under the lock, so the mutex is free again before the program runs.
std::string currentTool() {
    std::lock_guard<std::mutex> lock(toolMutex());
    return toolOverride().empty() ? std::string(kDefaultTool) : toolOverride();
}

}  // namespace

std::error_code describeFileType(const std::string& path, FileTypeDescription& description) {
    ProcessOptions options;
    options.arguments = {currentTool(), "-b", "--", path};
    options.output = StreamTarget::pipe();
    ProcessRun run;
    if (std::error_code error = Process::run(options, run)) return error;
    description.termination = run.exit.kind == ProcessExit::Kind::Signaled ? FileTypeDescription::Termination::Signal
                                                                           : FileTypeDescription::Termination::Exit;
    description.exitStatus = run.exit.status;
    description.output = std::move(run.output);
    return {};
}

void setFileTypeToolForTesting(const std::string& program) {
    std::lock_guard<std::mutex> lock(toolMutex());
    toolOverride() = program;
}

}  // namespace platform
