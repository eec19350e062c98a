// A tour of the framework core: a log sink, logging from several threads, tasks with
// their statistics, cancellation and exception capture, and timers (one-shot, repeating,
// cancelled, fired at once, paused). Everything it does shows up as log lines.
//
//   corlith-demo                   log lines go to standard output
//   corlith-demo --log-file PATH   log lines go to PATH (created or truncated)
// Either way the lines also go to the framework's log file, in a folder of the demo's own
// beside the installer's (~/.local/state/Logs/CorlithMacDesktop/corlith-demo); the demo
// prints where.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Core/Assert.h"
#include "Core/ILogger.h"
#include "Core/LogMacros.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/Task.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimerManager.h"
#include "FileLogger/BaseFileLogger.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/FileUtils.h"
#include "platform/system/JoinedThread.h"

using namespace std::chrono_literals;

namespace {

// Writes each formatted line to a stream. The root logger calls a sink from its own
// worker, one call at a time.
class StreamSink : public corlith::ILogger {
public:
    explicit StreamSink(std::ostream& out) : mOut(out) {}
    void logMessage(const std::string& line, const corlith::LogComponents&) override { mOut << line << '\n'; }
    void clear() override {}
    void finalize() override { mOut.flush(); }
    void flush() override { mOut.flush(); }
    void getLoggerInfo(std::string& info) override { info = "demo stream sink"; }

private:
    std::ostream& mOut;
};

// Counts down from the work it waits for; shared with the work, so a late worker never
// touches a waiter that has gone.
class Countdown {
public:
    explicit Countdown(int count) : mCount(count) {}
    void done() {
        std::lock_guard<std::mutex> lock(mMutex);
        --mCount;
        mChanged.notify_all();
    }
    bool wait(std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mCount <= 0; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCount;
};

void logFromThreads() {
    CORLITH_LOG_INFO("== Logging from several threads");
    std::vector<platform::JoinedThread> threads;
    for (int t = 1; t <= 4; ++t) {
        threads.emplace_back("demo-thread-" + std::to_string(t), [] {
            for (int i = 1; i <= 3; ++i) {
                CORLITH_LOG_INFO("line " << i << " from " << ThreadUtilities::getThreadName());
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

void runTasks() {
    CORLITH_LOG_INFO("== Tasks on the scheduler's workers");
    auto countdown = std::make_shared<Countdown>(6);
    for (int i = 1; i <= 5; ++i) {
        corlith::task::create(
            [i, countdown] {
                CORLITH_LOG_INFO("task " << i << " runs on " << ThreadUtilities::getThreadIdHexString() << " named \""
                                         << ThreadUtilities::getThreadName() << "\"");
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
                countdown->done();
            },
            CORLITH_LOCATION, "DemoTask");
    }
    // Its exception is caught on the worker and reported as an assertion.
    corlith::task::create(
        [countdown] {
            struct Done {
                std::shared_ptr<Countdown> countdown;
                ~Done() { countdown->done(); }
            } done{countdown};
            throw std::runtime_error("the demo task failed on purpose");
        },
        CORLITH_LOCATION, "FailingTask");
    if (!countdown->wait()) CORLITH_LOG_ERROR("tasks did not finish in time");

    CORLITH_LOG_INFO("== Cancellable tasks");
    auto cancelled = std::make_shared<Countdown>(2);
    pplx::cancellation_token_source source;
    source.cancel();
    corlith::task::create(
        "neverStarted", [] { CORLITH_LOG_ERROR("a cancelled task ran its body"); },
        [cancelled] {
            CORLITH_LOG_INFO("cancellation handler: the token was cancelled before the task started");
            cancelled->done();
        },
        source.get_token(), CORLITH_LOCATION, "Cancellable");
    corlith::task::create(
        "cancelsItself", [] { pplx::cancel_current_task(); },
        [cancelled] {
            CORLITH_LOG_INFO("cancellation handler: the body cancelled itself");
            cancelled->done();
        },
        pplx::cancellation_token::none(), CORLITH_LOCATION, "Cancellable");
    if (!cancelled->wait()) CORLITH_LOG_ERROR("cancellation handlers did not run in time");
}

void runTimers() {
    CORLITH_LOG_INFO("== Timers");
    auto manager = std::make_shared<corlith::TimerManager>();
    auto oneShotCount = std::make_shared<std::atomic<int>>(0);
    auto repeatingCount = std::make_shared<std::atomic<int>>(0);
    auto cancelledCount = std::make_shared<std::atomic<int>>(0);
    auto oneShotDone = std::make_shared<Countdown>(1);
    auto repeatingDone = std::make_shared<Countdown>(5);

    corlith::Timer oneShot = manager->createOneShotTimer(
        50ms,
        [oneShotCount, oneShotDone] {
            CORLITH_LOG_INFO("one-shot timer fired on \"" << ThreadUtilities::getThreadName() << "\"");
            ++*oneShotCount;
            oneShotDone->done();
        },
        CORLITH_LOCATION);
    corlith::Timer repeating = manager->createTimer(
        20ms, 30ms,
        [repeatingCount, repeatingDone] {
            CORLITH_LOG_INFO("repeating timer fired, time " << ++*repeatingCount);
            repeatingDone->done();
        },
        CORLITH_LOCATION);
    corlith::Timer cancelled = manager->createOneShotTimer(
        100ms,
        [cancelledCount] {
            CORLITH_LOG_ERROR("a cancelled timer fired");
            ++*cancelledCount;
        },
        CORLITH_LOCATION);
    cancelled.reset();
    CORLITH_LOG_INFO("cancelled a one-shot timer due in 100 ms; still active: " << (cancelled ? "yes" : "no"));

    if (!repeatingDone->wait()) CORLITH_LOG_ERROR("the repeating timer did not fire five times in time");
    repeating.reset();
    if (!oneShotDone->wait()) CORLITH_LOG_ERROR("the one-shot timer did not fire in time");

    // Paused, nothing fires; fireNow still runs a callback, here on this thread.
    auto slowCount = std::make_shared<std::atomic<int>>(0);
    corlith::Timer slow = manager->createTimer(
        10ms, 10ms, [slowCount] { ++*slowCount; }, CORLITH_LOCATION);
    manager->pause();
    const int pausedAt = slowCount->load();
    std::this_thread::sleep_for(150ms);  // also lets the cancelled timer's due time pass
    CORLITH_LOG_INFO("while paused for 150 ms a 10 ms timer fired " << slowCount->load() - pausedAt << " times");
    corlith::Timer now = manager->createOneShotTimer(
        60s, [] { CORLITH_LOG_INFO("fired at once on \"" << ThreadUtilities::getThreadName() << "\""); },
        CORLITH_LOCATION);
    now.fireNow();
    manager->resume();
    slow.reset();

    CORLITH_LOG_INFO("one-shot fired " << oneShotCount->load() << " time(s), repeating fired " << repeatingCount->load()
                                       << " times before it was reset, cancelled fired " << cancelledCount->load()
                                       << " times");
}

void logStatistics() {
    CORLITH_LOG_INFO("== Task statistics");
    for (const auto& entry : corlith::task::stats::get_task_count(5)) {
        CORLITH_LOG_INFO("tasks started at " << entry.first << ": " << entry.second);
    }
    for (const auto& entry : corlith::task::stats::get_max_task_execution_time(3)) {
        CORLITH_LOG_INFO("longest run at " << entry.first << ": " << entry.second << " ms");
    }
    CORLITH_LOG_INFO("most tasks running at once: " << corlith::task::stats::get_max_outstanding_tasks()
                                                    << ", longest wait in the queue: "
                                                    << corlith::task::stats::get_max_queue_time() << " ms");
}

}  // namespace

int main(int argc, char** argv) {
    std::ofstream file;
    if (argc == 3 && std::strcmp(argv[1], "--log-file") == 0) {
        file.open(argv[2], std::ios::out | std::ios::trunc);
        if (!file) {
            std::cerr << "cannot open " << argv[2] << "\n";
            return 1;
        }
    } else if (argc != 1) {
        std::cerr << "usage: " << argv[0] << " [--log-file PATH]\n";
        return 2;
    }
    std::ostream& out = file.is_open() ? static_cast<std::ostream&>(file) : std::cout;

    ThreadUtilities::setThreadName("demo-main");
    // A failed assertion (here: an exception in a task body) becomes an Error line.
    corlith::overrideable::g_corlithAssertErrorLogFunc = [](const std::string& text, int line,
                                                            const std::string& fileName, const std::string& function) {
        corlith::RootLoggerWrapper::logMessage(text, corlith::RootLoggerLevel::Error, line, fileName, function, "");
    };

    // The framework's rotating log file, in a folder of the demo's own beside the
    // installer's: the log rotation at start would otherwise move the installer's last log
    // aside and write over its name.
    const std::string logRoot = FilePathUtils::getLogDirectory();
    if (logRoot.empty()) {
        std::cout << "No log folder: the home folder cannot be found\n";
    } else {
        const std::string logFolder = logRoot + "/corlith-demo";
        // A sink that leaves standard output alone says so there, in a line of its own; here
        // standard output carries the demo's lines, so that line goes nowhere.
        std::streambuf* const standardOutput = std::cout.rdbuf(nullptr);
        auto fileSink = corlith::BaseFileLogger::CreateInstance(logFolder, 100, std::make_shared<FileUtils>(),
                                                                corlith::CaptureStdOut::StdOutConfig::None, true);
        std::cout.rdbuf(standardOutput);
        corlith::RootLoggerWrapper::initLogger(fileSink, nullptr, logFolder, false);
        std::cout << "Log file: " << fileSink->getCurrentLogPath() << std::endl;
    }

    // Records are dropped until the registration has run on the logger's queue.
    corlith::RootLoggerWrapper::registerLogger(std::make_shared<StreamSink>(out));
    corlith::RootLoggerWrapper::flush();
    CORLITH_LOG_INFO("Corlith framework demo");

    logFromThreads();
    runTasks();
    runTimers();
    logStatistics();

    CORLITH_LOG_INFO("== Done");
    corlith::RootLoggerWrapper::prepareExit();
    corlith::RootLoggerWrapper::flush();
    return 0;
}
