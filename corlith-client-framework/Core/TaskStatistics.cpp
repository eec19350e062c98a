/*
 * Collects running totals about tasks in one mutex-guarded object shared by the process. A task is
 * expected to pass through task_queued, task_started and task_finished in that order, moving from
 * the queued count to the outstanding count and then out of both. The start and finish also file
 * counts and times under a text key made from the call site. Readers get sorted copies, and each
 * getter locks separately, so two figures read one after the other may describe different moments.
 */
#include "Core/TaskStatistics.h"

#include <algorithm>

#include "Base/StringUtils.h"

namespace corlith {
namespace task {
namespace stats {

namespace {

// Copies the map into a vector because map elements have const keys and can't be reordered. With
// {a:2, b:5, c:1} and n = 2 the result is (b,5), (a,2). Entries of equal value come in no fixed
// order.
Entries sortedByValue(const std::map<std::string, uint64_t>& values, size_t n) {
    Entries entries(values.begin(), values.end());
    std::sort(entries.begin(), entries.end(),
              [](const Entries::value_type& a, const Entries::value_type& b) { return a.second > b.second; });
    if (n != 0 && entries.size() > n) {
        entries.resize(n);
    }
    return entries;
}

}  // namespace

summary& summary::instance() {
    static summary* const sSummary = new summary();
    return *sSummary;
}

std::string summary::flatten(const source::location& location, const std::string& name) {
    std::string key = StringUtils::filenameFromPath(location.file ? location.file : "");
    key += "::";
    key += location.function ? location.function : "";
    key += ":";
    key += std::to_string(location.line);
    if (!name.empty()) {
        key += "(" + name + ")";
    }
    return key;
}

void summary::task_queued() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCurrentQueued;
}

// The key is built before locking to keep the locked section short.
void summary::task_started(const source::location& location, uint64_t queueTimeMs, const std::string& name) {
    std::string key = flatten(location, name);
    std::lock_guard<std::mutex> lock(mMutex);
    // The counter is unsigned, so a start without a matching task_queued would otherwise wrap it
    // to a huge number.
    if (mCurrentQueued > 0) {
        --mCurrentQueued;
    }
    ++mCurrentOutstanding;
    // The outstanding count already includes this task. With >= a tie takes the later sample:
    // waits of 5 and 5 ms with 1 and then 3 tasks outstanding record 3.
    if (queueTimeMs >= mMaxQueueTime) {
        mOutstandingAtMaxQueueTime = mCurrentOutstanding;
        mMaxQueueTime = queueTimeMs;
    }
    mMaxOutstanding = std::max(mMaxOutstanding, mCurrentOutstanding);
    ++mTaskCounts[key];
}

void summary::task_finished(const source::location& location, uint64_t executionTimeMs, const std::string& name) {
    std::string key = flatten(location, name);
    std::lock_guard<std::mutex> lock(mMutex);
    // Tasks that were running when clear() zeroed the count still finish later; this check keeps
    // it at 0.
    if (mCurrentOutstanding > 0) {
        --mCurrentOutstanding;
    }
    // A new key starts at 0. Runs of 30 and 20 ms leave a longest time of 30 and a total of 50.
    uint64_t& longest = mMaxExecutionTimes[key];
    longest = std::max(longest, executionTimeMs);
    mTotalExecutionTimes[key] += executionTimeMs;
}

// The copy and the sort run under the mutex, so tasks that start or finish meanwhile wait for
// them.
Entries summary::get_task_count(size_t n) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return sortedByValue(mTaskCounts, n);
}

Entries summary::get_max_task_execution_time(size_t n) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return sortedByValue(mMaxExecutionTimes, n);
}

Entries summary::get_total_task_execution_time(size_t n) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return sortedByValue(mTotalExecutionTimes, n);
}

uint64_t summary::get_max_outstanding_tasks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMaxOutstanding;
}

uint64_t summary::get_current_outstanding_tasks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentOutstanding;
}

uint64_t summary::get_current_queued_tasks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentQueued;
}

uint64_t summary::get_max_queue_time() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMaxQueueTime;
}

uint64_t summary::get_outstanding_tasks_at_max_queue_time() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutstandingAtMaxQueueTime;
}

// A task running across this call later adds its times to the emptied maps, so a key can have
// execution times without a task count.
void summary::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTaskCounts.clear();
    mMaxExecutionTimes.clear();
    mTotalExecutionTimes.clear();
    mCurrentOutstanding = 0;
    mMaxOutstanding = 0;
    mMaxQueueTime = 0;
    mOutstandingAtMaxQueueTime = 0;
}

Entries get_task_count(size_t n) { return summary::instance().get_task_count(n); }
Entries get_max_task_execution_time(size_t n) { return summary::instance().get_max_task_execution_time(n); }
Entries get_total_task_execution_time(size_t n) { return summary::instance().get_total_task_execution_time(n); }
uint64_t get_max_outstanding_tasks() { return summary::instance().get_max_outstanding_tasks(); }
uint64_t get_current_outstanding_tasks() { return summary::instance().get_current_outstanding_tasks(); }
uint64_t get_current_queued_tasks() { return summary::instance().get_current_queued_tasks(); }
uint64_t get_max_queue_time() { return summary::instance().get_max_queue_time(); }
uint64_t get_outstanding_tasks_at_max_queue_time() {
    return summary::instance().get_outstanding_tasks_at_max_queue_time();
}
void clear() { summary::instance().clear(); }

}  // namespace stats
}  // namespace task
}  // namespace corlith
