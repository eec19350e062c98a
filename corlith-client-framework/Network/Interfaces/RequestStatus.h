#pragma once

#include <cstdint>

namespace network {

// What became of a request, as the request manager reports it to the request telemetry.
// The numbers never change.
enum class RequestStatus : int32_t {
    // Sent; the report carries the bytes of its body.
    Sent = 0,
    // Sent again after a failure.
    Retried = 1,
    // Failed before or in the transport; reported with 0 bytes.
    Failed = 2,
    // Answered with a redirect that was followed.
    Redirected = 3,
};

}  // namespace network
