// How late timers fire: the time from a timer's due time to the moment its callback
// starts on a task worker, which is what a caller of the timer manager waits for.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Core/SourceLocation.h"
#include "Core/TimerManager.h"
#include "bench/support/Arguments.h"

using Clock = std::chrono::steady_clock;

namespace {

// Lateness samples in microseconds, filled from task workers.
class Samples {
public:
    // Called from task workers while the main thread may be in waitFor, so the push and the notify
    // happen under the mutex. A callback that starts 1.5 ms after its due time is stored as 1500;
    // one that starts early gives a negative value.
    void add(Clock::time_point due, Clock::time_point fired) {
        double us = std::chrono::duration<double, std::micro>(fired - due).count();
        std::lock_guard<std::mutex> lock(mMutex);
        mValues.push_back(us);
        mChanged.notify_all();
    }
    // Returns false when `limit` passes with fewer than `count` samples. Both callers go on to
    // print either way, so a short row shows up as a smaller n.
    bool waitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mValues.size() >= count; });
    }
    void print(const char* scenario) {
        std::vector<double> values;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Sorting and printing work on a copy, so a worker that is still adding waits only for
            // the copy and not for the output.
            values = mValues;
        }
        if (values.empty()) {
            std::printf("%-44s no samples\n", scenario);
            return;
        }
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double v : values) sum += v;
        // The index is cut to a whole number and held to the last element: with 1000 samples p99
        // reads index 990, with one sample every quantile reads index 0.
        auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]; };
        std::printf("%-44s n=%-6zu mean=%9.1f us  p50=%9.1f us  p99=%9.1f us  max=%9.1f us\n", scenario, values.size(),
                    sum / values.size(), at(0.50), at(0.99), values.back());
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<double> mValues;
};

void oneShots(corlith::TimerManager& manager, size_t count, uint32_t maxDelayMs, const char* scenario) {
    // Each callback shares ownership, so one that fires after the wait gave up still has a live
    // object to add to.
    auto samples = std::make_shared<Samples>();
    // The fixed seed gives every run the same sequence of delays, which keeps runs comparable.
    std::mt19937 random(42);
    std::uniform_int_distribution<uint32_t> delays(1, maxDelayMs);
    std::vector<corlith::Timer> timers;
    timers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t delay = delays(random);
        // Taken before the timer is created, so time spent inside createOneShotTimer counts as
        // lateness.
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay);
        timers.push_back(manager.createOneShotTimer(
            delay, [samples, due] { samples->add(due, Clock::now()); }, CORLITH_LOCATION));
    }
    // Whole seconds of the longest delay plus 30: 500 ms gives 30 s, 1000 ms gives 31 s.
    samples->waitFor(count, std::chrono::seconds(maxDelayMs / 1000 + 30));
    samples->print(scenario);
}

// Lateness of each firing against the timer's own schedule: first due time plus whole
// periods.
void repeating(corlith::TimerManager& manager, size_t timerCount, uint32_t periodMs, size_t firingsEach,
               const char* scenario) {
    auto samples = std::make_shared<Samples>();
    std::vector<corlith::Timer> timers;
    for (size_t i = 0; i < timerCount; ++i) {
        auto fired = std::make_shared<std::atomic<size_t>>(0);
        Clock::time_point first = Clock::now() + std::chrono::milliseconds(periodMs);
        timers.push_back(manager.createTimer(
            periodMs, periodMs,
            [samples, fired, first, periodMs, firingsEach] {
                Clock::time_point now = Clock::now();
                // Numbers the firings of one timer. Those from `firingsEach` on are dropped, so a
                // fast timer cannot fill in for a slow one and the total is reached only when each
                // timer has given its share.
                size_t k = fired->fetch_add(1);
                if (k >= firingsEach) return;
                // A skipped period shifts the schedule; measure against the nearest due time
                // at or before now.
                auto sinceFirst = std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count();
                // With a 10 ms period, a firing 23 ms after `first` has 2 whole periods behind it
                // and is 3 ms late. A firing before `first` is measured against `first` itself.
                auto periods = sinceFirst < 0 ? 0 : sinceFirst / periodMs;
                samples->add(first + std::chrono::milliseconds(periods * periodMs), now);
            },
            CORLITH_LOCATION));
    }
    samples->waitFor(timerCount * firingsEach, std::chrono::seconds(60));
    // The timers go before the results are printed; a callback still running keeps its samples and
    // counter through its own pointers.
    timers.clear();
    samples->print(scenario);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-timers (no arguments: every row)"))
        return *status;
    auto manager = std::make_shared<corlith::TimerManager>();
    std::printf("Timer lateness (due time to callback start on a task worker)\n");
    oneShots(*manager, 1000, 500, "1000 one-shot timers, delays 1-500 ms");
    oneShots(*manager, 10000, 1000, "10000 one-shot timers, delays 1-1000 ms");
    repeating(*manager, 1, 10, 200, "1 repeating timer, 10 ms period");
    repeating(*manager, 100, 5, 100, "100 repeating timers, 5 ms period");
    manager.reset();
    return 0;
}
