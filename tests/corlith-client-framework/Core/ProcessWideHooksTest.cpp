/*
 * Checks that function hooks replaced by a host survive process exit. The test installs a lambda
 * in each hook for time, tasks, GUIDs, assertions and database logging, and each lambda captures
 * its own named probe. It then gives up its own references and exits, so that a hook torn down
 * during exit would take its probe with it. All of this happens in a child process, which leaves
 * the hooks of the test program itself untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Core/Assert.h"
#include "Core/Guid.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/Task.h"
#include "Core/TimeUtils.h"
#include "tests/support/ExitProbe.h"

using testsupport::ExitProbe;

// Task workers, timers and loggers may still call through the hooks while the process
// exits; a hook that a host set must outlive every one of them.
TEST(ProcessWideHooksTest, HooksSetByAHostAreNeverDestroyed) {
    // The threadsafe style starts the test program anew for the child instead of only forking it,
    // so the child does not inherit a half-copied state from threads that other tests may have
    // started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement has to end through std::exit, which runs the destructors of static objects but
    // not those of locals. That is why the probes are reset by hand first: a local left holding
    // one would keep it alive even if its hook were destroyed, and the test could no longer tell.
    // The empty pattern accepts whatever the child prints, so the verdict rests on exit code 0.
    EXPECT_EXIT(
        {
            namespace hooks = corlith::overrideable;
            using TimeHooks = TimeUtils::overrideable;
            auto now = ExitProbe::make("g_getNowFunc");
            TimeHooks::g_getNowFunc = [now] { return int64_t{0}; };
            auto steady = ExitProbe::make("g_getSteadyClockNowFunc");
            TimeHooks::g_getSteadyClockNowFunc = [steady] { return TimeUtils::SteadyTimePoint(); };
            auto format = ExitProbe::make("g_strftimeFunc");
            TimeHooks::g_strftimeFunc = [format](char*, unsigned, const char*, const tm*) { return 0u; };
            auto awake = ExitProbe::make("g_getOSActiveRunningTimeFunc");
            TimeHooks::g_getOSActiveRunningTimeFunc = [awake] { return int64_t{0}; };
            auto task = ExitProbe::make("g_createTask");
            corlith::task::overrideable::g_createTask = [task](const std::function<void()>&,
                                                               const corlith::source::location&, const std::string&) {};
            auto cancellable = ExitProbe::make("g_createTaskWithCancellation");
            corlith::task::overrideable::g_createTaskWithCancellation =
                [cancellable](const std::string&, std::function<void()>&&, std::function<void()>&&,
                              pplx::cancellation_token, const corlith::source::location&, const std::string&,
                              const corlith::task::Scheduler&) {};
            auto guid = ExitProbe::make("gGenerateGuidFunc");
            corlith::gGenerateGuidFunc = [guid] { return corlith::guid(); };
            auto assertLog = ExitProbe::make("g_corlithAssertErrorLogFunc");
            hooks::g_corlithAssertErrorLogFunc = [assertLog](const std::string&, int, const std::string&,
                                                             const std::string&) {};
            auto databaseLog = ExitProbe::make("gDatabaseLoggingFunc");
            hooks::gDatabaseLoggingFunc = [databaseLog](const std::string&, corlith::RootLoggerLevel::Level, int,
                                                        const std::string&, const std::string&) {};
            auto assertHook = ExitProbe::make("g_corlithAssertFunc");
            hooks::g_corlithAssertFunc = [assertHook](const std::string&, int, const std::string&, const std::string&,
                                                      const std::string&) {};
            // Only the hooks hold the probes now.
            now.reset();
            steady.reset();
            format.reset();
            awake.reset();
            task.reset();
            cancellable.reset();
            guid.reset();
            assertLog.reset();
            databaseLog.reset();
            assertHook.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
