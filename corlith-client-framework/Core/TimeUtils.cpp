/*
 * Turns wall, steady and awake clock readings into time texts, parses such texts back to
 * milliseconds, and does calendar arithmetic in the process's local zone. Clock reads and most
 * formatting pass through four replaceable hooks held in function-local statics, which the public
 * references merely alias. Formatters break a time into a tm, hand it to the formatter hook with a
 * tightly sized buffer and, where needed, fill in the milliseconds afterwards. Calendar functions
 * take the opposite path: they change the fields of a local tm and let mktime rebuild the time.
 * The zone functions swap TZ through a scope guard, so the earlier zone has to be read before the
 * guard is built.
 */
#include "Core/TimeUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "Base/Random.h"
#include "Base/StringUtils.h"
#include "platform/system/Clock.h"

namespace {

// The hooks are made on first use, so that a clock read while statics are still being
// initialised finds its default, and never destroyed, so that one read while the process
// exits finds it still.
std::function<int64_t()>& nowHook() {
    static auto* hook = new std::function<int64_t()>(&TimeUtils::defaultGetNow);
    return *hook;
}

std::function<TimeUtils::SteadyTimePoint()>& steadyClockHook() {
    static auto* hook = new std::function<TimeUtils::SteadyTimePoint()>(&TimeUtils::defaultGetSteadyClockNow);
    return *hook;
}

TimeUtils::StrftimeFunc& strftimeHook() {
    static auto* hook = new TimeUtils::StrftimeFunc(&TimeUtils::defaultStrftimeFunc);
    return *hook;
}

std::function<int64_t()>& awakeTimeHook() {
    static auto* hook = new std::function<int64_t()>(&TimeUtils::defaultGetOSActiveRunningTime);
    return *hook;
}

}  // namespace

// These references bind to the same objects that the accessors above return, so assigning through
// them replaces what the functions below call. The functions use the accessors instead, which work
// even before these references have been initialised.
std::function<int64_t()>& TimeUtils::overrideable::g_getNowFunc = nowHook();
std::function<TimeUtils::SteadyTimePoint()>& TimeUtils::overrideable::g_getSteadyClockNowFunc = steadyClockHook();
TimeUtils::StrftimeFunc& TimeUtils::overrideable::g_strftimeFunc = strftimeHook();
std::function<int64_t()>& TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = awakeTimeHook();

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;
// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr unsigned long long kWindowsEpochTicks = 116444736000000000ULL;
// The same span as the tick count above, in milliseconds: 116444736000000000 / 10000 =
// 11644473600000.
constexpr int64_t kWindowsEpochMs = 11644473600000LL;

// The $m marker is no strftime conversion, so it passes through the formatter as plain text and is
// replaced by the milliseconds afterwards.
constexpr const char* kZuluFormat = "%Y-%m-%dT%H:%M:%S.$mZ";
constexpr const char* kLocalFormat = "%Y-%m-%dT%H:%M:%S.$m%z";
constexpr const char* kMillisecondsMarker = "$m";

// Conversions the default formatter accepts after a "%"; anything else (locale modifiers,
// GNU extensions, a stray "%") is refused rather than passed to the C library.
constexpr const char* kKnownConversions = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";

// The status of the conversion is dropped here. The strftime member calls the platform function
// itself because it needs that status.
tm localTm(int64_t seconds) {
    tm time{};
    platform::toLocalTime(seconds, time);
    return time;
}

tm utcTm(int64_t seconds) {
    tm time{};
    platform::toUtcTime(seconds, time);
    return time;
}

// Calls `hook` with a zero-filled buffer of `size` characters; empty when nothing fitted.
std::string format(const TimeUtils::StrftimeFunc& hook, std::size_t size, const char* pattern, const tm& time) {
    // The size has to include room for the terminating null that strftime writes. A text that does
    // not fit yields 0 and so becomes empty, never a cut-off text.
    std::string buffer(size, '\0');
    const std::size_t written = hook(buffer.data(), static_cast<unsigned>(size), pattern, &time);
    // A replaced hook may report more than it was given room for; the minimum keeps resize from
    // lengthening the text.
    buffer.resize(std::min(written, size));
    return buffer;
}

// `milliseconds` (0 to 999) as three digits. Written out by hand: a request's Date-like
// headers format the time once each, and a string stream cost more than the rest of it.
std::string threeDigits(int64_t milliseconds) {
    // Taking each quotient modulo 10 gives the leading zeros: 7 yields 0, 0 and 7, hence "007".
    const auto digit = [](int64_t value) { return static_cast<char>('0' + value % 10); };
    return {digit(milliseconds / 100), digit(milliseconds / 10), digit(milliseconds)};
}

std::string formatWithMilliseconds(const TimeUtils::StrftimeFunc& hook, int64_t ms, bool utc) {
    // Division truncates toward zero, so -1500 leaves -500 and is refused, while -2000 leaves 0
    // and is written as a whole second.
    const int64_t remainder = ms % kMsPerSecond;
    if (remainder < 0) {
        return {};
    }
    const int64_t seconds = ms / kMsPerSecond;
    const tm time = utc ? utcTm(seconds) : localTm(seconds);
    // The sizes fit four-digit years exactly: 23 characters plus the null with "Z", 27 plus the
    // null with a zone such as "+0100". The marker still takes two characters at this point; the
    // three digits go in later, outside the buffer.
    std::string text = utc ? format(hook, 24, kZuluFormat, time) : format(hook, 28, kLocalFormat, time);
    return StringUtils::replaceAllOccurrences(std::move(text), kMillisecondsMarker, threeDigits(remainder));
}

// atoi of text[pos, pos + length), 0 where the text is too short: parsers must not throw.
int field(const std::string& text, std::size_t pos, std::size_t length) {
    // substr throws when the position lies beyond the end, so that case is answered here. atoi
    // stops at the first character that is no digit, so "1x" reads as 1.
    if (pos >= text.size()) {
        return 0;
    }
    return std::atoi(text.substr(pos, length).c_str());
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool isValidDate(int year, int month, int day) {
    static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || static_cast<int16_t>(year) == INT16_MIN) {
        return false;
    }
    // February has 29 days in 2024 and 2000 but 28 in 1900, since a century year is a leap year
    // only when 400 divides it.
    const int lastDay = kDaysInMonth[month - 1] + ((month == 2 && isLeapYear(year)) ? 1 : 0);
    return day >= 1 && day <= lastDay;
}

// Milliseconds from the digits of a fraction of a second: ".5" is 500, ".123456" is 123.
int fractionMilliseconds(const std::string& text, std::size_t firstDigit) {
    int value = 0;
    int digits = 0;
    for (std::size_t i = firstDigit; i < text.size() && digits < 3; ++i, ++digits) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
    }
    // Missing places count as zeros, so the digits keep their weight: "07" reads as 7 after two
    // digits and becomes 70. No digits at all gives 0.
    for (; digits < 3; ++digits) {
        value *= 10;
    }
    return value;
}

// Sets TZ for its lifetime and puts the previous value (or its absence) back afterwards,
// on every path out. The C library's zone is reloaded both ways so that conversions in
// between really use the temporary zone.
class ScopedTimeZone {
public:
    // The caller passes the earlier value because it can no longer be read once TZ is overwritten.
    // An empty optional stands for a variable that was not set.
    ScopedTimeZone(const std::optional<std::string>& previous, const std::string& zone) : mPrevious(previous) {
        platform::setTimeZoneVariable(zone);
        platform::reloadTimeZone();
    }
    ~ScopedTimeZone() {
        platform::setTimeZoneVariable(mPrevious);
        platform::reloadTimeZone();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> mPrevious;
};

}  // namespace

// --- Hooks and clocks ----------------------------------------------------------------

int64_t TimeUtils::defaultGetNow() { return platform::wallClockMicroseconds() / 1000; }

TimeUtils::SteadyTimePoint TimeUtils::defaultGetSteadyClockNow() {
    return SteadyTimePoint(std::chrono::nanoseconds(platform::monotonicNanoseconds()));
}

// A refusal returns the same 0 that strftime gives for a text that does not fit, so format turns
// both into empty text.
std::size_t TimeUtils::defaultStrftimeFunc(char* buffer, unsigned size, const char* format, const tm* time) {
    if (buffer == nullptr || format == nullptr || time == nullptr) {
        return 0;
    }
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p == '%' && p[1] != '\0') {
            if (std::strchr(kKnownConversions, p[1]) == nullptr) {
                return 0;
            }
        }
    }
    // The std:: qualifier matters: inside this class a bare strftime would name the member that
    // takes a pattern and a time.
    return std::strftime(buffer, size, format, time);
}

int64_t TimeUtils::defaultGetOSActiveRunningTime() { return platform::awakeMilliseconds(); }

int64_t TimeUtils::getNowUTC() {
    // Working on a copy lets an empty hook be swapped for the default during this call without
    // changing the shared hook.
    auto hook = nowHook();
    if (!hook) {
        hook = &defaultGetNow;
    }
    try {
        return hook();
    } catch (...) {
        return 0;
    }
}

int64_t TimeUtils::getOSActiveRunningTime() {
    auto hook = awakeTimeHook();
    if (!hook) {
        hook = &defaultGetOSActiveRunningTime;
    }
    try {
        return hook();
    } catch (...) {
        return 0;
    }
}

// Reads the platform clock directly, so a replaced now hook changes getNowUTC but not this value.
int64_t TimeUtils::getTimestamp() { return platform::wallClockMicroseconds() / 1000; }

TimeUtils::SteadyTimePoint TimeUtils::getSteadyClockNow() { return steadyClockHook()(); }

int64_t TimeUtils::getSteadyClockNowInMilliSeconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(getSteadyClockNow().time_since_epoch()).count();
}

// --- Formatting ----------------------------------------------------------------------

std::string TimeUtils::fromUnixEpochToZulu(int64_t ms) {
    const auto hook = strftimeHook();
    // An empty std::function would throw when called, so it is turned into empty text here.
    if (!hook) {
        return {};
    }
    return formatWithMilliseconds(hook, ms, true);
}

std::string TimeUtils::getCurrentTime() { return fromUnixEpochToZulu(getNowUTC()); }

std::string TimeUtils::fromUnixEpochToLocalTime(int64_t ms) {
    const auto hook = strftimeHook();
    if (!hook) {
        return {};
    }
    return formatWithMilliseconds(hook, ms, false);
}

std::string TimeUtils::getCurrentLocalTime() { return fromUnixEpochToLocalTime(getNowUTC()); }

std::string TimeUtils::fromUnixEpochToZuluInWithISO8601(int64_t ms) {
    const StrftimeFunc& hook = strftimeHook();
    // target gives a pointer only when the hook holds a plain function pointer of exactly this
    // type. A lambda or other callable gives null and takes the general path.
    const auto* formatter = hook.target<std::size_t (*)(char*, unsigned, const char*, const tm*)>();
    const int64_t remainder = ms % kMsPerSecond;
    if (remainder < 0 || !formatter || *formatter != &TimeUtils::defaultStrftimeFunc) {
        return formatWithMilliseconds(hook, ms, true);
    }
    // Every request carries this time: the text up to its milliseconds is kept per thread for
    // its second, so the requests of one second format it once. A formatter of the host's or a
    // test's own is asked every time.
    struct KeptSecond {
        int64_t second;
        std::size_t length;
        char text[21];  // "YYYY-MM-DDTHH:MM:SS." and its end: a longer year fails, as it does whole
    };
    thread_local KeptSecond kept{-1, 0, {}};
    const int64_t seconds = ms / kMsPerSecond;
    // Only the second is compared, so a time from another second, later or earlier, overwrites the
    // kept text. A length of 0 is kept as well, so a year that does not fit is not formatted again
    // within its second. For 1709633700007 the kept part is "2024-03-05T10:15:00." and the
    // remainder 7 completes it to "2024-03-05T10:15:00.007Z".
    if (seconds != kept.second) {
        const tm time = utcTm(seconds);
        kept.length = defaultStrftimeFunc(kept.text, sizeof kept.text, "%Y-%m-%dT%H:%M:%S.", &time);
        kept.second = seconds;
    }
    if (kept.length == 0) return {};
    std::string text;
    // The four extra characters are the three digits and the "Z".
    text.reserve(kept.length + 4);
    text.append(kept.text, kept.length);
    text += threeDigits(remainder);
    text += 'Z';
    return text;
}

std::string TimeUtils::fromUnixEpochToRFC1123(int64_t ms) {
    // Every negative time is refused here, even one on a whole second, which the Zulu texts do
    // accept.
    if (ms < 0) {
        return {};
    }
    return format(strftimeHook(), 128, "%a, %d %b %Y %H:%M:%S GMT", utcTm(ms / kMsPerSecond));
}

std::string TimeUtils::fromUnixEpochToRFC5545(int64_t ms) {
    if (ms < 0) {
        return {};
    }
    // Sixteen characters plus the null, so a year of five digits gives empty text.
    return format(strftimeHook(), 17, "%Y%m%dT%H%M%SZ", utcTm(ms / kMsPerSecond));
}

std::string TimeUtils::localTimeInYMDHourMinutes(int64_t ms) {
    return format(strftimeHook(), 17, "%Y-%m-%d %H:%M", localTm(ms / kMsPerSecond));
}

std::string TimeUtils::strftime(const std::string& pattern, int64_t ms) {
    tm time{};
    // A non-zero status means the conversion failed. A tm_year of -1, the year 1899, is refused
    // too.
    if (platform::toLocalTime(ms / kMsPerSecond, time) || time.tm_year == -1) {
        return {};
    }
    // The 128 extra characters leave room for conversions that grow, such as full month names; a
    // longer result comes back empty.
    return format(strftimeHook(), pattern.size() + 128, pattern.c_str(), time);
}

std::string TimeUtils::getDateIso(int64_t ms) {
    const tm time = localTm(ms / kMsPerSecond);
    std::ostringstream out;
    // Built with a stream, so a replaced formatter has no effect on it. setw holds for one
    // insertion only and is therefore repeated before the day.
    out << (time.tm_year + 1900) << '-' << std::setw(2) << std::setfill('0') << (time.tm_mon + 1) << '-' << std::setw(2)
        << std::setfill('0') << time.tm_mday;
    return out.str();
}

std::string TimeUtils::getCurrentDateIso() { return getDateIso(getNowUTC()); }

std::string TimeUtils::getCurrentYear() {
    const tm time = localTm(getNowUTC() / kMsPerSecond);
    std::ostringstream out;
    out << std::setw(4) << std::setfill('0') << (time.tm_year + 1900);
    return out.str();
}

std::string TimeUtils::getTimeZoneOffset() {
    // This is the offset in force now, so it follows daylight saving. When it cannot be written,
    // getTimeZone also carries the "ERROR" text.
    const std::string offset = format(strftimeHook(), 16, "%z", localTm(getNowUTC() / kMsPerSecond));
    return offset.empty() ? "ERROR" : offset;
}

std::string TimeUtils::getTimeZone() { return "UTC " + getTimeZoneOffset() + "(hhmm)"; }

std::string TimeUtils::getTimezoneCode(const std::string& zone) {
    const auto previous = platform::timeZoneVariable();
    // The guard lives until the return value has been built, so the offset is taken in the
    // requested zone and TZ is put back afterwards.
    ScopedTimeZone scoped(previous, zone);
    return getTimeZoneOffset();
}

// --- Parsing -------------------------------------------------------------------------

int64_t TimeUtils::toUnixEpoch(const std::string& iso8601) {
    // Text without a "T" is accepted only as a plain number, which toMsTime converts.
    const auto t = iso8601.find('T');
    if (t == std::string::npos) {
        long value = 0;
        if (StringUtils::isNumber(iso8601) && StringUtils::toMsTime(iso8601, value)) {
            return value;
        }
        return -1;
    }
    // Date and time to the second fill 19 characters, and at least one more must follow. That
    // makes reading index 19 and cutting the last six characters valid below.
    if (t != 10 || iso8601.size() <= 19) {
        return -1;
    }
    const int year = field(iso8601, 0, 4);
    const int month = field(iso8601, 5, 2);
    const int day = field(iso8601, 8, 2);
    const int hour = field(iso8601, 11, 2);
    const int minute = field(iso8601, 14, 2);
    const int second = field(iso8601, 17, 2);
    const int ms = iso8601[19] == '.' ? fractionMilliseconds(iso8601, 20) : 0;

    int64_t offsetSeconds = 0;
    if (iso8601.back() != 'Z') {
        // The last six characters fit "+01:00" and, failing that, the last five fit "+0100". A
        // time with neither form nor a final "Z" is refused rather than taken as local.
        std::string zone = iso8601.substr(iso8601.size() - 6);
        if (zone[0] != '+' && zone[0] != '-') {
            zone = iso8601.substr(iso8601.size() - 5);
            if (zone[0] != '+' && zone[0] != '-') {
                return -1;
            }
        }
        const int sign = zone[0] == '-' ? -1 : 1;
        const int zoneHours = field(zone, 1, 2);
        // Counting the minutes from the end works for both forms, with or without the colon.
        const int zoneMinutes = field(zone, zone.size() - 2, 2);
        // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600
        // seconds.
        offsetSeconds = sign * (zoneHours * 3600 + zoneMinutes * 60);
    }
    if (!isValidDate(year, month, day)) {
        return -1;
    }
    // Subtracting the offset leads to UTC: 11:15 at +01:00 becomes 10:15. Hour, minute and second
    // are not range-checked, so 24:00:00 carries into the next day.
    return toUnixEpoch(year, month, day, hour, minute, second, ms) - offsetSeconds * kMsPerSecond;
}

// Fields are read at fixed positions, as in "20240305T101500Z", and the time is taken as UTC
// whatever follows the seconds. Missing time fields read as 0, so "20240305T10" means ten o'clock.
int64_t TimeUtils::toUnixEpochFromRFC5545(const std::string& text) {
    if (text.find('T') == std::string::npos) {
        return -1;
    }
    const int year = field(text, 0, 4);
    const int month = field(text, 4, 2);
    const int day = field(text, 6, 2);
    if (!isValidDate(year, month, day)) {
        return -1;
    }
    return toUnixEpoch(year, month, day, field(text, 9, 2), field(text, 11, 2), field(text, 13, 2), 0);
}

int64_t TimeUtils::toUnixEpoch(int year, int month, int day, int hour, int minute, int second, int ms) {
    // Days from the civil date, proleptic Gregorian, with eras of 400 years.
    const int64_t m = static_cast<uint8_t>(month);
    const int64_t d = static_cast<uint8_t>(day);
    // January and February count toward the previous year, which puts the leap day at the end of
    // the counted year, where it cannot shift the months before it.
    const int64_t y = static_cast<int16_t>(year) - (m <= 2 ? 1 : 0);
    // Subtracting 399 first makes the division round down for negative years: -1 falls in era -1,
    // not 0, and the year within the era stays between 0 and 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The month term counts the days since 1 March: 0 for March, 306 for January. For 1970-01-01
    // the era is 4 and its year 369, giving 584388 + 134685 + 92 - 3 + 306 + 1 - 719469 = 0.
    const int64_t days =
        era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * m - 457 + (m <= 2 ? 1836 : 0)) / 5 + d - 719469;
    return (((days * 24 + hour) * 60 + minute) * 60 + second) * kMsPerSecond + ms;
}

// Text that cannot be read at all leaves the year at 1900, which lies before 1970 and so comes out
// as "-1". Genuine dates before 1970 give the same answer.
std::string TimeUtils::fromHttpDateToEpochMilli(std::string httpDate) {
    tm time{};
    std::istringstream in(httpDate);
    in >> std::get_time(&time, "%a, %d %b %Y %H:%M:%S %Z");
    // Fields the stream could not read stay 0; the stream state is deliberately ignored.
    const int64_t ms =
        toUnixEpoch(time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec, 0);
    return ms < 0 ? "-1" : std::to_string(ms);
}

tm TimeUtils::getTimeStruct(const std::string& hourMinutes) {
    tm time{};
    std::istringstream in(hourMinutes);
    in >> std::get_time(&time, "%H:%M");
    // Only hour and minute are carried over; the date fields stay 0, so the result is a time of
    // day and not a full calendar date.
    tm result{};
    result.tm_hour = time.tm_hour;
    result.tm_min = time.tm_min;
    return result;
}

// --- Local calendar ------------------------------------------------------------------

int64_t TimeUtils::adjustLocalTime(int64_t ms, std::function<void(tm&)> change) {
    // The division drops the milliseconds. mktime then normalises fields that the change pushed
    // out of range, which lets callers simply add to them.
    tm time = localTm(ms / kMsPerSecond);
    change(time);
    return static_cast<int64_t>(std::mktime(&time)) * kMsPerSecond;
}

int64_t TimeUtils::getTimeWithOffset(int64_t ms, int days, int hours, int minutes, int seconds) {
    return getTimeWithOffsetEx(ms, 0, days, hours, minutes, seconds);
}

int64_t TimeUtils::getTimeWithOffsetEx(int64_t ms, int months, int days, int hours, int minutes, int seconds) {
    return adjustLocalTime(ms, [=](tm& time) {
        // A day missing from the target month runs on: 31 January plus one month is 2 March in a
        // leap year and 3 March otherwise.
        time.tm_mon += months;
        time.tm_mday += days;
        time.tm_hour += hours;
        time.tm_min += minutes;
        time.tm_sec += seconds;
        // -1 makes mktime work out daylight saving for the new date. Keeping the old flag would
        // move the clock time by an hour when the change crosses a switch.
        time.tm_isdst = -1;
    });
}

int64_t TimeUtils::setTimeForDate(int64_t ms, int hour, int minute, int second) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return 0;
    }
    return adjustLocalTime(ms, [=](tm& time) {
        time.tm_hour = hour;
        time.tm_min = minute;
        time.tm_sec = second;
        time.tm_isdst = -1;
    });
}

int64_t TimeUtils::getStartTimeOfDay(int64_t ms) { return setTimeForDate(ms, 0, 0, 0); }

int64_t TimeUtils::getDateFromTime(int64_t ms) { return setTimeForDate(ms, 0, 0, 0); }

// The result is 23:59:59.000, so the last 999 milliseconds of the day lie after it.
int64_t TimeUtils::getEndTimeOfDay(int64_t ms) { return setTimeForDate(ms, 23, 59, 59); }

int64_t TimeUtils::getNextHourUTCTime() {
    return adjustLocalTime(getNowUTC(), [](tm& time) {
        // From half past, the coming hour is skipped: 10:29 gives 11:00 and 10:30 gives 12:00. At
        // 23:40 the hour becomes 25, which mktime turns into 01:00 of the next day. The hours are
        // those of the local zone.
        time.tm_hour += time.tm_min >= 30 ? 2 : 1;
        time.tm_min = 0;
        time.tm_sec = 0;
        time.tm_isdst = -1;
    });
}

int64_t TimeUtils::getUTCDateFromTime(int64_t ms) {
    tm time = utcTm(ms / kMsPerSecond);
    time.tm_hour = 0;
    time.tm_min = 0;
    time.tm_sec = 0;
    time.tm_isdst = -1;
    // mktime reads the fields as local time, so the result is local midnight of the UTC calendar
    // date. In a zone at +01:00, 2024-03-05T10:15Z gives 2024-03-04T23:00Z.
    return static_cast<int64_t>(std::mktime(&time)) * kMsPerSecond;
}

bool TimeUtils::isLocalDayBeginTime(int64_t ms) {
    const tm time = localTm(ms / kMsPerSecond);
    // Seconds are not looked at, so the whole first minute of the day counts.
    return time.tm_hour == 0 && time.tm_min == 0;
}

bool TimeUtils::areSameDay(int64_t a, int64_t b) {
    const tm first = localTm(a / kMsPerSecond);
    const tm second = localTm(b / kMsPerSecond);
    return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

int TimeUtils::getDaysBetweenTimes(int64_t a, int64_t b) {
    const int64_t startA = getStartTimeOfDay(a);
    const int64_t startB = getStartTimeOfDay(b);
    // Local days last 23 or 25 hours when the clocks change, and the shift evens that out. With
    // the clocks going forward on 31 March, the midnights of 30 March and 1 April are 47 hours
    // apart; the added hour makes 48 and hence 2 days, where plain division would give 1.
    const int64_t shift = (getTimeZoneOffset(startB) - getTimeZoneOffset(startA)) * kMsPerSecond;
    return static_cast<int>((startB - startA + shift) / kMsPerDay);
}

int TimeUtils::getWeekDay(int64_t ms) { return localTm(ms / kMsPerSecond).tm_wday; }

int TimeUtils::getWeekDayUTC(int64_t ms) { return utcTm(ms / kMsPerSecond).tm_wday; }

// Asks the C library for the time, so a replaced now hook has no influence here or in
// getDayOfMonth.
int TimeUtils::getWeekDay() { return localTm(static_cast<int64_t>(std::time(nullptr))).tm_wday; }

int TimeUtils::getDayOfMonth() { return localTm(static_cast<int64_t>(std::time(nullptr))).tm_mday; }

tm TimeUtils::getTimeStruct(int64_t seconds) { return localTm(seconds); }

tm TimeUtils::getTimeStructUTC(int64_t seconds) { return utcTm(seconds); }

// --- Zones and offsets ---------------------------------------------------------------

int64_t TimeUtils::getTimeZoneOffset(int64_t ms) {
    const int64_t seconds = ms / kMsPerSecond;
    const tm local = localTm(seconds);
    tm utc = utcTm(seconds);
    // mktime reads the UTC fields as local time; the difference is the zone's offset.
    utc.tm_isdst = local.tm_isdst;
    // At second 0 in a zone at +01:00, the fields 00:00 read as local time give -3600, and 0 -
    // (-3600) = 3600. The copied daylight saving flag keeps the summer hour in the result.
    const std::time_t asLocal = std::mktime(&utc);
    return static_cast<int64_t>(std::difftime(static_cast<std::time_t>(seconds), asLocal));
}

int64_t TimeUtils::getTimeZoneOffsetBetweenDates(int64_t a, int64_t b) {
    return (getTimeZoneOffset(b) - getTimeZoneOffset(a)) * kMsPerSecond;
}

int64_t TimeUtils::getOffsetFromLocalToTargetTimezone(int64_t ms, const std::string& zone) {
    const auto previous = platform::timeZoneVariable();
    if (StringUtils::compareIgnoreCase(zone, previous.value_or(std::string())) == 0) {
        return 0;
    }
    try {
        // The local offset has to be taken before TZ changes.
        const int64_t local = getTimeZoneOffset(ms);
        int64_t target = 0;
        {
            // The inner block ends the temporary zone as soon as the offset is known. If the
            // lookup throws, unwinding restores TZ before the handler returns 0.
            ScopedTimeZone scoped(previous, zone);
            target = getTimeZoneOffset(ms);
        }
        return (local - target) * kMsPerSecond;
    } catch (...) {
        return 0;
    }
}

// --- Conversions and small tests -----------------------------------------------------

bool TimeUtils::isFirstBeforeSecond(int64_t a, int64_t b) { return a < b; }

int64_t TimeUtils::getDeltaSecondsBetweenTimes(int64_t a, int64_t b) { return (a - b) / kMsPerSecond; }

int64_t TimeUtils::getMillisecondsInSeconds(int64_t ms) { return ms / kMsPerSecond; }

TimeUtils::TimeDelta TimeUtils::getDeltaBetweenTimes(int64_t a, int64_t b) {
    const int64_t delta = a - b;
    TimeDelta result;
    // Each field holds the whole difference, not what the larger units leave over: 90061000 ms
    // gives 1 day, 25 hours, 1501 minutes and 90061 seconds.
    result.days = static_cast<int32_t>(delta / kMsPerDay);
    result.hours = delta / kMsPerHour;
    result.minutes = delta / kMsPerMinute;
    result.seconds = delta / kMsPerSecond;
    return result;
}

int64_t TimeUtils::getDaysInMilliseconds(int64_t days) { return days <= 0 ? 0 : days * kMsPerDay; }

int64_t TimeUtils::getDaysInMintues(int64_t days) { return days <= 0 ? 0 : days * 1440; }

int64_t TimeUtils::getHoursInMilliseconds(int64_t hours) { return hours <= 0 ? 0 : hours * kMsPerHour; }

int64_t TimeUtils::getMinutesInMilliseconds(int64_t minutes) { return minutes <= 0 ? 0 : minutes * kMsPerMinute; }

int64_t TimeUtils::fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(unsigned long long ticks) {
    // Times before 1970 give 0. The check comes first because the count is unsigned.
    if (ticks < kWindowsEpochTicks) {
        return 0;
    }
    return static_cast<int64_t>(ticks / 10000) - kWindowsEpochMs;
}

// The result is a number of minutes, not seconds: 60 gives 1 and 61 gives 2.
int64_t TimeUtils::roundUpToNextMinute(long long seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

int64_t TimeUtils::generateExpirationTime(int ms) {
    const int64_t now = getNowUTC();
    // Durations below 2 ms, negative ones included, expire at once and get no spread.
    if (ms < 2) {
        return now;
    }
    // The lower limit of 2 keeps the range from 1 upward valid for short durations: with 4 ms the
    // quarter is only 1. With 1000 ms the limit is 250.
    return now + ms + corlith::rand(1, std::max(ms / 4, 2), true);
}

bool TimeUtils::isPeakTime(int64_t ms, std::chrono::seconds window, const std::vector<std::chrono::minutes>& minutes) {
    // The window must be 1 to 899 seconds, just under a quarter of an hour on either side.
    if (window.count() <= 0 || window.count() > 899 || minutes.empty()) {
        return false;
    }
    const tm time = localTm(ms / kMsPerSecond);
    const int64_t intoHour = time.tm_min * kMsPerMinute + time.tm_sec * kMsPerSecond + ms % kMsPerSecond;
    const int64_t windowMs = window.count() * kMsPerSecond;
    for (const auto& minute : minutes) {
        // Both ends are inclusive. With minute 0 and a 60 s window the range is -60000 to 60000.
        // At 10:59:30 the position is 3570000, which matches only the range moved on by an hour,
        // 3540000 to 3660000.
        const int64_t low = minute.count() * kMsPerMinute - windowMs;
        const int64_t high = minute.count() * kMsPerMinute + windowMs;
        // A window around minute 0 starts in the previous hour, so also try one hour on.
        if ((low <= intoHour && intoHour <= high) || (low + kMsPerHour <= intoHour && intoHour <= high + kMsPerHour)) {
            return true;
        }
    }
    return false;
}
