// Logging throughput: lines per second from 8 threads through the root logger to a sink.
// Two figures per sink: how fast the callers get rid of their lines (the level test, the
// time stamp and one queued task each) and how fast the lines reach the sink.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/ILogger.h"
#include "Core/LogMacros.h"
#include "Core/RootLoggerWrapper.h"
#include "bench/support/Arguments.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 50000;

// Counts what arrives, so the run can tell when every line is through.
class CountedSink : public corlith::ILogger {
public:
    void logMessage(const std::string& line, const corlith::LogComponents&) override {
        write(line);
        bytes += line.size();
        ++lines;
    }
    void clear() override {}
    void finalize() override {}
    void flush() override {}
    void getLoggerInfo(std::string&) override {}
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> bytes{0};

protected:
    virtual void write(const std::string&) {}
};

class FileSink : public CountedSink {
public:
    explicit FileSink(const std::string& path) : mOut(path, std::ios::trunc) {}
    void finalize() override { mOut.flush(); }
    void flush() override { mOut.flush(); }

protected:
    void write(const std::string& line) override { mOut << line << '\n'; }

private:
    std::ofstream mOut;
};

void run(const char* label, const std::shared_ptr<CountedSink>& sink) {
    using Clock = std::chrono::steady_clock;
    corlith::RootLoggerWrapper::registerLogger(sink);
    corlith::RootLoggerWrapper::flush();
    const uint64_t expected = sink->lines.load() + static_cast<uint64_t>(kThreads) * kLinesPerThread;

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready, &go] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLinesPerThread; ++i) {
                CORLITH_LOG_INFO("bench line from thread " << t << " number " << i << " with some payload text");
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    const auto queued = Clock::now();
    // A flush gives up after 5 s; repeat until every line is through.
    do {
        corlith::RootLoggerWrapper::flush();
    } while (sink->lines.load() < expected);
    const auto written = Clock::now();
    corlith::RootLoggerWrapper::unregisterLogger(sink);
    corlith::RootLoggerWrapper::flush();

    const double total = static_cast<double>(kThreads) * kLinesPerThread;
    const double queueSeconds = std::chrono::duration<double>(queued - start).count();
    const double writeSeconds = std::chrono::duration<double>(written - start).count();
    std::printf("%-8s %d threads x %d lines: queued %.0f lines/s, written %.0f lines/s (%.3f s)\n", label, kThreads,
                kLinesPerThread, total / queueSeconds, total / writeSeconds, writeSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-logging (no arguments: every row)"))
        return *status;
    auto counting = std::make_shared<CountedSink>();
    run("counting", counting);
    std::printf("counting sink received %llu lines, %llu bytes\n",
                static_cast<unsigned long long>(counting->lines.load()),
                static_cast<unsigned long long>(counting->bytes.load()));

    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/bench-logging.txt";
    run("file", std::make_shared<FileSink>(path));
    std::remove(path.c_str());
    return 0;
}
