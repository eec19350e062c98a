/*
 * Holds the data of one telemetry event: its node, timings, text fields, CPU snapshots and numeric
 * baselines. A shared mutex guards all but the baselines, with getters locking it shared and
 * setters exclusively; the baselines are atomics found by key and need no lock. Each call locks on
 * its own, so values fetched by two calls may come from different moments.
 */
#include "Services/TelemetryService/TelemetryEventContext.h"

#include <mutex>
#include <utility>

#include "Core/TimeUtils.h"

namespace model {

TelemetryEventContext::TelemetryEventContext() {
    // The accessors below work on this first entry, which starts at the moment of construction
    // until setStartTime replaces it.
    mTimings.push_back(Timing{"EventContextTime", TimeUtils::getNowUTC(), 0});
}

std::shared_ptr<TelemetryEventNode> TelemetryEventContext::getNode() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    // The lock covers the pointer, not the node: the caller shares the same node object and uses
    // it after the lock is gone.
    return mNode;
}

void TelemetryEventContext::setNode(std::shared_ptr<TelemetryEventNode> node) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    // If this was the last reference to the previous node, that node is destroyed while the lock
    // is held, so its destructor must not call back into this context.
    mNode = std::move(node);
}

std::string TelemetryEventContext::getEventName() const { return get(mEventName); }
void TelemetryEventContext::setEventName(const std::string& name) { set(mEventName, name); }

void TelemetryEventContext::setStartTime(int64_t utcMilliseconds) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    if (!mTimings.empty()) mTimings.front().start = utcMilliseconds;
}

void TelemetryEventContext::setEndTime(int64_t utcMilliseconds) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    if (!mTimings.empty()) mTimings.front().end = utcMilliseconds;
}

int64_t TelemetryEventContext::getStartTime() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    return mTimings.empty() ? 0 : mTimings.front().start;
}

int64_t TelemetryEventContext::getEndTime() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    return mTimings.empty() ? 0 : mTimings.front().end;
}

int64_t TelemetryEventContext::getTotalTime() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    // Both ends are read under one lock, so they belong together, unlike separate getStartTime and
    // getEndTime calls. A start of 1000 and an end of 1500 give 500; an end of 0 would give -1000,
    // so the result is a duration only once the end time has been set.
    return mTimings.empty() ? 0 : mTimings.front().end - mTimings.front().start;
}

std::atomic<uint64_t>* TelemetryEventContext::baselineValue(const std::string& key) {
    // Reuses the const lookup so that the key list exists once. Casting const away is valid
    // because this overload can only be called on a non-const context.
    return const_cast<std::atomic<uint64_t>*>(static_cast<const TelemetryEventContext*>(this)->baselineValue(key));
}

// Maps a key to the atomic that stores it, or to null for an unknown key. The pointer refers to a
// member, so it must not be used after the context is gone. A new baseline needs a line here, or
// setting it is silently ignored and reading it gives 0.
const std::atomic<uint64_t>* TelemetryEventContext::baselineValue(const std::string& key) const {
    if (key == kMemoryPrivateBytes) return &mMemoryPrivateBytes;
    if (key == kMemoryPrivateAtStartTime) return &mMemoryPrivateAtStartTime;
    if (key == kMemoryPrivateBytesDelta) return &mMemoryPrivateBytesDelta;
    if (key == kProcessCount) return &mProcessCount;
    if (key == kProcessUptimeMsec) return &mProcessUptimeMsec;
    if (key == kQueuedTasks) return &mQueuedTasks;
    return nullptr;
}

void TelemetryEventContext::setBaselineValue(const std::string& key, uint64_t value) {
    // The previous value returned by exchange is not used; the call serves as an atomic store.
    if (std::atomic<uint64_t>* slot = baselineValue(key)) slot->exchange(value);
}

uint64_t TelemetryEventContext::getBaselineValue(const std::string& key) const {
    const std::atomic<uint64_t>* slot = baselineValue(key);
    // A result of 0 can mean a stored 0 or an unknown key.
    return slot ? slot->load() : 0;
}

// `member` must be a field of this same object, since the lock taken is this object's mutex.
void TelemetryEventContext::set(std::string& member, const std::string& value) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    member = value;
}

// The field arrives by reference, so its text is first read under the lock, and the returned copy
// is complete before the lock is released.
std::string TelemetryEventContext::get(const std::string& member) const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    return member;
}

void TelemetryEventContext::setSessionId(const std::string& value) { set(mSessionId, value); }
std::string TelemetryEventContext::getSessionId() const { return get(mSessionId); }
void TelemetryEventContext::setAppLifecycleState(const std::string& value) { set(mAppLifecycleState, value); }
std::string TelemetryEventContext::getAppLifecycleState() const { return get(mAppLifecycleState); }
void TelemetryEventContext::setClientTimestamp(const std::string& value) { set(mClientTimestamp, value); }
std::string TelemetryEventContext::getClientTimestamp() const { return get(mClientTimestamp); }
void TelemetryEventContext::setClientVersion(const std::string& value) { set(mClientVersion, value); }
std::string TelemetryEventContext::getClientVersion() const { return get(mClientVersion); }
void TelemetryEventContext::setUsersChannel(const std::string& value) { set(mUsersChannel, value); }
std::string TelemetryEventContext::getUsersChannel() const { return get(mUsersChannel); }
// The guest flag is kept as text and stored as given, without a check that it reads as true or
// false.
void TelemetryEventContext::setIsGuestUser(const std::string& value) { set(mIsGuestUser, value); }
std::string TelemetryEventContext::isGuestUser() const { return get(mIsGuestUser); }
void TelemetryEventContext::setSerialisedEvent(const std::string& value) { set(mSerialisedEvent, value); }
std::string TelemetryEventContext::getSerialisedEvent() const { return get(mSerialisedEvent); }

void TelemetryEventContext::setProcessCpuAtStartTime(
    std::shared_ptr<AppPerformanceMonitor::IProcessCpuUseSnapshot> snapshot) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    // Only the pointer is replaced under the lock; the snapshot itself is shared with whoever
    // passed it in and with callers of the getter.
    mProcessCpuAtStartTime = std::move(snapshot);
}

std::shared_ptr<AppPerformanceMonitor::IProcessCpuUseSnapshot> TelemetryEventContext::getProcessCpuAtStartTime() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    return mProcessCpuAtStartTime;
}

void TelemetryEventContext::setHostCpuAtStartTime(
    std::shared_ptr<AppPerformanceMonitor::IHostCpuUseSnapshot> snapshot) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    mHostCpuAtStartTime = std::move(snapshot);
}

std::shared_ptr<AppPerformanceMonitor::IHostCpuUseSnapshot> TelemetryEventContext::getHostCpuAtStartTime() const {
    std::shared_lock<std::shared_mutex> lock(mMutex);
    return mHostCpuAtStartTime;
}

}  // namespace model
