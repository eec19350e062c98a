/*
 * Checks a recorder that turns timestamped marks into durations per phase. Marks go in through
 * setTime, a phase is measured once its start and then its end have been seen, and getTimeForPhase
 * gives 0 until then. One phase, WaitExtractJson, is not marked directly but derived from two
 * others. The later tests follow the durations into telemetry records and event nodes, and the
 * last one marks and reads from several threads at once.
 */
#include "Core/NetworkPerformanceTimers.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "Services/TelemetryService/TelemetryEventNode.h"
#include "tests/support/RecordingTelemetryService.h"

using network::NetworkPerformanceTimers;
using network::Phase;
using network::PhasePoint;

namespace {

// Casts let the tests walk points and phases by number and also pass numbers outside the enums.
PhasePoint point(int value) { return static_cast<PhasePoint>(value); }
Phase phase(int value) { return static_cast<Phase>(value); }

TEST(NetworkPerformanceTimersTest, StartThenEndGivesTheDuration) {
    NetworkPerformanceTimers timers;
    timers.setTime(1000, PhasePoint::DnsLookupStart);
    // A phase that is still running reads as 0, not as the time elapsed so far.
    EXPECT_EQ(timers.getTimeForPhase(Phase::DnsLookup), 0);
    timers.setTime(1045, PhasePoint::DnsLookupEnd);
    EXPECT_EQ(timers.getTimeForPhase(Phase::DnsLookup), 45);

    // Every pair maps onto its own phase.
    for (int p = 3; p <= 21; p += 2) {
        // Points 11 and 15 would be the starts of phases 6 and 8, which cannot be started;
        // PhasesWithoutStartPointNeverRun covers them.
        if (p == 11 || p == 15) continue;
        timers.setTime(100 * p, point(p));
        timers.setTime(100 * p + p, point(p + 1));
        // A start has an odd number p, its end is p + 1 and the phase is (p + 1) / 2. For p = 5,
        // the marks 500 and 505 give phase 3 a duration of 5.
        EXPECT_EQ(timers.getTimeForPhase(phase((p + 1) / 2)), p) << "point " << p;
    }
}

TEST(NetworkPerformanceTimersTest, EndBeforeStartIsIgnored) {
    NetworkPerformanceTimers timers;
    timers.setTime(2000, PhasePoint::DnsLookupEnd);
    EXPECT_EQ(timers.getTimeForPhase(Phase::DnsLookup), 0);
    // The phase can still be measured afterwards.
    timers.setTime(2100, PhasePoint::DnsLookupStart);
    timers.setTime(2150, PhasePoint::DnsLookupEnd);
    // Measured from the start at 2100. The early end at 2000 has left nothing behind that could
    // close or skew the phase.
    EXPECT_EQ(timers.getTimeForPhase(Phase::DnsLookup), 50);
}

TEST(NetworkPerformanceTimersTest, FirstStartAndFirstEndCount) {
    NetworkPerformanceTimers timers;
    timers.setTime(100, PhasePoint::ConnectStart);
    timers.setTime(150, PhasePoint::ConnectStart);
    timers.setTime(300, PhasePoint::ConnectEnd);
    timers.setTime(900, PhasePoint::ConnectEnd);
    // 300 - 100 = 200: the repeated start at 150 does not move the beginning, and the repeated end
    // at 900 does not stretch the phase.
    EXPECT_EQ(timers.getTimeForPhase(Phase::Connect), 200);
    // A done phase does not restart.
    timers.setTime(1000, PhasePoint::ConnectStart);
    timers.setTime(1001, PhasePoint::ConnectEnd);
    EXPECT_EQ(timers.getTimeForPhase(Phase::Connect), 200);
}

TEST(NetworkPerformanceTimersTest, PhasesWithoutStartPointNeverRun) {
    NetworkPerformanceTimers timers;
    // Sends both points of each pair in order, so the 0 below comes from the missing start and not
    // from a wrong sequence.
    for (int p : {11, 12, 15, 16}) timers.setTime(500 + p, point(p));
    EXPECT_EQ(timers.getTimeForPhase(phase(6)), 0);
    EXPECT_EQ(timers.getTimeForPhase(phase(8)), 0);
}

TEST(NetworkPerformanceTimersTest, UnknownPointsAndPhasesChangeNothing) {
    NetworkPerformanceTimers timers;
    timers.setTime(100, PhasePoint::DnsLookupStart);
    for (int p : {0, 23, -1, 1000}) timers.setTime(150, point(p));
    timers.setTime(200, PhasePoint::DnsLookupEnd);
    // 200 - 100: the unknown marks at 150 neither ended the running phase nor restarted it.
    EXPECT_EQ(timers.getTimeForPhase(Phase::DnsLookup), 100);
    EXPECT_EQ(timers.getTimeForPhase(phase(0)), 0);
    EXPECT_EQ(timers.getTimeForPhase(phase(13)), 0);
}

TEST(NetworkPerformanceTimersTest, WaitExtractJsonIsExtractJsonLessItsWork) {
    struct Case {
        const char* name;
        int64_t extract;
        int64_t work;  // -1: the work phase never finished
        // Extract less work, but never below 0, and 0 as well when the work was not measured. So
        // 120 and 30 give 90, while 50 and 80 give 0 rather than -30.
        int64_t expected;
    };
    const Case cases[] = {
        {"waited", 120, 30, 90},
        {"work not done", 120, -1, 0},
        {"no wait", 50, 50, 0},
        {"work longer than extract", 50, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkPerformanceTimers timers;
        timers.setTime(1000, PhasePoint::ExtractJsonStart);
        if (c.work >= 0) {
            timers.setTime(1000, PhasePoint::ExtractJsonWorkStart);
            timers.setTime(1000 + c.work, PhasePoint::ExtractJsonWorkEnd);
        }
        // The end of the extraction is marked after the work marks, because the wait can only be
        // derived once both durations are known.
        timers.setTime(1000 + c.extract, PhasePoint::ExtractJsonEnd);
        EXPECT_EQ(timers.getTimeForPhase(Phase::ExtractJson), c.extract);
        EXPECT_EQ(timers.getTimeForPhase(Phase::WaitExtractJson), c.expected);
        EXPECT_EQ(timers.getWaitExtractJsonTotalTime(), c.expected);
    }
}

TEST(NetworkPerformanceTimersTest, WaitExtractJsonIsRecomputedAtEveryExtractJsonEnd) {
    NetworkPerformanceTimers timers;
    timers.setTime(1000, PhasePoint::ExtractJsonStart);
    timers.setTime(1100, PhasePoint::ExtractJsonEnd);
    EXPECT_EQ(timers.getTimeForPhase(Phase::WaitExtractJson), 0);
    timers.setTime(2000, PhasePoint::ExtractJsonWorkStart);
    timers.setTime(2040, PhasePoint::ExtractJsonWorkEnd);
    // This second end is too late to change ExtractJson, which stays at 1100 - 1000 = 100, but it
    // does refresh the wait: 100 - 40 = 60. A maintainer who returns early for a finished phase
    // would lose that update.
    timers.setTime(9999, PhasePoint::ExtractJsonEnd);
    EXPECT_EQ(timers.getTimeForPhase(Phase::ExtractJson), 100);
    EXPECT_EQ(timers.getTimeForPhase(Phase::WaitExtractJson), 60);
}

TEST(NetworkPerformanceTimersTest, OutliersKeepTheLargestValuePerKey) {
    auto telemetry = std::make_shared<testsupport::RecordingTelemetryService>();
    const std::string type = "network_updates_record";
    // Seeds one value above and one below what will be measured, so that both outcomes of the
    // comparison are exercised.
    telemetry->setRecordInteger(type, "id", "http.connect", 500, CORLITH_LOCATION);
    telemetry->setRecordInteger(type, "id", "http.dnsLookup", 5, CORLITH_LOCATION);

    NetworkPerformanceTimers timers;
    timers.setTime(0 + 10, PhasePoint::DnsLookupStart);
    timers.setTime(10 + 40, PhasePoint::DnsLookupEnd);
    timers.setTime(100, PhasePoint::ConnectStart);
    timers.setTime(200, PhasePoint::ConnectEnd);
    timers.setTime(300, PhasePoint::RequestQueuedStart);
    timers.setTime(307, PhasePoint::RequestQueuedEnd);
    // Connect measures 100 and must leave the stored 500 alone, while dnsLookup measures 40 and
    // must replace the stored 5. Phases that were not measured are still written, as 0.
    timers.appendOutliersToTelemetryRecord(telemetry, type, "id", "http");

    // Copied into an ordered map of plain integers so that the whole record is compared at once,
    // which also catches a key too many.
    std::map<std::string, uint64_t> written;
    for (const auto& [key, value] : telemetry->record(type, "id")->getNode()->getValues())
        written[key] = value.mInteger;
    const std::map<std::string, uint64_t> expected = {
        {"http.dnsLookup", 40},  {"http.connect", 500},       {"http.sendRequest", 0},   {"http.receiveResponse", 0},
        {"http.extractJson", 0}, {"http.waitExtractJson", 0}, {"http.requestQueued", 7},
    };
    EXPECT_EQ(written, expected);
}

TEST(NetworkPerformanceTimersTest, OutliersWithoutPrefixUseBareKeys) {
    auto telemetry = std::make_shared<testsupport::RecordingTelemetryService>();
    NetworkPerformanceTimers timers;
    timers.appendOutliersToTelemetryRecord(telemetry, "t", "i", "");
    auto values = telemetry->record("t", "i")->getNode()->getValues();
    // Nothing was marked, yet the keys are all present. The bare name in the next check shows that
    // an empty prefix adds no leading dot.
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values.count("dnsLookup"), 1u);
    // No service given: nothing to write to, and no crash.
    timers.appendOutliersToTelemetryRecord(nullptr, "t", "i", "");
}

TEST(NetworkPerformanceTimersTest, AttachEventNodeDeclaresTheFields) {
    auto node = std::make_shared<model::TelemetryEventNode>();
    // Puts a string under a key that attachEventNode also declares, to show that the declaration
    // overwrites both value and type.
    node->attachString("dnsLookup", "replaced");
    NetworkPerformanceTimers::attachEventNode(node);
    auto values = node->getValues();
    // Seven integer durations plus the connectivity_status string. The dnsLookup attached
    // beforehand is replaced, so it does not make a ninth.
    ASSERT_EQ(values.size(), 8u);
    for (const char* key :
         {"dnsLookup", "connect", "sendRequest", "receiveResponse", "extractJson", "waitExtractJson", "requestQueued"})
        EXPECT_EQ(node->getInteger(key), 0) << key;
    EXPECT_EQ(node->getString("connectivity_status"), std::string());
}

TEST(NetworkPerformanceTimersTest, MarksFromManyThreads) {
    // Each thread marks its own phase while others read; every phase ends measured.
    NetworkPerformanceTimers timers;
    std::vector<std::thread> threads;
    for (int p = 1; p <= 9; p += 2) {
        threads.emplace_back([&timers, p] {
            for (int i = 0; i < 1000; ++i) {
                timers.setTime(10 + i, point(p));
                timers.setTime(20 + p + i, point(p + 1));
                // The result is dropped on purpose: the call is there only to read while other
                // threads write.
                timers.getTimeForPhase(Phase::WaitExtractJson);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Only the first round of each thread counts, with a start at 10 and an end at 20 + p, hence
    // 10 + p. Later rounds hit a phase that is already done.
    for (int p = 1; p <= 9; p += 2) EXPECT_EQ(timers.getTimeForPhase(phase((p + 1) / 2)), 10 + p) << p;
}

}  // namespace
