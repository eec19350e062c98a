#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ITelemetryService;

namespace model {
class TelemetryEventNode;
}

namespace network {

// The measured phases of one request. Only some are reported to telemetry.
enum class Phase : int32_t {
    DnsLookup = 1,         // "dnsLookup"
    Connect = 2,           // "connect"
    SendRequest = 3,       // "sendRequest"
    ReceiveResponse = 4,   // "receiveResponse"
    ExtractJson = 5,       // "extractJson"
    Phase6 = 6,            // not reported; has no start point, so never measured
    TokenRefresh = 7,      // not reported
    CompressRequest = 8,   // not reported; has no start point, so never measured
    Phase9 = 9,            // not reported
    ExtractJsonWork = 10,  // not reported; subtracted from ExtractJson to give WaitExtractJson
    RequestQueued = 11,    // "requestQueued"
    WaitExtractJson = 12,  // "waitExtractJson"; computed when ExtractJson ends, never marked
};

// Start and end marks of the phases: point p belongs to phase (p + 1) / 2. Points 11 and
// 15 are end marks too, which is why phases 6 and 8 never start.
enum class PhasePoint : int32_t {
    None = 0,
    DnsLookupStart = 1,
    DnsLookupEnd = 2,
    ConnectStart = 3,
    ConnectEnd = 4,
    SendRequestStart = 5,
    SendRequestEnd = 6,
    ReceiveResponseStart = 7,
    ReceiveResponseEnd = 8,
    ExtractJsonStart = 9,
    ExtractJsonEnd = 10,
    Phase6First = 11,
    Phase6End = 12,
    TokenRefreshStart = 13,
    TokenRefreshEnd = 14,
    CompressRequestFirst = 15,
    CompressRequestEnd = 16,
    Phase9Start = 17,
    Phase9End = 18,
    ExtractJsonWorkStart = 19,
    ExtractJsonWorkEnd = 20,
    RequestQueuedStart = 21,
    RequestQueuedEnd = 22,
};

// The phase timings of one request, in steady-clock milliseconds, shared by everything
// that reports on that request. Marks may come from any thread while others read; a
// phase's first start and first end count and a finished phase never changes (except
// WaitExtractJson, recomputed at every ExtractJson end). Bad points and phases are
// logged and ignored; nothing here throws.
class NetworkPerformanceTimers {
public:
    NetworkPerformanceTimers();
    NetworkPerformanceTimers(const NetworkPerformanceTimers&) = delete;
    NetworkPerformanceTimers& operator=(const NetworkPerformanceTimers&) = delete;

    void setTime(long timeMs, PhasePoint point);
    // The phase's duration once it is done, otherwise 0.
    int64_t getTimeForPhase(Phase phase) const;
    // ExtractJson minus ExtractJsonWork when both are done and the difference is positive; else 0.
    int64_t getWaitExtractJsonTotalTime() const;

    // Raises each reported phase's field of the record ("<prefix>.<key>", or "<key>" with
    // no prefix) to this request's duration when that is larger, so a record that sees
    // many requests keeps each phase's worst case.
    void appendOutliersToTelemetryRecord(const std::shared_ptr<ITelemetryService>& telemetry,
                                         const std::string& recordType, const std::string& recordId,
                                         const std::string& prefix) const;
    // Declares the reported phase fields (as 0) and an empty "connectivity_status" on a node.
    // Defined with the event node, in the telemetry-service area.
    static void attachEventNode(const std::shared_ptr<model::TelemetryEventNode>& node);
    // The phases telemetry reports and their field names, in the order telemetry lists them.
    static const std::vector<std::pair<Phase, const char*>>& reportedPhases();

private:
    struct PhaseTimes {
        int64_t start = 0;
        int64_t end = 0;
        int64_t duration = 0;
        bool done = false;
    };

    // The phase's times, null for a number that names no phase.
    PhaseTimes* find(int32_t phase);
    const PhaseTimes* find(int32_t phase) const;

    mutable std::mutex mMutex;
    // Phases 1 to 12, in order: made with the record, one per request, so without allocations.
    std::array<PhaseTimes, 12> mPhases{};
};

}  // namespace network
