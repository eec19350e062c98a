/*
 * Records when the phases of one request start and end, and reports their durations. Each mark is
 * mapped to a slot of a fixed array, where the first start and the first end after it settle the
 * duration; the end of ExtractJson also stores the computed waiting phase. Readers see 0 until a
 * phase is done. One mutex guards the slots, and it is not held while telemetry is called.
 */
#include "Core/NetworkPerformanceTimers.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "Core/ITelemetryService.h"
#include "Core/LogMacros.h"
#include "Core/SourceLocation.h"

namespace network {

namespace {

constexpr int32_t kFirstPoint = 1;
constexpr int32_t kLastPoint = 22;
constexpr int32_t kFirstPhase = 1;
constexpr int32_t kLastPhase = 12;

// Lists the start marks one by one because odd numbers alone do not decide it: 11 and 15 are odd
// but count as end marks.
bool isStartPoint(int32_t point) {
    switch (point) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 9:
        case 13:
        case 17:
        case 19:
        case 21: return true;
        default: return false;
    }
}

// The reported phases, in the order telemetry lists them.
const std::pair<Phase, const char*> kReportedPhases[] = {
    {Phase::DnsLookup, "dnsLookup"},         {Phase::Connect, "connect"},
    {Phase::SendRequest, "sendRequest"},     {Phase::ReceiveResponse, "receiveResponse"},
    {Phase::ExtractJson, "extractJson"},     {Phase::WaitExtractJson, "waitExtractJson"},
    {Phase::RequestQueued, "requestQueued"},
};

}  // namespace

NetworkPerformanceTimers::NetworkPerformanceTimers() = default;

// Phase numbers start at 1 and array slots at 0, so phase 5 is slot 4. It takes no lock: the array
// never moves, so the pointer stays good, but reading or writing what it points to needs mMutex.
NetworkPerformanceTimers::PhaseTimes* NetworkPerformanceTimers::find(int32_t phase) {
    return phase >= kFirstPhase && phase <= kLastPhase ? &mPhases[static_cast<size_t>(phase - kFirstPhase)] : nullptr;
}

const NetworkPerformanceTimers::PhaseTimes* NetworkPerformanceTimers::find(int32_t phase) const {
    return const_cast<NetworkPerformanceTimers*>(this)->find(phase);
}

void NetworkPerformanceTimers::setTime(long timeMs, PhasePoint point) {
    const int32_t pointValue = static_cast<int32_t>(point);
    int32_t phaseValue = 0;
    if (pointValue >= kFirstPoint && pointValue <= kLastPoint) {
        // Integer division pairs the marks: points 9 and 10 give 10 / 2 and 11 / 2, both phase 5.
        phaseValue = (pointValue + 1) / 2;
    } else {
        CORLITH_LOG_ERROR("Unknown network phase point: " << pointValue);
    }
    // After a bad point phaseValue is still 0, which names no phase, so find() returns null and
    // the mark is dropped below.
    PhaseTimes* found = find(phaseValue);
    if (!found) {
        CORLITH_LOG_ERROR("Unknown network phase: " << phaseValue);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(mMutex);
        PhaseTimes& times = *found;
        if (isStartPoint(pointValue)) {
            // A start of 0 means "not started", so a mark at time 0 leaves the phase unstarted. A
            // repeated start keeps the earlier time.
            if (!times.done && times.start == 0) times.start = timeMs;
        } else if (!times.done && times.start != 0) {
            times.end = timeMs;
            times.duration = timeMs - times.start;
            times.done = true;
        }
    }

    // This runs at every ExtractJsonEnd, even one the block above ignored. The lock above has to
    // be released by then, since std::mutex cannot be locked twice by the same thread.
    if (point == PhasePoint::ExtractJsonEnd) {
        // The computed phase takes the mutex itself.
        const int64_t waited = getWaitExtractJsonTotalTime();
        std::lock_guard<std::mutex> lock(mMutex);
        PhaseTimes& wait = *find(static_cast<int32_t>(Phase::WaitExtractJson));
        wait.duration = waited;
        wait.done = true;
    }
}

int64_t NetworkPerformanceTimers::getTimeForPhase(Phase phase) const {
    const PhaseTimes* found = find(static_cast<int32_t>(phase));
    if (!found) {
        CORLITH_LOG_ERROR("Unknown network phase: " << static_cast<int32_t>(phase));
        return 0;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return found->done ? found->duration : 0;
}

// With 50 ms of extraction and 30 ms of work the wait is 20 ms; with 60 ms of work it is 0, not
// -10. Both phases are read under one lock, so they belong to the same moment.
int64_t NetworkPerformanceTimers::getWaitExtractJsonTotalTime() const {
    std::lock_guard<std::mutex> lock(mMutex);
    const PhaseTimes& extract = *find(static_cast<int32_t>(Phase::ExtractJson));
    const PhaseTimes& work = *find(static_cast<int32_t>(Phase::ExtractJsonWork));
    if (!extract.done || !work.done) return 0;
    return std::max<int64_t>(extract.duration - work.duration, 0);
}

// For a stored 120, a duration of 80 writes 120 back and one of 200 writes 200. A phase that is
// not done counts as 0, so it cannot lower what is stored, and its field is still written.
void NetworkPerformanceTimers::appendOutliersToTelemetryRecord(const std::shared_ptr<ITelemetryService>& telemetry,
                                                               const std::string& recordType,
                                                               const std::string& recordId,
                                                               const std::string& prefix) const {
    if (!telemetry) return;
    const std::string keyPrefix = prefix.empty() ? std::string() : prefix + ".";
    for (const auto& [phase, name] : kReportedPhases) {
        // Takes and releases the mutex for each phase, so marks may arrive between two fields of
        // the same report.
        const int32_t value = static_cast<int32_t>(getTimeForPhase(phase));
        const std::string key = keyPrefix + name;
        const uint64_t current = telemetry->getRecordInteger(recordType, recordId, key, 0);
        const int64_t largest = std::max<int64_t>(value, static_cast<int64_t>(current));
        telemetry->setRecordInteger(recordType, recordId, key, static_cast<uint64_t>(std::max<int64_t>(largest, 0)),
                                    CORLITH_LOCATION);
    }
}

// The vector is built on the first call, which C++ makes thread-safe for a local static, and the
// reference stays valid afterwards.
const std::vector<std::pair<Phase, const char*>>& NetworkPerformanceTimers::reportedPhases() {
    static const std::vector<std::pair<Phase, const char*>> phases(std::begin(kReportedPhases),
                                                                   std::end(kReportedPhases));
    return phases;
}

}  // namespace network
