/*
 * Reads the system clocks through one nanosecond helper and scales the result to the unit asked
 * for. The conversions fill a local value first and hand it out only on success. A changed TZ
 * takes two calls, setTimeZoneVariable and then reloadTimeZone.
 */
#include "platform/system/Clock.h"

#include <cerrno>

#include <stdlib.h>
#include <time.h>

namespace platform {
namespace {

int64_t readNanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int64_t wallClockMicroseconds() { return readNanoseconds(CLOCK_REALTIME) / 1000; }

int64_t monotonicNanoseconds() { return readNanoseconds(CLOCK_MONOTONIC); }

// CLOCK_MONOTONIC stops while the machine is suspended (CLOCK_BOOTTIME would not), which is
// exactly the awake time. Rounded to the nearest millisecond.
int64_t awakeMilliseconds() { return (readNanoseconds(CLOCK_MONOTONIC) + 500000) / 1000000; }

std::error_code toLocalTime(int64_t seconds, tm& out) {
    const time_t time = static_cast<time_t>(seconds);
    tm converted{};
    if (localtime_r(&time, &converted) == nullptr) return std::error_code(EOVERFLOW, std::system_category());
    // Reached only on success, so a failed conversion leaves `out` untouched.
    out = converted;
    return {};
}

std::error_code toUtcTime(int64_t seconds, tm& out) {
    const time_t time = static_cast<time_t>(seconds);
    tm converted{};
    if (gmtime_r(&time, &converted) == nullptr) return std::error_code(EOVERFLOW, std::system_category());
    out = converted;
    return {};
}

std::optional<std::string> timeZoneVariable() {
    const char* value = getenv("TZ");
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv.
    return std::string(value);
}

void setTimeZoneVariable(const std::optional<std::string>& zone) {
    if (zone) {
        setenv("TZ", zone->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
}

void reloadTimeZone() { tzset(); }

}  // namespace platform
