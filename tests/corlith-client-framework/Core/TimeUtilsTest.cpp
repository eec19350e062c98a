/*
 * Checks the conversions between epoch milliseconds, calendar texts, zone offsets and clock
 * readings. Many tests are tables of input and expected result run through a loop, with the input
 * printed beside a mismatch. The zone and the replaceable hooks are process-wide state, so the
 * fixture saves them before a test, starts it in UTC and puts them back afterwards. Tests whose
 * result depends on the present fix the clock hook before they ask. Refused input has results of
 * its own, such as an empty text, 0 or -1, and the tables pin those as well.
 */
#include "Core/TimeUtils.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Base/Random.h"
#include "Core/DurationTimer.h"
#include "platform/system/Clock.h"

namespace {

// Zones as POSIX rules, so the tests need no time-zone database.
constexpr const char* kUtc = "UTC0";
// POSIX offsets count westwards, so "CET-1" is one hour ahead of UTC. Summer time runs from the
// last Sunday in March to the last Sunday in October, ending at 03:00 local time.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC; summer time runs from the second Sunday in March to the first Sunday in
// November.
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";

// In 2024 the US rule changes on 10 March, so this instant is winter time in both zones above:
// 11:15 in Central Europe and 05:15 in New York.
constexpr int64_t k2024_03_05_10_15_00 = 1709633700000;  // a Tuesday, winter time in Europe
constexpr int64_t k2024_07_01_10_00_00 = 1719828000000;  // summer time in Europe

// Puts back TZ and every hook that a test replaces.
class TimeUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before useZone below overwrites it; saved any later, the test's own zone would be
        // put back instead of the host's.
        mTimeZone = platform::timeZoneVariable();
        mNow = TimeUtils::overrideable::g_getNowFunc;
        mSteady = TimeUtils::overrideable::g_getSteadyClockNowFunc;
        mStrftime = TimeUtils::overrideable::g_strftimeFunc;
        mAwake = TimeUtils::overrideable::g_getOSActiveRunningTimeFunc;
        mRand = corlith::overrideable::g_randFunc;
        // Tests that name no zone rely on this, for example those that expect local dates equal to
        // UTC dates.
        useZone(kUtc);
    }

    void TearDown() override {
        TimeUtils::overrideable::g_getNowFunc = mNow;
        TimeUtils::overrideable::g_getSteadyClockNowFunc = mSteady;
        TimeUtils::overrideable::g_strftimeFunc = mStrftime;
        TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = mAwake;
        corlith::overrideable::g_randFunc = mRand;
        // The variable goes back before the reload, so that the reload picks up the host's zone
        // and not the last one a test chose.
        platform::setTimeZoneVariable(mTimeZone);
        platform::reloadTimeZone();
    }

    // Sets the variable first and reloads second. The zone belongs to the whole process, so a
    // later call replaces the earlier one and tests can switch zones midway.
    static void useZone(const char* zone) {
        platform::setTimeZoneVariable(std::string(zone));
        platform::reloadTimeZone();
    }

    static void fixNow(int64_t ms) {
        // Captures the value by copy, because the hook is called long after this function has
        // returned.
        TimeUtils::overrideable::g_getNowFunc = [ms] { return ms; };
    }

private:
    // Without a value TZ was not set at all, which is not the same as set to an empty text;
    // tear-down passes that difference on.
    std::optional<std::string> mTimeZone;
    std::function<int64_t()> mNow;
    std::function<TimeUtils::SteadyTimePoint()> mSteady;
    TimeUtils::StrftimeFunc mStrftime;
    std::function<int64_t()> mAwake;
    std::function<int(int, int, bool)> mRand;
};

TEST_F(TimeUtilsTest, ZuluTexts) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    // The order of the rows matters. 10:15:00 is formatted, then the year 9999, then 10:15:01,
    // then 10:15:00 again, so text kept from an earlier second would show up as a wrong result.
    // Before 1970 only whole seconds have a text: -1000 gives 23:59:59.000, while -1 and -1001
    // give nothing.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1007, "1970-01-01T00:00:01.007Z"},
        {-1, ""},  // before 1970 and not on a whole second
        {-1001, ""},
        {-1000, "1969-12-31T23:59:59.000Z"},
        {k2024_03_05_10_15_00 + 7, "2024-03-05T10:15:00.007Z"},
        {k2024_03_05_10_15_00 + 999, "2024-03-05T10:15:00.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, ""},                                      // a fifth digit of the year does not fit
        {k2024_03_05_10_15_00 + 1000, "2024-03-05T10:15:01.000Z"},  // the next second, after others
        {k2024_03_05_10_15_00 + 1, "2024-03-05T10:15:00.001Z"},
    };
    useZone(kCentralEurope);  // the zone must not matter
    for (const auto& c : cases) {
        EXPECT_EQ(TimeUtils::fromUnixEpochToZulu(c.ms), c.text) << c.ms;
        EXPECT_EQ(TimeUtils::fromUnixEpochToZuluInWithISO8601(c.ms), c.text) << c.ms;
    }
    // A formatter of the host's own, a plain function too, is asked even for a second just
    // formatted.
    TimeUtils::overrideable::g_strftimeFunc = +[](char* buffer, unsigned size, const char*, const tm*) -> std::size_t {
        // The "$m" in the formatter's output is a mark that the caller replaces with three digits
        // of milliseconds, so 2 ms turns "host.$mZ" into "host.002Z".
        return static_cast<std::size_t>(std::snprintf(buffer, size, "host.$mZ"));
    };
    // This falls in the same second as the last row of the table, so a reused text would read
    // 2024-03-05T10:15:00.002Z here.
    EXPECT_EQ(TimeUtils::fromUnixEpochToZuluInWithISO8601(k2024_03_05_10_15_00 + 2), "host.002Z");
}

TEST_F(TimeUtilsTest, LocalTextsFollowTheZone) {
    struct Case {
        const char* zone;
        int64_t ms;
        const char* iso;
        const char* minutes;
        const char* date;
    };
    // The same instant moves with the zone, and so can the date: 0 is 19:00 on 31 December 1969 in
    // New York. The July row shows +0200 where the March row shows +0100, so the offset comes from
    // the instant and not from the zone alone.
    const Case cases[] = {
        {kUtc, k2024_03_05_10_15_00 + 7, "2024-03-05T10:15:00.007+0000", "2024-03-05 10:15", "2024-03-05"},
        {kCentralEurope, k2024_03_05_10_15_00 + 7, "2024-03-05T11:15:00.007+0100", "2024-03-05 11:15", "2024-03-05"},
        {kCentralEurope, k2024_07_01_10_00_00, "2024-07-01T12:00:00.000+0200", "2024-07-01 12:00", "2024-07-01"},
        {kUsEastern, k2024_03_05_10_15_00, "2024-03-05T05:15:00.000-0500", "2024-03-05 05:15", "2024-03-05"},
        {kUsEastern, 0, "1969-12-31T19:00:00.000-0500", "1969-12-31 19:00", "1969-12-31"},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(TimeUtils::fromUnixEpochToLocalTime(c.ms), c.iso) << c.zone;
        EXPECT_EQ(TimeUtils::localTimeInYMDHourMinutes(c.ms), c.minutes) << c.zone;
        EXPECT_EQ(TimeUtils::getDateIso(c.ms), c.date) << c.zone;
    }
    // Not a whole second before 1970, so it is refused, as in the Zulu texts.
    EXPECT_EQ(TimeUtils::fromUnixEpochToLocalTime(-5), "");
}

TEST_F(TimeUtilsTest, FixedFormatTexts) {
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC1123(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The 999 ms are cut off, not rounded up to 10:15:01.
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC1123(k2024_03_05_10_15_00 + 999), "Tue, 05 Mar 2024 10:15:00 GMT");
    // A whole second before 1970, which the Zulu texts accept, has no RFC 1123 text.
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC1123(-1000), "");
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC5545(0), "19700101T000000Z");
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC5545(k2024_03_05_10_15_00), "20240305T101500Z");
    EXPECT_EQ(TimeUtils::fromUnixEpochToRFC5545(-1), "");

    useZone(kCentralEurope);
    // Formats in the local zone: 10:15 UTC is printed as 11:15.
    EXPECT_EQ(TimeUtils::strftime("%H:%M on %d.%m.%Y", k2024_03_05_10_15_00), "11:15 on 05.03.2024");
    EXPECT_EQ(TimeUtils::strftime("%k", k2024_03_05_10_15_00), "");  // refused by the default formatter
    EXPECT_EQ(TimeUtils::strftime("", k2024_03_05_10_15_00), "");
}

TEST_F(TimeUtilsTest, DefaultStrftimeRefusesUnknownConversions) {
    // Midnight on Thursday, 1 January 1970; all the expected texts below come from this one time.
    const tm time = TimeUtils::getTimeStructUTC(0);
    char buffer[64];
    struct Case {
        const char* format;
        const char* text;  // empty: refused
    };
    // "%e" pads the day with a blank, hence the two blanks in "Jan  1". "%u" counts Thursday as 4,
    // and "%V" and "%G" give the ISO week and its year. One refused conversion refuses the whole
    // format, so no partial text comes back.
    const Case cases[] = {
        {"%Y-%m-%d", "1970-01-01"},
        {"100%%", "100%"},
        {"%a %b %e %j %u %V %G", "Thu Jan  1 001 4 01 1970"},
        {"%Ey", ""},  // locale modifier
        {"%s", ""},   // GNU extension
        {"%k", ""},
        {"%%q", ""},  // "%q" is searched for anywhere, even after "%%"
    };
    for (const auto& c : cases) {
        std::memset(buffer, 0, sizeof buffer);
        const auto written = TimeUtils::defaultStrftimeFunc(buffer, sizeof buffer, c.format, &time);
        // Takes just the bytes that the call says it wrote. A refused format returns 0 and so
        // compares equal to the empty text, whatever the buffer holds.
        EXPECT_EQ(std::string(buffer, written), c.text) << c.format;
    }
    // A missing buffer, format or time is answered with 0 written, like a refused format, and must
    // not crash.
    EXPECT_EQ(TimeUtils::defaultStrftimeFunc(nullptr, 8, "%Y", &time), 0u);
    EXPECT_EQ(TimeUtils::defaultStrftimeFunc(buffer, sizeof buffer, nullptr, &time), 0u);
    EXPECT_EQ(TimeUtils::defaultStrftimeFunc(buffer, sizeof buffer, "%Y", nullptr), 0u);
}

TEST_F(TimeUtilsTest, ParseIso8601) {
    struct Case {
        const char* text;
        int64_t ms;
    };
    // The offset in the text is subtracted: 11:15 at +01:00 and 05:15 at -05:00 are both 10:15
    // UTC. Fraction digits count by their place, so ".5" is 500 ms and ".12" is 120 ms, and digits
    // after the third are dropped. Failure is -1, yet a negative result can be valid: one second
    // before 1970 is -1000. Callers must therefore compare with -1 and not test for a negative
    // number.
    const Case cases[] = {
        {"2024-03-05T10:15:00.123Z", k2024_03_05_10_15_00 + 123},
        {"2024-03-05T11:15:00.123+01:00", k2024_03_05_10_15_00 + 123},
        {"2024-03-05T11:15:00+0100", k2024_03_05_10_15_00},
        {"2024-03-05T05:15:00-05:00", k2024_03_05_10_15_00},
        {"2024-03-05T10:45:00.000+00:30", k2024_03_05_10_15_00},
        {"2024-03-05T10:15:00Z", k2024_03_05_10_15_00},
        {"2024-03-05T10:15:00.5Z", k2024_03_05_10_15_00 + 500},  // a fraction, not a count of ms
        {"2024-03-05T10:15:00.12Z", k2024_03_05_10_15_00 + 120},
        {"2024-03-05T10:15:00.123456Z", k2024_03_05_10_15_00 + 123},
        {"1970-01-01T00:00:00.000Z", 0},
        {"1969-12-31T23:59:59.000Z", -1000},
        {"2024-02-29T00:00:00Z", 1709164800000},  // leap year
        {"2000-02-29T00:00:00Z", 951782400000},   // divisible by 400
        {"2024-02-30T00:00:00Z", -1},
        {"2023-02-29T00:00:00Z", -1},
        {"1900-02-29T00:00:00Z", -1},  // divisible by 100, not by 400
        {"2024-13-01T00:00:00Z", -1},
        {"2024-00-01T00:00:00Z", -1},
        {"2024-03-05T10:15:00", -1},       // no zone and no fraction: too short
        {"2024-03-05T10:15:00.123", -1},   // no zone
        {"2024-03-05 10:15:00Z", -1},      // no "T"
        {"24-03-05T10:15:00.000Z", -1},    // "T" in the wrong place
        {"1709633700123", 1709633700123},  // plain milliseconds
        {"-1709633700123", -1},
        {"", -1},
        {"nonsense", -1},
    };
    useZone(kCentralEurope);  // the local zone must not matter
    for (const auto& c : cases) {
        // Passes a std::string, which selects the parsing overload; another overload takes seven
        // numbers.
        EXPECT_EQ(TimeUtils::toUnixEpoch(std::string(c.text)), c.ms) << c.text;
    }
}

TEST_F(TimeUtilsTest, ParseCompactAndHttpDates) {
    EXPECT_EQ(TimeUtils::toUnixEpochFromRFC5545("20240305T101500Z"), k2024_03_05_10_15_00);
    // Honouring the zone would have given 09:15 UTC, an hour less than expected here.
    EXPECT_EQ(TimeUtils::toUnixEpochFromRFC5545("20240305T101500+0100"), k2024_03_05_10_15_00);  // zone ignored
    // 2023 is no leap year, so the date itself is checked and not just the shape of the text.
    EXPECT_EQ(TimeUtils::toUnixEpochFromRFC5545("20230229T000000"), -1);
    // The "T" between date and time is required, even when all the digits are there.
    EXPECT_EQ(TimeUtils::toUnixEpochFromRFC5545("20240305101500"), -1);
    EXPECT_EQ(TimeUtils::toUnixEpochFromRFC5545("T"), -1);

    // The result is decimal text and not a number, so failure is the text "-1" as well.
    EXPECT_EQ(TimeUtils::fromHttpDateToEpochMilli("Thu, 01 Jan 1970 00:00:00 GMT"), "0");
    EXPECT_EQ(TimeUtils::fromHttpDateToEpochMilli("Tue, 05 Mar 2024 10:15:00 GMT"), "1709633700000");
    EXPECT_EQ(TimeUtils::fromHttpDateToEpochMilli("yesterday"), "-1");
    EXPECT_EQ(TimeUtils::fromHttpDateToEpochMilli(""), "-1");

    EXPECT_EQ(TimeUtils::toUnixEpoch(1970, 1, 1, 0, 0, 0, 0), 0);
    // 1 March 1600 lies 135080 days before 1970, and 135080 * 86400000 gives the number expected
    // here.
    EXPECT_EQ(TimeUtils::toUnixEpoch(1600, 3, 1, 0, 0, 0, 0), -11670912000000);  // a negative era
    EXPECT_EQ(TimeUtils::toUnixEpoch(2024, 3, 5, 10, 15, 0, 7), k2024_03_05_10_15_00 + 7);
    // Hour 34 is 24 + 10, so the result is simply 10:15 on the next day.
    EXPECT_EQ(TimeUtils::toUnixEpoch(2024, 3, 5, 34, 15, 0, 0), k2024_03_05_10_15_00 + 86400000);  // no range check

    // A text of hours and minutes alone sets just those fields; the year stays 0, so the struct is
    // not a usable date.
    const tm time = TimeUtils::getTimeStruct(std::string("09:45"));
    EXPECT_EQ(time.tm_hour, 9);
    EXPECT_EQ(time.tm_min, 45);
    EXPECT_EQ(time.tm_year, 0);
}

TEST_F(TimeUtilsTest, ZoneOffsets) {
    useZone(kCentralEurope);
    // In seconds, whereas the difference between two dates below is in milliseconds: 7200 - 3600 =
    // 3600 s, given as 3600000.
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(k2024_03_05_10_15_00), 3600);
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(k2024_07_01_10_00_00), 7200);
    EXPECT_EQ(TimeUtils::getTimeZoneOffsetBetweenDates(k2024_03_05_10_15_00, k2024_07_01_10_00_00), 3600000);
    // The overload without an argument asks for the offset at the present, so the clock is set to
    // July to get summer time.
    fixNow(k2024_07_01_10_00_00);
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(), "+0200");
    EXPECT_EQ(TimeUtils::getTimeZone(), "UTC +0200(hhmm)");

    useZone(kUsEastern);
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(k2024_03_05_10_15_00), -18000);
    // The clock still stands in July, so New York is at -0400, although the March instant above
    // gave -18000 s, which is -0500.
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(), "-0400");

    // A formatter that writes nothing leaves no offset text to return, and the caller gets the
    // word "ERROR" instead of an empty text.
    TimeUtils::overrideable::g_strftimeFunc = [](char*, unsigned, const char*, const tm*) -> std::size_t { return 0; };
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(), "ERROR");
}

TEST_F(TimeUtilsTest, TemporaryZonesAreRestored) {
    useZone(kCentralEurope);
    // Local (+1 h) is 6 h ahead of New York (-5 h) in March.
    EXPECT_EQ(TimeUtils::getOffsetFromLocalToTargetTimezone(k2024_03_05_10_15_00, kUsEastern), 6 * 3600000);
    // The target is the local zone spelled in lower case, so the two offsets cancel out: +1 h less
    // +1 h is 0.
    EXPECT_EQ(TimeUtils::getOffsetFromLocalToTargetTimezone(k2024_03_05_10_15_00, "cet-1cest,m3.5.0,m10.5.0/3"), 0);
    EXPECT_EQ(platform::timeZoneVariable(), std::optional<std::string>(kCentralEurope));
    // The variable alone proves too little: without a reload after it was put back, offsets would
    // still come from the other zone.
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(k2024_03_05_10_15_00), 3600);  // the zone is really back

    fixNow(k2024_03_05_10_15_00);
    // "JST-9" is nine hours ahead of UTC, by the same reversed sign as in the zone rules at the
    // top.
    EXPECT_EQ(TimeUtils::getTimezoneCode("JST-9"), "+0900");
    EXPECT_EQ(TimeUtils::getTimezoneCode(kUsEastern), "-0500");
    EXPECT_EQ(platform::timeZoneVariable(), std::optional<std::string>(kCentralEurope));
    EXPECT_EQ(TimeUtils::getTimeZoneOffset(), "+0100");

    // An absent TZ stays absent.
    platform::setTimeZoneVariable(std::nullopt);
    platform::reloadTimeZone();
    // The results do not matter here; the calls are made for what they leave behind in TZ.
    TimeUtils::getTimezoneCode("JST-9");
    TimeUtils::getOffsetFromLocalToTargetTimezone(k2024_03_05_10_15_00, "JST-9");
    EXPECT_EQ(platform::timeZoneVariable(), std::nullopt);
}

TEST_F(TimeUtilsTest, LocalCalendar) {
    useZone(kCentralEurope);
    // This is 23:00 UTC on 4 March, 11 hours and 15 minutes before the instant used below.
    const int64_t startOfDay = 1709593200000;  // 2024-03-05T00:00:00+0100
    EXPECT_EQ(TimeUtils::getStartTimeOfDay(k2024_03_05_10_15_00 + 123), startOfDay);
    EXPECT_EQ(TimeUtils::getDateFromTime(k2024_03_05_10_15_00), startOfDay);
    // The end of a day is its last whole second, 23:59:59.000, and not its last millisecond.
    EXPECT_EQ(TimeUtils::getEndTimeOfDay(k2024_03_05_10_15_00), startOfDay + 86399000);
    // Hour 24, minute 60 and second -1 are out of range and give 0 instead of rolling over into
    // the next unit.
    EXPECT_EQ(TimeUtils::setTimeForDate(k2024_03_05_10_15_00, 24, 0, 0), 0);
    EXPECT_EQ(TimeUtils::setTimeForDate(k2024_03_05_10_15_00, 0, 60, 0), 0);
    EXPECT_EQ(TimeUtils::setTimeForDate(k2024_03_05_10_15_00, 0, 0, -1), 0);
    // The whole first minute counts as the beginning of the day: 59 s after midnight does, 60 s
    // does not.
    EXPECT_TRUE(TimeUtils::isLocalDayBeginTime(startOfDay + 59000));
    EXPECT_FALSE(TimeUtils::isLocalDayBeginTime(startOfDay + 60000));
    EXPECT_TRUE(TimeUtils::areSameDay(startOfDay, startOfDay + 86399000));
    EXPECT_FALSE(TimeUtils::areSameDay(startOfDay - 1000, startOfDay));

    // Across the change to summer time (2024-03-31) a day is 23 hours long.
    const int64_t march30Noon = 1711796400000;  // 2024-03-30T12:00:00+0100
    // The arguments after the time are days, hours, minutes and seconds. They move the local
    // calendar fields, so noon stays noon even though the two days last 47 hours.
    const int64_t april1Noon = TimeUtils::getTimeWithOffset(march30Noon, 2, 0, 0, 0);
    EXPECT_EQ(april1Noon, march30Noon + 47 * 3600000LL);
    // Counts calendar days. Dividing the 47 hours by 24 would give 1.
    EXPECT_EQ(TimeUtils::getDaysBetweenTimes(march30Noon, april1Noon), 2);
    EXPECT_EQ(TimeUtils::getDaysBetweenTimes(april1Noon, march30Noon), -2);
    EXPECT_EQ(TimeUtils::getDaysBetweenTimes(march30Noon, march30Noon + 3600000), 0);
    // Hours move the wall clock too: 12:00 plus 25 hours reads 13:00 on 31 March, which is summer
    // time and so only 24 real hours later.
    EXPECT_EQ(TimeUtils::getTimeWithOffset(march30Noon, 0, 25, 0, 0), march30Noon + 24 * 3600000LL);
    // The extra argument in front is months: 30 March becomes 30 April, still at noon local time.
    EXPECT_EQ(TimeUtils::getTimeWithOffsetEx(march30Noon, 1, 0, 0, 0, 0), 1714471200000);  // 2024-04-30T12:00+0200
    // The milliseconds are dropped before the offset counts: 10:15:00.999 plus one second is
    // 10:15:01.000, not 10:15:01.999.
    EXPECT_EQ(TimeUtils::getTimeWithOffset(k2024_03_05_10_15_00 + 999, 0, 0, 0, 1), k2024_03_05_10_15_00 + 1000);

    // The UTC date of 23:30 UTC on 5 March, read as a local midnight.
    EXPECT_EQ(TimeUtils::getUTCDateFromTime(startOfDay + 86400000 - 1800000 + 3600000), startOfDay);
    // Days count from Sunday as 0.
    EXPECT_EQ(TimeUtils::getWeekDay(0), 4);  // Thursday
    EXPECT_EQ(TimeUtils::getWeekDayUTC(k2024_03_05_10_15_00), 2);
    useZone(kUsEastern);
    EXPECT_EQ(TimeUtils::getWeekDay(0), 3);  // still Wednesday in New York
    EXPECT_EQ(TimeUtils::getWeekDayUTC(0), 4);
    // Midnight UTC less five hours is 19:00 on the day before, in keeping with the Wednesday
    // above.
    EXPECT_EQ(TimeUtils::getTimeStruct(int64_t{0}).tm_hour, 19);
    EXPECT_EQ(TimeUtils::getTimeStructUTC(int64_t{0}).tm_hour, 0);
}

TEST_F(TimeUtilsTest, NextHour) {
    const int64_t tenOClock = 1709632800000;  // 2024-03-05T10:00:00Z
    struct Case {
        int64_t now;
        int64_t next;
    };
    // The time is rounded to the nearest hour and one hour is added: 10:29:59 gives 11:00, but
    // 10:30 already gives 12:00. On the full hour the answer is the hour after it, not the present
    // one.
    const Case cases[] = {
        {tenOClock + 29 * 60000 + 59000, tenOClock + 3600000},
        {tenOClock + 30 * 60000, tenOClock + 2 * 3600000},
        {tenOClock, tenOClock + 3600000},
    };
    for (const auto& c : cases) {
        fixNow(c.now);
        EXPECT_EQ(TimeUtils::getNextHourUTCTime(), c.next) << c.now;
    }
}

TEST_F(TimeUtilsTest, PeakTime) {
    const int64_t hour = 1709632800000;  // 2024-03-05T10:00:00Z
    // Peaks are given as minutes past every hour; 0 stands for the full hour.
    const std::vector<std::chrono::minutes> onTheHour{std::chrono::minutes(0)};
    const std::vector<std::chrono::minutes> halfPast{std::chrono::minutes(30)};
    struct Case {
        const char* name;
        int64_t ms;
        int64_t window;
        const std::vector<std::chrono::minutes>* minutes;
        bool peak;
    };
    const std::vector<std::chrono::minutes> none;
    // The window is in seconds, reaches to both sides of a peak minute and includes its edge:
    // 120000 ms away is inside, 120001 ms is not. It also crosses the hour, so 10:58:30 is 90 s
    // from the peak at 11:00. A window of 900 s is refused even exactly on the peak, while 899 s
    // still covers 14 minutes, which is 840 s.
    const Case cases[] = {
        {"end of the previous hour", hour + 58 * 60000 + 30000, 120, &onTheHour, true},
        {"just after the hour", hour + 60000, 120, &onTheHour, true},
        {"window edge", hour + 120000, 120, &onTheHour, true},
        {"past the window", hour + 120001, 120, &onTheHour, false},
        {"middle of the hour", hour + 30 * 60000, 120, &onTheHour, false},
        {"half past", hour + 31 * 60000, 120, &halfPast, true},
        {"window too wide", hour, 900, &onTheHour, false},
        {"widest window", hour + 14 * 60000, 899, &onTheHour, true},
        {"no window", hour, 0, &onTheHour, false},
        {"no minutes", hour, 120, &none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeUtils::isPeakTime(c.ms, std::chrono::seconds(c.window), *c.minutes), c.peak) << c.name;
    }
}

TEST_F(TimeUtilsTest, ArithmeticAndUnits) {
    // 90061 s is one day, one hour, one minute and one second. Each field holds the whole span in
    // its own unit and not a remainder, so hours is 25 and not 1.
    const auto delta = TimeUtils::getDeltaBetweenTimes(90061000, 0);
    EXPECT_EQ(delta.days, 1);
    EXPECT_EQ(delta.hours, 25);
    EXPECT_EQ(delta.minutes, 1501);
    EXPECT_EQ(delta.seconds, 90061);
    const auto negative = TimeUtils::getDeltaBetweenTimes(0, 90061000);
    // Division cuts towards zero: -90061 s is a little more than a day back and gives -1, not -2.
    EXPECT_EQ(negative.days, -1);
    EXPECT_EQ(negative.seconds, -90061);

    EXPECT_EQ(TimeUtils::getDeltaSecondsBetweenTimes(1999, 0), 1);
    EXPECT_EQ(TimeUtils::getDeltaSecondsBetweenTimes(0, 1999), -1);
    EXPECT_EQ(TimeUtils::getMillisecondsInSeconds(-1500), -1);
    EXPECT_TRUE(TimeUtils::isFirstBeforeSecond(1, 2));
    // Equal times are not before each other.
    EXPECT_FALSE(TimeUtils::isFirstBeforeSecond(2, 2));

    EXPECT_EQ(TimeUtils::getDaysInMilliseconds(2), 172800000);
    // Zero and negative counts give 0, so these helpers never return a negative duration.
    EXPECT_EQ(TimeUtils::getDaysInMilliseconds(-2), 0);
    EXPECT_EQ(TimeUtils::getDaysInMintues(1), 1440);
    EXPECT_EQ(TimeUtils::getDaysInMintues(0), 0);
    EXPECT_EQ(TimeUtils::getHoursInMilliseconds(3), 10800000);
    EXPECT_EQ(TimeUtils::getHoursInMilliseconds(-1), 0);
    EXPECT_EQ(TimeUtils::getMinutesInMilliseconds(2), 120000);
    EXPECT_EQ(TimeUtils::getMinutesInMilliseconds(0), 0);

    // Ticks are 100 ns long and count from 1601; this many of them make up the time until 1970.
    EXPECT_EQ(TimeUtils::fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(116444736000000000ULL), 0);
    // One tick before 1970 gives 0. The ticks are unsigned, so a bare subtraction would wrap round
    // to a huge number.
    EXPECT_EQ(TimeUtils::fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(116444735999999999ULL), 0);
    EXPECT_EQ(TimeUtils::fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(116444736000000000ULL + 10000 * 1007), 1007);
    EXPECT_EQ(TimeUtils::fromTicksSinceWindowsEpochToMsecSinceUnixEpoch(0), 0);

    // Turns seconds into minutes and rounds up: 61 s needs 2 minutes, while exactly 60 s needs 1.
    EXPECT_EQ(TimeUtils::roundUpToNextMinute(61), 2);
    EXPECT_EQ(TimeUtils::roundUpToNextMinute(60), 1);
    EXPECT_EQ(TimeUtils::roundUpToNextMinute(0), 0);
    EXPECT_EQ(TimeUtils::roundUpToNextMinute(1), 1);
}

TEST_F(TimeUtilsTest, ClockHooks) {
    fixNow(k2024_03_05_10_15_00 + 7);
    EXPECT_EQ(TimeUtils::getNowUTC(), k2024_03_05_10_15_00 + 7);
    EXPECT_EQ(TimeUtils::getCurrentTime(), "2024-03-05T10:15:00.007Z");
    EXPECT_EQ(TimeUtils::getCurrentDateIso(), "2024-03-05");
    EXPECT_EQ(TimeUtils::getCurrentYear(), "2024");
    useZone(kCentralEurope);
    EXPECT_EQ(TimeUtils::getCurrentLocalTime(), "2024-03-05T11:15:00.007+0100");

    // A throwing hook reads as 0; an empty one falls back to the system clock.
    TimeUtils::overrideable::g_getNowFunc = []() -> int64_t { throw std::runtime_error("clock gone"); };
    EXPECT_EQ(TimeUtils::getNowUTC(), 0);
    TimeUtils::overrideable::g_getNowFunc = nullptr;
    // With no hook the host's real clock answers, and that is later than this instant in 2024.
    EXPECT_GT(TimeUtils::getNowUTC(), k2024_03_05_10_15_00);
    EXPECT_LE(TimeUtils::getNowUTC(), TimeUtils::getTimestamp());

    // Throws an int, so catching std::exception alone would not be enough to get the 0 below.
    TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = []() -> int64_t { throw 1; };
    EXPECT_EQ(TimeUtils::getOSActiveRunningTime(), 0);
    TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = nullptr;
    EXPECT_GT(TimeUtils::getOSActiveRunningTime(), 0);

    TimeUtils::overrideable::g_getSteadyClockNowFunc = [] {
        // Just under 6 ms; the conversion cuts and does not round, hence 5.
        return TimeUtils::SteadyTimePoint(std::chrono::nanoseconds(5999999));
    };
    EXPECT_EQ(TimeUtils::getSteadyClockNowInMilliSeconds(), 5);
    TimeUtils::overrideable::g_getSteadyClockNowFunc = nullptr;
    // Unlike the two clocks above, the steady clock has no fallback: calling the empty
    // std::function throws.
    EXPECT_THROW(TimeUtils::getSteadyClockNow(), std::bad_function_call);

    // Without a formatter the millisecond texts are empty, the others throw.
    TimeUtils::overrideable::g_strftimeFunc = nullptr;
    EXPECT_EQ(TimeUtils::fromUnixEpochToZulu(0), "");
    EXPECT_EQ(TimeUtils::fromUnixEpochToLocalTime(0), "");
    EXPECT_THROW(TimeUtils::fromUnixEpochToZuluInWithISO8601(0), std::bad_function_call);
    EXPECT_THROW(TimeUtils::fromUnixEpochToRFC1123(0), std::bad_function_call);
}

TEST_F(TimeUtilsTest, DefaultClocksAdvance) {
    const auto steady = TimeUtils::getSteadyClockNow();
    const int64_t awake = TimeUtils::getOSActiveRunningTime();
    const int64_t wall = TimeUtils::getNowUTC();
    // Not strictly greater, since two readings in a row may be equal.
    EXPECT_GE(TimeUtils::getSteadyClockNow(), steady);
    EXPECT_GE(TimeUtils::getOSActiveRunningTime(), awake);
    EXPECT_GE(TimeUtils::getNowUTC(), wall);
    EXPECT_GT(wall, 1700000000000);  // sanity: milliseconds, not seconds
}

TEST_F(TimeUtilsTest, ExpirationTimeSpread) {
    fixNow(1000000);
    int calls = 0;
    int low = 0;
    int high = 0;
    bool randomSign = false;
    // Records the range it is asked for and returns its lowest value, so the result is the
    // earliest expiry possible. It refers to the locals above, which outlive its use because the
    // hook is replaced before the test ends.
    corlith::overrideable::g_randFunc = [&](int l, int h, bool sign) {
        ++calls;
        low = l;
        high = h;
        randomSign = sign;
        return -h;
    };
    // A duration of 1 is too short to spread, so the random function is not asked at all.
    EXPECT_EQ(TimeUtils::generateExpirationTime(1), 1000000);
    EXPECT_EQ(calls, 0);
    // The spread is a quarter of the duration: 4000 / 4 = 1000 either way, so the earliest expiry
    // is 1003000.
    EXPECT_EQ(TimeUtils::generateExpirationTime(4000), 1000000 + 4000 - 1000);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 1000);
    EXPECT_TRUE(randomSign);
    EXPECT_EQ(TimeUtils::generateExpirationTime(4), 1000000 + 4 - 2);  // spread at least 2
    EXPECT_EQ(high, 2);

    corlith::overrideable::g_randFunc = &corlith::defaultRand;
    for (int i = 0; i < 200; ++i) {
        const int64_t at = TimeUtils::generateExpirationTime(400);
        // For 400 the spread is 1 to 100 with a random sign around 1000400. The middle itself
        // cannot occur, because the smallest shift is 1.
        EXPECT_TRUE((at >= 1000300 && at <= 1000399) || (at >= 1000401 && at <= 1000500)) << at;
    }
}

}  // namespace
