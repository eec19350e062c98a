#pragma once

#include <cstdint>
#include <string>

namespace network {

// How the request manager classifies the error codes of failed exchanges. Client error codes
// are the system's error numbers (and 65534) that the transport reports for failed resolves,
// connections and reads; TLS error codes are OpenSSL's packed error codes. The numbers these
// functions answer leave the process in telemetry and never change. Callable from any thread.

// The kind of a client error: 1 time-out, 4 permission (also a failed resolve), 7 bad
// descriptor, 9 access or host unreachable, 23 network down, 24 network unreachable, 30 the
// framework's own 65534, 31 not connected, 32 connection reset; 34 for every other code.
int32_t getClientErrorType(int code);

// A client error of a kind that says the host could not be reached or did not answer in
// time (types 1, 4, 7, 9, 24, 30 and 32).
bool isDNSOrTimeoutError(int code);

// The kind of a TLS failure: 9 the server's certificate failed verification, 11 the stream
// ended without the TLS close (a truncated read), 12 the server's stapled OCSP answer was
// invalid; 10 the same verification failure as 9 in the older library's numbering; 13 for
// every other code.
int32_t getSSLErrorType(int code);
bool isSSLError(int code);

// The code under which a failure the HTTP library reported is classified. The library hands
// over only the number of the error, without its category, and a TLS stream cut short comes
// as 1, the number of a permission error: over TLS (outside a resolve) it becomes the TLS
// library's "unexpected end of stream" code, so it reads as a truncated TLS stream and never
// as EPERM. Every other code is kept.
int transportErrorCode(int libraryCode, const std::string& message, bool overTls);

}  // namespace network
