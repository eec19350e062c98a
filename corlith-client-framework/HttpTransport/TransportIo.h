#pragma once

#include <boost/asio/io_context.hpp>

namespace network {
namespace transport {

// The I/O context of every socket, TLS stream, resolver completion and timer of the transport,
// run by a small fixed set of threads of its own. On the HTTP library's large shared pool each
// completion of one connection landed on whichever of its threads was free, so a transfer paid
// a thread hand-off (a futex wake-up) per read; with few threads the completions of a
// connection stay on the thread that waits on the sockets. The library's pool keeps its size
// for the code that blocks on it.
//
// Handlers run here must not wait for another operation of the transport: with so few threads
// they would wait for themselves.
//
// Made on first use and never destroyed, so that a socket or timer destroyed late in the
// process's exit still finds its context; its threads are stopped and joined when the process
// exits (before the static objects made earlier than the first use are destroyed), and
// handlers still queued then are dropped unrun.
boost::asio::io_context& transport_io();

// The number of threads that run transport_io().
constexpr int kTransportIoThreads = 2;

}  // namespace transport
}  // namespace network
