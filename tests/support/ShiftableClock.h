#pragma once

// Moves TimeUtils' wall clock forward or back for a test. The clock hook is installed once,
// before the first test of the binary runs, and never replaced afterwards, so worker threads
// that read the clock while a test shifts it always call a valid function: only the atomic
// shift changes. Every test starts unshifted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "Core/TimeUtils.h"

namespace testsupport {

class ShiftableClock {
public:
    static void shift(int64_t milliseconds) { offset().fetch_add(milliseconds); }

    // Registered by the inline variable below, once per test binary.
    static bool install() {
        ::testing::AddGlobalTestEnvironment(new Installer);
        ::testing::UnitTest::GetInstance()->listeners().Append(new Resetter);
        return true;
    }

private:
    static std::atomic<int64_t>& offset() {
        static std::atomic<int64_t> value{0};
        return value;
    }

    class Installer : public ::testing::Environment {
        void SetUp() override {
            const std::function<int64_t()> real = TimeUtils::overrideable::g_getNowFunc;
            TimeUtils::overrideable::g_getNowFunc = [real] {
                return (real ? real() : TimeUtils::defaultGetNow()) + offset().load();
            };
        }
    };

    class Resetter : public ::testing::EmptyTestEventListener {
        void OnTestStart(const ::testing::TestInfo&) override { offset().store(0); }
    };
};

inline const bool gShiftableClockInstalled = ShiftableClock::install();

}  // namespace testsupport
