#include "platform/testing/MeasuredRun.h"

#include <sys/resource.h>

#include "platform/Process.h"

namespace platform {

std::error_code runProgram(const std::vector<std::string>& arguments, ProgramRun& run) {
    ProcessOptions options;
    options.arguments = arguments;
    ProcessRun finished;
    if (std::error_code error = Process::run(options, finished)) return error;
    run.exitStatus = finished.exit.kind == ProcessExit::Kind::Exited ? finished.exit.status : -1;
    run.seconds = finished.exit.wallTime.count();
    run.peakResidentBytes = finished.exit.peakResidentBytes;
    return {};
}

int64_t peakResidentBytesOfThisProcess() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace platform
