#pragma once

#include <cstdint>
#include <functional>

#include <cpprest/http_msg.h>

namespace network {
namespace transport {

// Points in a request's life that the transport reports to the request's performance tracker,
// synchronously, on the thread that reaches the point. A request sent again after a stale
// pooled connection reports its phases again from `sent_to_transport` on.
enum class request_phase : int32_t {
    resolve_started = 0,         // before resolving a new connection's host (not for a reused one)
    resolve_completed = 1,       // every resolver completion, success or failure
    connect_started = 2,         // before the connector is started
    connect_completed = 3,       // every connect completion
    write_started = 4,           // before the TLS handshake or the head is written
    request_written = 5,         // when the last request write completes, success or failure
    status_line_read = 6,        // when the status-line read completes, also on error
    response_completed = 7,      // the response is finished
    reserved_8 = 8,              // never reported
    reserved_9 = 9,              // never reported
    verification_started = 10,   // before the server chain is verified in a handshake
    verification_finished = 11,  // after it was verified
    entered_pipeline = 12,       // by `transport::request`, before the client's pipeline
    sent_to_transport = 13,      // each time the transport starts an exchange for the request
};

// Called from any thread, possibly from several at once; must be quick and must not throw
// (an exception is caught and logged).
using performance_tracker = std::function<void(request_phase)>;

// Attaches a tracker to the request (every copy of an `http_request` shares it); an empty one
// removes it. The library's request has no room for it, so the transport keeps it beside the
// request for as long as the request exists. Callable from any thread.
void set_performance_tracker(const web::http::http_request& request, performance_tracker tracker);
// A copy of the request's tracker; empty when it has none.
performance_tracker get_performance_tracker(const web::http::http_request& request);
// Reports `phase` to `tracker` when there is one.
void report_phase(const performance_tracker& tracker, request_phase phase);

}  // namespace transport
}  // namespace network
