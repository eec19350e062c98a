/*
 * Keeps performance trackers in one process-wide table keyed by a request's implementation object,
 * and contains whatever a tracker throws.
 */
#include "HttpTransport/RequestPhase.h"

#include <exception>

#include "Core/LogMacros.h"
#include "HttpTransport/SideTable.h"

namespace network {
namespace transport {
namespace {

using TrackerTable = SideTable<web::http::details::_http_request, performance_tracker>;

TrackerTable& trackers() {
    static TrackerTable* table = new TrackerTable();  // used until the last request goes, at exit too
    return *table;
}

}  // namespace

void set_performance_tracker(const web::http::http_request& request, performance_tracker tracker) {
    if (tracker) {
        trackers().set(request._get_impl(), std::move(tracker));
    } else {
        trackers().erase(request._get_impl());
    }
}

performance_tracker get_performance_tracker(const web::http::http_request& request) {
    // The table copies the tracker out under its lock, so the caller runs it unlocked and keeps
    // its copy even if another thread replaces the entry.
    return trackers().get(request._get_impl());
}

void report_phase(const performance_tracker& tracker, request_phase phase) {
    if (!tracker) return;
    try {
        // Exceptions end here, so a failing tracker cannot break off the step that reports the
        // phase.
        tracker(phase);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown by a performance tracker: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown by a performance tracker");
    }
}

}  // namespace transport
}  // namespace network
