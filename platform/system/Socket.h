#pragma once

#include <cstddef>
#include <system_error>

// Connected sockets, by their descriptors.
//
// Errors: the functions return a std::error_code holding the system's error number
// (std::system_category()); on failure the results are left unchanged.
namespace platform {

// The bytes written to the stream socket `descriptor` that its peer has not acknowledged yet,
// sent or still waiting to go: 0 when the socket holds nothing of ours.
std::error_code bytesAwaitingAcknowledgement(int descriptor, std::size_t& bytes);

// A second descriptor for the socket `descriptor`, closed on exec: the socket stays open until
// both are closed.
std::error_code duplicateSocket(int descriptor, int& duplicate);

// Closes the socket `descriptor`, which nothing else owns.
std::error_code closeSocket(int descriptor);

}  // namespace platform
