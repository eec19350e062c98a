#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

// The machine's clocks and the process's time zone.
//
// The readings are plain system calls; tests that need another clock replace the
// TimeUtils hooks above this layer rather than these functions. The time-zone functions
// change process-wide state (the TZ environment variable and the C library's zone cache),
// so their callers serialise them.
//
// Errors: the conversions return a std::error_code holding the system's error number
// (std::system_category()); the converted time comes back through the out argument, which is
// defined if and only if the code is success.
namespace platform {

// Wall clock, microseconds since 1970-01-01T00:00:00Z.
int64_t wallClockMicroseconds();

// Monotonic clock in nanoseconds from an unspecified start.
int64_t monotonicNanoseconds();

// Milliseconds the machine has been awake since it started; time spent suspended does not
// count.
int64_t awakeMilliseconds();

// `seconds` since 1970 as a broken-down local (or UTC) time; EOVERFLOW when the C library
// cannot represent it.
std::error_code toLocalTime(int64_t seconds, tm& out);
std::error_code toUtcTime(int64_t seconds, tm& out);

// The value of TZ, or nothing when it is not set.
std::optional<std::string> timeZoneVariable();
// Sets TZ, or removes it for nothing. Does not reload the zone (see reloadTimeZone).
void setTimeZoneVariable(const std::optional<std::string>& zone);
// Makes the C library read TZ again.
void reloadTimeZone();

}  // namespace platform
