#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/SourceLocation.h"

namespace corlith {
namespace task {
namespace stats {

// (key, value) pairs, largest value first.
using Entries = std::vector<std::pair<std::string, uint64_t>>;

// Process-wide figures about the tasks run through corlith::task. Keys name a call site:
// "file::function:line", plus "(name)" when the task has a name. Times are awake
// milliseconds. Every operation takes the summary's mutex briefly and may be called from
// any thread; no task body ever runs under it.
class summary {
public:
    // The one instance, created on first use and never destroyed: worker threads may
    // still finish tasks while the process exits.
    static summary& instance();

    void task_queued();
    void task_started(const source::location& location, uint64_t queueTimeMs, const std::string& name);
    void task_finished(const source::location& location, uint64_t executionTimeMs, const std::string& name);

    static std::string flatten(const source::location& location, const std::string& name);

    // n = 0 gives every entry.
    Entries get_task_count(size_t n) const;
    Entries get_max_task_execution_time(size_t n) const;
    Entries get_total_task_execution_time(size_t n) const;
    uint64_t get_max_outstanding_tasks() const;
    uint64_t get_current_outstanding_tasks() const;
    uint64_t get_current_queued_tasks() const;
    uint64_t get_max_queue_time() const;
    uint64_t get_outstanding_tasks_at_max_queue_time() const;

    // Resets everything except the count of queued tasks, which still describes tasks
    // that will start later.
    void clear();

private:
    std::map<std::string, uint64_t> mTaskCounts;
    std::map<std::string, uint64_t> mMaxExecutionTimes;
    std::map<std::string, uint64_t> mTotalExecutionTimes;
    uint64_t mCurrentOutstanding = 0;
    uint64_t mMaxOutstanding = 0;
    uint64_t mCurrentQueued = 0;
    uint64_t mMaxQueueTime = 0;
    uint64_t mOutstandingAtMaxQueueTime = 0;
    mutable std::mutex mMutex;
};

// Shortcuts to summary::instance().
Entries get_task_count(size_t n);
Entries get_max_task_execution_time(size_t n);
Entries get_total_task_execution_time(size_t n);
uint64_t get_max_outstanding_tasks();
uint64_t get_current_outstanding_tasks();
uint64_t get_current_queued_tasks();
uint64_t get_max_queue_time();
uint64_t get_outstanding_tasks_at_max_queue_time();
void clear();

}  // namespace stats
}  // namespace task
}  // namespace corlith
