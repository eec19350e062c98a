#include "HttpTransport/RequestPhase.h"

#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Core/LogMacros.h"

namespace network {
namespace transport {
namespace {

// Trackers by request. An entry whose request is gone is swept out when the table has doubled
// since the last sweep, so the table never holds more than about twice the live requests.
class TrackerTable {
public:
    void set(const std::shared_ptr<web::http::details::_http_request>& request, performance_tracker tracker) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!tracker) {
            mEntries.erase(request.get());
            return;
        }
        if (mEntries.size() >= mSweepAt) sweep();
        mEntries[request.get()] = Entry{request, std::move(tracker)};
    }

    performance_tracker get(const std::shared_ptr<web::http::details::_http_request>& request) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEntries.find(request.get());
        if (found == mEntries.end()) return performance_tracker();
        // An address can be reused by a later request once the first is gone.
        if (found->second.request.lock() != request) {
            mEntries.erase(found);
            return performance_tracker();
        }
        return found->second.tracker;
    }

private:
    struct Entry {
        std::weak_ptr<web::http::details::_http_request> request;
        performance_tracker tracker;
    };

    void sweep() {
        for (auto entry = mEntries.begin(); entry != mEntries.end();) {
            entry = entry->second.request.expired() ? mEntries.erase(entry) : std::next(entry);
        }
        mSweepAt = std::max<size_t>(kFirstSweep, mEntries.size() * 2);
    }

    static constexpr size_t kFirstSweep = 64;
    std::mutex mMutex;
    std::unordered_map<const void*, Entry> mEntries;
    size_t mSweepAt = kFirstSweep;
};

TrackerTable& trackers() {
    static TrackerTable* table = new TrackerTable();  // used until the last request goes, at exit too
    return *table;
}

}  // namespace

void set_performance_tracker(const web::http::http_request& request, performance_tracker tracker) {
    trackers().set(request._get_impl(), std::move(tracker));
}

performance_tracker get_performance_tracker(const web::http::http_request& request) {
    return trackers().get(request._get_impl());
}

void report_phase(const performance_tracker& tracker, request_phase phase) {
    if (!tracker) return;
    try {
        tracker(phase);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown by a performance tracker: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown by a performance tracker");
    }
}

}  // namespace transport
}  // namespace network
