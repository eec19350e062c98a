#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace network {

// How the request manager classifies the TLS error codes of failed exchanges (OpenSSL's packed
// error codes), beside the client errors of Core/NetworkClientErrors.h, and the code under
// which it classifies a failure the HTTP library reported. The numbers these functions answer
// leave the process in telemetry and never change. Callable from any thread.

// The kind of a TLS failure: 9 the server's certificate failed verification, 11 the stream
// ended without the TLS close (a truncated read), 12 the server's stapled OCSP answer was
// invalid; 10 the same verification failure as 9 in the older library's numbering; 13 for
// every other code.
int32_t getSSLErrorType(int code);
bool isSSLError(int code);

// The code under which a transport failure is classified, from the error the transport
// reported with its category: success as 0; system and generic errors by their errno value; a TLS stream
// the server cut without the TLS close by the TLS library's "unexpected end of stream" code (a
// truncated TLS stream, never EPERM); other TLS failures by the TLS library's code; a connection
// the server closed too early as ECONNABORTED; a host name that did not resolve as 1, the
// number resolution failures have always been reported with; anything else the transport
// cannot name as 65534.
int transportErrorCode(const std::error_code& error);

}  // namespace network
