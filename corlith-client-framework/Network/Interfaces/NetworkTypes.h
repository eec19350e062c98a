#pragma once

#include <chrono>
#include <cstdint>

namespace network {

// The HTTP method of a request. The numbers are part of records that callers fill in.
enum class HttpMethod : int32_t {
    Get = 0,
    Post = 1,
    Head = 2,
    Put = 3,
    Delete = 4,
    Patch = 5,
    Options = 6,
};

// POST, PUT and PATCH send a body; every other method sends none.
constexpr bool methodCarriesBody(HttpMethod method) {
    return method == HttpMethod::Post || method == HttpMethod::Put || method == HttpMethod::Patch;
}

// Which access token a request carries.
enum class RequestToken : int32_t {
    // The product's own token; for a REST request also "let the request decide".
    HalvoBrumo = 0,
    OneDrive = 1,
    SharePoint = 2,
    Google = 3,
    Box = 4,
    Bitmoji = 5,
    // No token at all.
    None = 6,
};

// A service whose URL and name the micro-service catalogue knows. Only the values the
// program names itself are listed; any other number is passed through unchanged.
enum class MicroService : int32_t {
    // No service: the request carries an explicit base URL.
    None = 0,
    // The client upgrade service.
    Upgrade = 26,
    // The service-catalogue discovery service.
    ServiceCatalogue = 50,
};

// How much of a request's URL its log lines show.
enum class UriLogLevel : int32_t {
    // Base URI, action, default URL and current URL.
    Full = 0,
    // The base URI; the other three as "<redacted>".
    BaseOnly = 1,
    // Nothing: "Not logging uri for request", the other three as "<redacted>".
    None = 2,
};

// Per-request timeout unless the caller sets another.
constexpr std::chrono::seconds DEFAULT_NETWORK_TIMEOUT{30};

// The time-out a request runs under, for every reader of a request's time-out (its client, the
// waits between its sends, its transfer chunk size, the age past which a 407 is not prompted
// for): none set (0 or less) is the default, and none is longer than a day, the most a caller
// can mean and the transport's timer holds.
constexpr std::chrono::seconds effectiveTimeout(std::chrono::seconds timeout) {
    constexpr std::chrono::seconds kLongest = std::chrono::hours(24);
    if (timeout.count() <= 0) return DEFAULT_NETWORK_TIMEOUT;
    return timeout < kLongest ? timeout : kLongest;
}

}  // namespace network
