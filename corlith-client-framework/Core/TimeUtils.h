#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Clocks, time texts and local calendar arithmetic. Unless a name says otherwise a time
// is signed 64-bit milliseconds since 1970-01-01T00:00:00Z, and "local" is the process's
// time zone as the C library sees it (TZ).
//
// Every function may be called from any thread, except getOffsetFromLocalToTargetTimezone
// and getTimezoneCode: they change TZ for the length of the call, so local conversions on
// other threads see the temporary zone meanwhile, and two of them must not overlap.
// Parsers give -1 and never throw. Formatters give empty text for a time they cannot
// write (see each).
class TimeUtils {
public:
    using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    using StrftimeFunc = std::function<std::size_t(char* buffer, unsigned size, const char* format, const tm* time)>;

    // Replaceable clocks and formatter, so a host or a test can supply its own. Set to
    // the defaults below during static initialisation; replace them, if at all, before
    // other threads use them (no lock guards them). They are never destroyed, so worker
    // threads can still read the clocks while the process exits.
    struct overrideable {
        static std::function<int64_t()>& g_getNowFunc;
        static std::function<SteadyTimePoint()>& g_getSteadyClockNowFunc;
        static StrftimeFunc& g_strftimeFunc;
        // Milliseconds the machine has been awake since it started.
        static std::function<int64_t()>& g_getOSActiveRunningTimeFunc;
    };

    // Whole differences of two times, each in its own unit, truncated toward zero.
    struct TimeDelta {
        int32_t days = 0;
        int64_t hours = 0;
        int64_t minutes = 0;
        int64_t seconds = 0;
    };

    // Defaults behind the hooks.
    static int64_t defaultGetNow();
    static SteadyTimePoint defaultGetSteadyClockNow();
    // strftime that refuses (returns 0) null arguments and conversions it does not know.
    static std::size_t defaultStrftimeFunc(char* buffer, unsigned size, const char* format, const tm* time);
    static int64_t defaultGetOSActiveRunningTime();

    // Clocks. getNowUTC and getOSActiveRunningTime fall back to the default when their
    // hook is empty and give 0 when it throws; the steady-clock readers throw
    // std::bad_function_call when their hook is empty.
    static int64_t getNowUTC();
    static int64_t getOSActiveRunningTime();
    static int64_t getTimestamp();
    static SteadyTimePoint getSteadyClockNow();
    static int64_t getSteadyClockNowInMilliSeconds();

    // Formatting. Texts with milliseconds write them in three digits and are empty for a
    // time before 1970 that is not on a whole second.
    static std::string fromUnixEpochToZulu(int64_t ms);  // 2024-03-05T10:15:00.007Z
    static std::string getCurrentTime();
    static std::string fromUnixEpochToLocalTime(int64_t ms);  // 2024-03-05T11:15:00.007+0100
    static std::string getCurrentLocalTime();
    static std::string fromUnixEpochToZuluInWithISO8601(int64_t ms);
    static std::string fromUnixEpochToRFC1123(int64_t ms);     // Thu, 01 Jan 1970 00:00:00 GMT
    static std::string fromUnixEpochToRFC5545(int64_t ms);     // 19700101T000000Z
    static std::string localTimeInYMDHourMinutes(int64_t ms);  // 2024-03-05 11:15
    static std::string strftime(const std::string& format, int64_t ms);
    static std::string getDateIso(int64_t ms);  // 2024-03-05, local
    static std::string getCurrentDateIso();
    static std::string getCurrentYear();
    static std::string getTimeZoneOffset();  // +0100, or "ERROR"
    static std::string getTimeZone();        // UTC +0100(hhmm)
    static std::string getTimezoneCode(const std::string& zone);

    // Parsing.
    static int64_t toUnixEpoch(const std::string& iso8601);
    static int64_t toUnixEpochFromRFC5545(const std::string& text);
    static int64_t toUnixEpoch(int year, int month, int day, int hour, int minute, int second, int ms);
    static std::string fromHttpDateToEpochMilli(std::string httpDate);
    static tm getTimeStruct(const std::string& hourMinutes);

    // Local calendar. Results are on whole seconds.
    static int64_t adjustLocalTime(int64_t ms, std::function<void(tm&)> change);
    static int64_t getTimeWithOffset(int64_t ms, int days, int hours, int minutes, int seconds);
    static int64_t getTimeWithOffsetEx(int64_t ms, int months, int days, int hours, int minutes, int seconds);
    // 0 when a field is out of its range.
    static int64_t setTimeForDate(int64_t ms, int hour, int minute, int second);
    static int64_t getStartTimeOfDay(int64_t ms);
    static int64_t getDateFromTime(int64_t ms);
    static int64_t getEndTimeOfDay(int64_t ms);
    static int64_t getNextHourUTCTime();
    static int64_t getUTCDateFromTime(int64_t ms);
    static bool isLocalDayBeginTime(int64_t ms);
    static bool areSameDay(int64_t a, int64_t b);
    static int getDaysBetweenTimes(int64_t a, int64_t b);
    static int getWeekDay(int64_t ms);
    static int getWeekDayUTC(int64_t ms);
    static int getWeekDay();
    static int getDayOfMonth();
    static tm getTimeStruct(int64_t seconds);
    static tm getTimeStructUTC(int64_t seconds);

    // Zones and offsets (seconds east of UTC, or milliseconds where named).
    static int64_t getTimeZoneOffset(int64_t ms);
    static int64_t getTimeZoneOffsetBetweenDates(int64_t a, int64_t b);
    static int64_t getOffsetFromLocalToTargetTimezone(int64_t ms, const std::string& zone);

    // Conversions and small tests.
    static bool isFirstBeforeSecond(int64_t a, int64_t b);
    static int64_t getDeltaSecondsBetweenTimes(int64_t a, int64_t b);
    static int64_t getMillisecondsInSeconds(int64_t ms);
    static TimeDelta getDeltaBetweenTimes(int64_t a, int64_t b);
    static int64_t getDaysInMilliseconds(int64_t days);
    static int64_t getDaysInMintues(int64_t days);
    static int64_t getHoursInMilliseconds(int64_t hours);
    static int64_t getMinutesInMilliseconds(int64_t minutes);
    static int64_t fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(unsigned long long ticks);
    static int64_t roundUpToNextMinute(long long seconds);
    // Now plus `ms` plus a random spread of up to ms / 4 either way.
    static int64_t generateExpirationTime(int ms);
    // True when `ms` lies within `window` of one of the listed minutes of the local hour.
    static bool isPeakTime(int64_t ms, std::chrono::seconds window, const std::vector<std::chrono::minutes>& minutes);

    TimeUtils() = delete;
};
