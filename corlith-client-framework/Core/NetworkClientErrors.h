#pragma once

namespace network {

// Whether a code (an error code or an HTTP status) marks a failure on the client's
// side: no usable answer came from the server. True only for the socket-level codes
// the network client reports; every HTTP status is false.
bool isClientError(int code);

}  // namespace network
