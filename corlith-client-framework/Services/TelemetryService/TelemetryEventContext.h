#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Services/TelemetryService/TelemetryMetricCategory.h"

namespace AppPerformanceMonitor {
class IHostCpuUseSnapshot;
class IProcessCpuUseSnapshot;
}  // namespace AppPerformanceMonitor

namespace model {

class TelemetryEventNode;

// One record or event with its metadata: the attribute node, the name it is sent under, its
// flags and category, its timing, baseline values and the session facts it was made under.
// Held through shared pointers and used from several threads: flags, category and baseline
// values are single atomic words, everything else is read under a shared lock and written
// under an exclusive one. Nothing here throws except on allocation failure.
class TelemetryEventContext {
public:
    // The keys of the baseline values.
    static constexpr const char* kMemoryPrivateBytes = "memory_private_bytes";
    static constexpr const char* kMemoryPrivateAtStartTime = "memory_private_at_start_time";
    static constexpr const char* kMemoryPrivateBytesDelta = "memory_private_bytes_delta";
    static constexpr const char* kProcessCount = "process_count";
    static constexpr const char* kProcessUptimeMsec = "process_uptime_msec";
    static constexpr const char* kQueuedTasks = "queued_tasks";

    // Starts timing now (UTC milliseconds); no node, no event name, category None, submittable
    // false, persist true, urgent false, every baseline value 0.
    TelemetryEventContext();
    TelemetryEventContext(const TelemetryEventContext&) = delete;
    TelemetryEventContext& operator=(const TelemetryEventContext&) = delete;

    std::shared_ptr<TelemetryEventNode> getNode() const;
    void setNode(std::shared_ptr<TelemetryEventNode> node);
    std::string getEventName() const;
    void setEventName(const std::string& name);

    // May be submitted without further action of its owner.
    bool isSubmittable() const { return mSubmittable.load(); }
    void setSubmittable(bool value) { mSubmittable.store(value); }
    // Written to and removed from the data store.
    bool isPersist() const { return mPersist.load(); }
    void setPersist(bool value) { mPersist.store(value); }
    // Asks for an early submission.
    bool isUrgent() const { return mUrgent.load(); }
    void setUrgent(bool value) { mUrgent.store(value); }
    TelemetryMetricCategory getCategory() const { return mCategory.load(); }
    void setCategory(TelemetryMetricCategory category) { mCategory.store(category); }

    // Timing, in UTC milliseconds.
    void setStartTime(int64_t utcMilliseconds);
    void setEndTime(int64_t utcMilliseconds);
    int64_t getStartTime() const;
    int64_t getEndTime() const;
    // End minus start.
    int64_t getTotalTime() const;

    // The six keys above select a value (exact comparison); any other key reads 0 and is
    // ignored when set.
    void setBaselineValue(const std::string& key, uint64_t value);
    uint64_t getBaselineValue(const std::string& key) const;

    void setSessionId(const std::string& value);
    std::string getSessionId() const;
    void setAppLifecycleState(const std::string& value);
    std::string getAppLifecycleState() const;
    // Creation time as Zulu text.
    void setClientTimestamp(const std::string& value);
    std::string getClientTimestamp() const;
    void setClientVersion(const std::string& value);
    std::string getClientVersion() const;
    void setUsersChannel(const std::string& value);
    std::string getUsersChannel() const;
    // A boolean as text ("true" or "false").
    void setIsGuestUser(const std::string& value);
    std::string isGuestUser() const;
    void setSerialisedEvent(const std::string& value);
    std::string getSerialisedEvent() const;
    void setProcessCpuAtStartTime(std::shared_ptr<AppPerformanceMonitor::IProcessCpuUseSnapshot> snapshot);
    std::shared_ptr<AppPerformanceMonitor::IProcessCpuUseSnapshot> getProcessCpuAtStartTime() const;
    void setHostCpuAtStartTime(std::shared_ptr<AppPerformanceMonitor::IHostCpuUseSnapshot> snapshot);
    std::shared_ptr<AppPerformanceMonitor::IHostCpuUseSnapshot> getHostCpuAtStartTime() const;

private:
    struct Timing {
        std::string name;
        int64_t start = 0;
        int64_t end = 0;
    };

    std::atomic<uint64_t>* baselineValue(const std::string& key);
    const std::atomic<uint64_t>* baselineValue(const std::string& key) const;
    void set(std::string& member, const std::string& value);
    std::string get(const std::string& member) const;

    std::atomic<bool> mSubmittable{false};
    std::atomic<bool> mPersist{true};
    std::atomic<bool> mUrgent{false};
    std::atomic<TelemetryMetricCategory> mCategory{TelemetryMetricCategory::None};
    std::atomic<uint64_t> mMemoryPrivateBytes{0};
    std::atomic<uint64_t> mMemoryPrivateAtStartTime{0};
    std::atomic<uint64_t> mMemoryPrivateBytesDelta{0};
    std::atomic<uint64_t> mProcessCount{0};
    std::atomic<uint64_t> mProcessUptimeMsec{0};
    std::atomic<uint64_t> mQueuedTasks{0};

    mutable std::shared_mutex mMutex;
    std::shared_ptr<TelemetryEventNode> mNode;
    std::string mEventName;
    // Only the first entry is used.
    std::vector<Timing> mTimings;
    std::string mSessionId;
    std::string mAppLifecycleState;
    std::string mClientTimestamp;
    std::string mClientVersion;
    std::string mUsersChannel;
    std::string mIsGuestUser;
    std::shared_ptr<AppPerformanceMonitor::IProcessCpuUseSnapshot> mProcessCpuAtStartTime;
    std::shared_ptr<AppPerformanceMonitor::IHostCpuUseSnapshot> mHostCpuAtStartTime;
    std::string mSerialisedEvent;
};

// The unit in which contexts are handed out, stored and loaded.
struct TelemetryEventContextWithKey {
    std::string recordName;
    std::string recordId;
    std::shared_ptr<TelemetryEventContext> context;
};

}  // namespace model
