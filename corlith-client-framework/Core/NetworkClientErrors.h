#pragma once

#include <cstddef>
#include <cstdint>

namespace network {

// The socket-level failures the network client reports, by meaning. The framework's error
// numbers were first given as BSD errno values; on this platform the same conditions carry
// other numbers (ETIMEDOUT is 60 there and 110 here), so every classification below goes
// through the one table of clientErrorTable(): a code is classified by the condition it
// stands for on the platform we run on, never by the BSD number.
//
// All functions are free of state and may be called from any thread.

// Client error types, as telemetry and the request manager report them. Numbers never change.
enum class ClientErrorType : int32_t {
    TimedOut = 1,
    NotPermitted = 4,
    BadDescriptor = 7,
    AccessDenied = 9,  // also an unreachable host
    NetworkDown = 23,
    NetworkUnreachable = 24,
    Unknown = 30,  // 65534, a failure the network client could not name
    NotConnected = 31,
    ConnectionReset = 32,
    NotAClientError = 34,
};

struct ClientErrorCondition {
    // The number on this platform (an errno value, or 65534 which has none).
    int code;
    // The number the framework's first platform (BSD) gave the same condition.
    int bsdCode;
    const char* name;
    ClientErrorType type;
    // Counted as a client error: no usable answer came from the server.
    bool clientError;
    // A request through a proxy that failed so makes the proxy manager move on to the
    // next proxy of the answer.
    bool proxyFailover;
};

// The table, one row per condition; codes not in it are not client errors.
const ClientErrorCondition* clientErrorTable(size_t& count);
// The row of a platform code, or null.
const ClientErrorCondition* findClientErrorCondition(int code);

// Whether a code (an error code or an HTTP status) marks a failure on the client's side: no
// usable answer came from the server. True only for the table's client errors; every HTTP
// status the network returns as a final answer (1xx are never final) is false.
bool isClientError(int code);
// The code's type; NotAClientError for codes that are not client errors.
ClientErrorType getClientErrorType(int code);
// The failure looks like a name lookup or time-out problem of the network path rather than a
// refusal of the server: the types 1, 4, 7, 9, 24, 30 and 32.
bool isDNSOrTimeoutError(int code);
// One of the six conditions on which a proxied request fails over to the next proxy.
bool isProxyFailoverError(int code);

}  // namespace network
