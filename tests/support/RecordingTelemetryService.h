/*
 * Lets a test watch telemetry traffic in memory. Field operations go through onField() to touch(),
 * which finds or makes the record's context under mMutex, tells owners of a new one after
 * unlocking, and logs the call; the operation then writes its value into the returned node.
 * Events, submissions and registrations go through change(), which checks for a set failure, edits
 * the lists under the lock and wakes waitUntil(). The inspection methods return copies taken under
 * that lock. Owners hear only of records first touched after they registered.
 */
#pragma once

// A telemetry service for tests: it keeps records as a real service would (a context per
// record name and record id, made on first touch and announced to the owner registered for the
// name), writes every field operation into the record's node, and records every event, pinning
// failure, submission and registration for the test to inspect. Safe to use from several
// threads; callbacks of owners run without its lock held. failWith() makes every operation
// throw, to show that a caller survives a failing service.
//
// Register it with a FakeCoreFramework: core->setService<ITelemetryService>(service).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/ITelemetryService.h"
#include "Core/ITelemetryServiceCallback.h"
#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "Services/TelemetryService/TelemetryMetricCategory.h"

namespace testsupport {

// Contexts are never removed from mRecords: finishing or submitting a record leaves it there for
// inspection, and a later operation with the same name and id writes into the same node.
class RecordingTelemetryService : public ITelemetryService {
public:
    struct SentEvent {
        // Shared with the sender, not copied, so a change made to the node after sendEvent() also
        // shows in the recorded event.
        std::shared_ptr<model::TelemetryEventNode> node;
        std::string name;
        model::TelemetryMetricCategory category;
        bool urgent;
        bool persist;
        uint32_t samplingRate;
        int32_t priority;
    };
    struct Submission {
        std::string recordName;
        std::string recordId;
        bool urgent;
        bool persist;
        // Only noted; the context stays in mRecords whether this is true or false.
        bool keepRecord;
    };
    struct Registration {
        // Weak, so that being registered does not keep an owner alive. An entry whose owner has
        // gone stays in the list, and ownersOf() skips it.
        std::weak_ptr<ITelemetryServiceCallback> callback;
        std::vector<std::string> recordNames;
        int32_t options;
    };
    // One field operation, in call order: "<operation> <record name>/<record id> <field>".
    using Call = std::string;

    // A queue whose count the test sets.
    class CountingQueue : public ITaskQueue {
    public:
        // The count is fixed for the queue's life; a test that needs another number hands a new
        // queue to setTaskQueue().
        explicit CountingQueue(uint64_t count) : mCount(count) {}
        uint64_t getQueuedTaskCount() const override { return mCount; }

    private:
        uint64_t mCount;
    };

    // Every later operation throws std::runtime_error(message); empty: none does.
    void failWith(const std::string& message) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Affects the ITelemetryService operations only. The inspection methods and reconstitute()
        // do not look at it, so a test can still read what was recorded before the failure.
        mFailure = message;
    }
    void setTaskQueue(std::shared_ptr<ITaskQueue> queue) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTaskQueue = std::move(queue);
    }

    // Inspection.
    std::vector<SentEvent> events() const {
        return locked([&] { return mEvents; });
    }
    std::vector<std::pair<std::string, std::string>> certPinningFailures() const {
        return locked([&] { return mCertPinningFailures; });
    }
    std::vector<Submission> submissions() const {
        return locked([&] { return mSubmissions; });
    }
    std::vector<Registration> registrations() const {
        return locked([&] { return mRegistrations; });
    }
    std::vector<Call> calls() const {
        return locked([&] { return mCalls; });
    }
    // The record's context, or null when it was never touched.
    std::shared_ptr<model::TelemetryEventContext> record(const std::string& name, const std::string& id) const {
        return locked([&]() -> std::shared_ptr<model::TelemetryEventContext> {
            // Looks up with find() rather than operator[], which would insert an empty entry and
            // make an untouched record appear in recordKeys().
            auto found = mRecords.find({name, id});
            return found == mRecords.end() ? nullptr : found->second;
        });
    }
    std::vector<std::pair<std::string, std::string>> recordKeys() const {
        return locked([&] {
            std::vector<std::pair<std::string, std::string>> keys;
            // Sorted by record name, then by record id, because the map orders its pairs that way;
            // the order of creation is not kept.
            for (const auto& entry : mRecords) keys.push_back(entry.first);
            return keys;
        });
    }
    // Waits until the predicate over the service holds (false after `bound`).
    bool waitUntil(const std::function<bool(const RecordingTelemetryService&)>& predicate,
                   std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tried before the first wait, so a condition that already holds returns
        // at once, and once more when the time is up, which gives the final result. It may run
        // many times and should have no side effects.
        return mChanged.wait_for(lock, bound, [&] {
            // The predicate calls inspection methods that take mMutex themselves, and the mutex is
            // not recursive, so holding it here would deadlock. wait_for() expects it held again
            // when the predicate returns.
            lock.unlock();
            const bool holds = predicate(*this);
            lock.lock();
            return holds;
        });
    }
    // Hands a stored record back to its owner as the service does after a restart.
    void reconstitute(const std::string& name, const std::string& id,
                      const std::shared_ptr<model::TelemetryEventContext>& context) {
        // Runs the owners on the calling thread. The context is only passed on, not stored in
        // mRecords, so record() does not find it through this call.
        for (const auto& owner : ownersOf(name)) owner->onNotSubmittableEventReconstituted(name, id, context);
    }

    // ITelemetryService.
    void addCallback(const std::shared_ptr<ITelemetryServiceCallback>& callback,
                     const std::vector<std::string>& recordNames, int32_t options) override {
        change([&] {
            for (Registration& registration : mRegistrations) {
                // An owner that registers again gets its names and options replaced, not merged,
                // and keeps its single entry, so it is not called twice for one record.
                if (registration.callback.lock() == callback) {
                    registration.recordNames = recordNames;
                    registration.options = options;
                    // Leaves only the lambda; change() still wakes the waiters.
                    return;
                }
            }
            mRegistrations.push_back(Registration{callback, recordNames, options});
        });
    }
    void removeCallback(const std::shared_ptr<ITelemetryServiceCallback>& callback) override {
        change([&] {
            for (auto it = mRegistrations.begin(); it != mRegistrations.end(); ++it) {
                if (it->callback.lock() == callback) {
                    mRegistrations.erase(it);
                    // Erasing invalidates the iterator, so the loop must end here. A callback that
                    // is not registered changes nothing.
                    return;
                }
            }
        });
    }
    std::shared_ptr<model::TelemetryEventNode> createEventNode() override {
        throwIfFailing();
        return std::make_shared<model::TelemetryEventNode>();
    }
    void sendEvent(const std::shared_ptr<model::TelemetryEventNode>& node, const std::string& eventName,
                   model::TelemetryMetricCategory category, bool urgent, bool persist, uint32_t samplingRate,
                   int32_t priority) override {
        change([&] {
            mEvents.push_back(SentEvent{node, eventName, category, urgent, persist, samplingRate, priority});
        });
    }
    void sendCertPinningFailure(const std::string& url, const std::string& certificateReport) override {
        change([&] { mCertPinningFailures.emplace_back(url, certificateReport); });
    }
    void initiateRecord(const std::string& recordName, const std::string& recordId,
                        const std::shared_ptr<model::TelemetryEventNode>& node, const std::string& dataType,
                        int32_t options) override {
        throwIfFailing();
        auto context = std::make_shared<model::TelemetryEventContext>();
        // A null node is replaced by an empty one, so that later field operations have something
        // to write into.
        context->setNode(node ? node : std::make_shared<model::TelemetryEventNode>());
        change([&] {
            // Replaces a context already stored under this key, where touch() would keep it.
            // Owners are not told, and since the slot is now filled, later field operations do not
            // announce the record either.
            mRecords[{recordName, recordId}] = context;
            mCalls.push_back("initiateRecord " + recordName + "/" + recordId + " " + dataType);
        });
    }
    void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                           int64_t value, int32_t, const corlith::source::location&) override {
        // The three overloads log the same text, so calls() shows which field was updated but
        // neither the value nor its type; those are in the record's node.
        onField("updateRecordField", recordName, recordId, field)->attachInteger(field, value);
    }
    void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                           const std::string& value, int32_t, const corlith::source::location&) override {
        onField("updateRecordField", recordName, recordId, field)->attachString(field, value);
    }
    void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                           double value, int32_t, const corlith::source::location&) override {
        onField("updateRecordField", recordName, recordId, field)->attachDouble(field, value);
    }
    void finishRecord(const std::string& recordName, const std::string& recordId, int32_t, bool success,
                      bool clientError) override {
        // The outcome takes the field's place in the log, as in "finishRecord upload/7 failure
        // client-error". A record not seen before is made and announced here too.
        touch("finishRecord", recordName, recordId,
              std::string(success ? "success" : "failure") + (clientError ? " client-error" : ""));
    }
    void submitStoredRecord(const std::string& recordName, const std::string& recordId, bool urgent, bool persist,
                            bool keepRecord) override {
        // Leaves the record itself alone: none is made for an unknown key, and nothing is added to
        // calls().
        change([&] { mSubmissions.push_back(Submission{recordName, recordId, urgent, persist, keepRecord}); });
    }
    void incrementCounter(const std::string& recordName, const std::string& recordId, const std::string& counter,
                          int32_t, const corlith::source::location&) override {
        // Same effect as incrementRecordCounter(); only the operation name in the log tells the
        // two apart.
        addTo(onField("incrementCounter", recordName, recordId, counter), counter, 1);
    }
    void incrementRecordCounter(const std::string& recordName, const std::string& recordId, const std::string& field,
                                bool, const corlith::source::location&) override {
        addTo(onField("incrementRecordCounter", recordName, recordId, field), field, 1);
    }
    void addToRecordCounter(const std::string& recordName, const std::string& recordId, const std::string& field,
                            int64_t amount, bool, const corlith::source::location&) override {
        // The amount is signed, so a negative one lowers the counter.
        addTo(onField("addToRecordCounter", recordName, recordId, field), field, amount);
    }
    void setRecordString(const std::string& recordName, const std::string& recordId, const std::string& field,
                         const std::string& value, bool, const corlith::source::location&) override {
        onField("setRecordString", recordName, recordId, field)->attachString(field, value);
    }
    void setRecordBoolean(const std::string& recordName, const std::string& recordId, const std::string& field,
                          bool value, bool, const corlith::source::location&) override {
        onField("setRecordBoolean", recordName, recordId, field)->attachBoolean(field, value);
    }
    uint64_t getRecordInteger(const std::string& recordName, const std::string& recordId, const std::string& field,
                              uint64_t defaultValue = 0) override {
        throwIfFailing();
        // Reading goes through record(), not touch(), so it neither makes the record, nor calls an
        // owner, nor adds to calls().
        auto context = record(recordName, recordId);
        if (!context || !context->getNode()) return defaultValue;
        auto value = context->getNode()->getInteger(field);
        // Reverses the cast made in setRecordInteger(). A stored 0 is returned as 0; only a
        // missing field gives the default.
        return value ? static_cast<uint64_t>(*value) : defaultValue;
    }
    void setRecordInteger(const std::string& recordName, const std::string& recordId, const std::string& field,
                          uint64_t value, const corlith::source::location&) override {
        onField("setRecordInteger", recordName, recordId, field)->attachInteger(field, static_cast<int64_t>(value));
    }
    void appendRecordNode(const std::string& recordName, const std::string& recordId, const std::string& field,
                          const std::shared_ptr<model::TelemetryEventNode>& node,
                          const std::shared_ptr<model::TelemetryEventContext>&,
                          const corlith::source::location&) override {
        // The node is passed as a list of one; the event context that comes with it is not used.
        onField("appendRecordNode", recordName, recordId, field)->attachNodes(field, {node});
    }
    std::shared_ptr<ITaskQueue> getTaskQueue() override {
        throwIfFailing();
        // Null until the test has called setTaskQueue().
        return locked([&] { return mTaskQueue; });
    }

private:
    using Key = std::pair<std::string, std::string>;

    // Runs f under mMutex and returns its result by value, so the inspection methods hand out
    // snapshots that later operations do not alter. f must not call anything that takes mMutex.
    template <typename F>
    auto locked(F&& f) const -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mMutex);
        return f();
    }
    void throwIfFailing() const {
        // Copies the message and throws after the lock is released. Must not be called with mMutex
        // held, since it takes the lock itself.
        std::string failure = locked([&] { return mFailure; });
        if (!failure.empty()) throw std::runtime_error(failure);
    }
    // Every recorded change passes here. The failure check comes first, so a failing operation
    // leaves no trace in the lists, and it needs the lock free. f runs with the lock held and must
    // not call back into the service.
    template <typename F>
    void change(F&& f) {
        throwIfFailing();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            f();
        }
        // Notified after unlocking, so a woken waiter does not run straight into a held mutex.
        mChanged.notify_all();
    }
    std::vector<std::shared_ptr<ITelemetryServiceCallback>> ownersOf(const std::string& name) const {
        // Strong references, so each owner lives through the callback that its caller makes once
        // the lock is gone.
        std::vector<std::shared_ptr<ITelemetryServiceCallback>> owners;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Registration& registration : mRegistrations) {
            auto callback = registration.callback.lock();
            if (!callback) continue;
            for (const std::string& owned : registration.recordNames) {
                // A name listed twice in one registration yields the owner twice, and so two
                // callbacks.
                if (owned == name) owners.push_back(callback);
            }
        }
        return owners;
    }
    // The record's context, made (and announced to its owners, without the lock) on first touch.
    std::shared_ptr<model::TelemetryEventContext> touch(const std::string& operation, const std::string& name,
                                                        const std::string& id, const std::string& detail) {
        throwIfFailing();
        std::shared_ptr<model::TelemetryEventContext> context;
        bool made = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // operator[] inserts an empty pointer for a new key, which is how a first touch is
            // recognised. Lookup and creation share one lock, so of several threads touching a new
            // record only one sets made and announces it.
            std::shared_ptr<model::TelemetryEventContext>& slot = mRecords[{name, id}];
            if (!slot) {
                slot = std::make_shared<model::TelemetryEventContext>();
                slot->setNode(std::make_shared<model::TelemetryEventNode>());
                made = true;
            }
            // Copied while locked, because initiateRecord() on another thread may replace what the
            // slot holds.
            context = slot;
        }
        if (made) {
            // The slot is already filled, so an owner may use the same record from its callback
            // without being announced to again. Operations it makes there are logged ahead of the
            // one that made the record.
            for (const auto& owner : ownersOf(name)) owner->onCreateEvent(name, id, context);
        }
        change([&] { mCalls.push_back(operation + " " + name + "/" + id + " " + detail); });
        return context;
    }
    std::shared_ptr<model::TelemetryEventNode> onField(const std::string& operation, const std::string& name,
                                                       const std::string& id, const std::string& field) {
        // The call is already logged when the node is returned; the caller writes the value
        // afterwards, without mMutex.
        return touch(operation, name, id, field)->getNode();
    }
    // Counters from several threads must not lose an increment.
    void addTo(const std::shared_ptr<model::TelemetryEventNode>& node, const std::string& field, int64_t amount) {
        std::lock_guard<std::mutex> lock(mCounterMutex);
        // Reading and writing back must be one step, or two threads could both read 4 and both
        // store 5. A missing field counts as 0, so a first increment stores 1 and adding 5 then
        // gives 6.
        node->attachInteger(field, node->getInteger(field).value_or(0) + amount);
    }

    // Guards every member below except mCounterMutex. Mutable, as is mChanged, because the const
    // inspection methods lock it and waitUntil() waits on it.
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    // Separate from mMutex, which touch() has released by the time addTo() runs; the two are never
    // held together.
    std::mutex mCounterMutex;
    std::string mFailure;
    std::shared_ptr<ITaskQueue> mTaskQueue;
    std::map<Key, std::shared_ptr<model::TelemetryEventContext>> mRecords;
    std::vector<SentEvent> mEvents;
    std::vector<std::pair<std::string, std::string>> mCertPinningFailures;
    std::vector<Submission> mSubmissions;
    std::vector<Registration> mRegistrations;
    std::vector<Call> mCalls;
};

}  // namespace testsupport
