#pragma once

// Requests timed inside the process that makes them, the same way for every side of a row: the
// wall time and the process's processor time and voluntary switches over the timed requests
// alone, printed on one line for the benchmark that started the side. When the benchmark runs
// the side under `perf stat --delay=-1 --control fifo:CTL,ACK`, the side enables perf's
// counters for the timed requests only, so its switch and system-call counts cover the same
// requests as its times.
//
// A side's command line ends with `[--perf-control CTL ACK]`; its one line of output is
// "timed SECONDS CPU_SECONDS VOLUNTARY_SWITCHES".

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/MeasuredRun.h"

namespace bench_support {

// perf's counters, switched on and off through its control fifos; does nothing without them.
class PerfWindow {
public:
    // Takes `--perf-control CTL ACK` from the end of `arguments` when it is there.
    explicit PerfWindow(std::vector<std::string>& arguments) {
        const size_t n = arguments.size();
        if (n < 3 || arguments[n - 3] != "--perf-control") return;
        mControl = std::make_unique<std::ofstream>(arguments[n - 2]);
        mAcknowledge = std::make_unique<std::ifstream>(arguments[n - 1]);
        if (!*mControl || !*mAcknowledge) throw std::runtime_error("cannot open perf's control fifos");
        arguments.resize(n - 3);
    }
    void enable() { tell("enable"); }
    void disable() { tell("disable"); }

private:
    // perf switches its counters and then acknowledges, so the window is exactly the calls
    // between the two acknowledgements. Its acknowledgement is "ack\n" and a zero byte, which
    // the next line then starts with.
    void tell(const char* command) {
        if (!mControl) return;
        *mControl << command << "\n" << std::flush;
        std::string answer;
        if (!std::getline(*mAcknowledge, answer) || answer.find("ack") == std::string::npos) {
            throw std::runtime_error(std::string("perf did not acknowledge ") + command);
        }
    }

    std::unique_ptr<std::ofstream> mControl;
    std::unique_ptr<std::ifstream> mAcknowledge;
};

// Times `count` calls of `request`, each of which makes one request, waits for its answer and
// checks it (throwing when it is wrong), and prints the figures.
template <typename Request>
void timeRequests(PerfWindow& perf, int count, Request&& request) {
    perf.enable();
    const platform::ProcessUsage before = platform::usageOfThisProcess();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) request();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const platform::ProcessUsage after = platform::usageOfThisProcess();
    perf.disable();
    std::cout << std::setprecision(9) << "timed " << seconds << " " << after.cpuSeconds - before.cpuSeconds << " "
              << after.voluntaryContextSwitches - before.voluntaryContextSwitches << std::endl;
}

}  // namespace bench_support
