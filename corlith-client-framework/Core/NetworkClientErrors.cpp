/*
 * Answers questions about a failure code by looking it up in one constant table. Client error,
 * type and proxy failover are each read from their own column of the row found, and the DNS or
 * time-out question builds on the type. A code without a row gets the negative answer: false, or
 * NotAClientError.
 */
#include "Core/NetworkClientErrors.h"

#include <cerrno>
#include <iterator>

namespace network {

namespace {

// Fills both number columns of its row, since this failure has no errno value on either platform.
constexpr int kUnnamedClientFailure = 65534;

// The BSD numbers are those the framework's error codes were first written with; `code` is
// what the same condition is called here.
constexpr ClientErrorCondition kConditions[] = {
    // code               bsd    name            type                                   client  failover
    {EPERM, 1, "EPERM", ClientErrorType::NotPermitted, true, true},
    {ESRCH, 3, "ESRCH", ClientErrorType::NotAClientError, false, true},
    {EBADF, 9, "EBADF", ClientErrorType::BadDescriptor, true, true},
    {EACCES, 13, "EACCES", ClientErrorType::AccessDenied, true, false},
    {ENETDOWN, 50, "ENETDOWN", ClientErrorType::NetworkDown, true, false},
    {ENETUNREACH, 51, "ENETUNREACH", ClientErrorType::NetworkUnreachable, true, true},
    {ECONNRESET, 54, "ECONNRESET", ClientErrorType::ConnectionReset, true, false},
    {ENOTCONN, 57, "ENOTCONN", ClientErrorType::NotConnected, true, false},
    {ETIMEDOUT, 60, "ETIMEDOUT", ClientErrorType::TimedOut, true, true},
    {EHOSTUNREACH, 65, "EHOSTUNREACH", ClientErrorType::AccessDenied, true, false},
    {kUnnamedClientFailure, kUnnamedClientFailure, "unnamed", ClientErrorType::Unknown, true, true},
};

}  // namespace

const ClientErrorCondition* clientErrorTable(size_t& count) {
    count = std::size(kConditions);
    return kConditions;
}

// Compares the platform's number only, never `bsdCode`. The row returned belongs to the static
// table, so it stays valid and is not the caller's to free.
const ClientErrorCondition* findClientErrorCondition(int code) {
    for (const ClientErrorCondition& condition : kConditions) {
        if (condition.code == code) return &condition;
    }
    return nullptr;
}

bool isClientError(int code) {
    const ClientErrorCondition* condition = findClientErrorCondition(code);
    return condition && condition->clientError;
}

// ESRCH has a row whose type is NotAClientError, so that answer does not prove the code is missing
// from the table; ESRCH still counts for proxy failover.
ClientErrorType getClientErrorType(int code) {
    const ClientErrorCondition* condition = findClientErrorCondition(code);
    return condition ? condition->type : ClientErrorType::NotAClientError;
}

// NetworkDown and NotConnected are client errors as well, yet they fall to the default and give
// false.
bool isDNSOrTimeoutError(int code) {
    switch (getClientErrorType(code)) {
        case ClientErrorType::TimedOut:
        case ClientErrorType::NotPermitted:
        case ClientErrorType::BadDescriptor:
        case ClientErrorType::AccessDenied:
        case ClientErrorType::NetworkUnreachable:
        case ClientErrorType::Unknown:
        case ClientErrorType::ConnectionReset: return true;
        default: return false;
    }
}

bool isProxyFailoverError(int code) {
    const ClientErrorCondition* condition = findClientErrorCondition(code);
    return condition && condition->proxyFailover;
}

}  // namespace network
