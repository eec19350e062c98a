#pragma once

#include <memory>

#include <pplx/pplx.h>
#include <boost/asio/io_context.hpp>

namespace network {
namespace transport {

// The I/O contexts of the transport's sockets, TLS streams, resolver completions and timers,
// each run by one thread of its own. On the HTTP library's large shared pool each completion
// of one connection landed on whichever of its threads was free, so a transfer paid a thread
// hand-off (a futex wake-up) per read. Every client takes one context for everything of its
// own (connections and their pool, exchanges and their time-outs, name resolution), so a
// connection's completions stay on one thread and its timers run beside its sockets, while
// clients that take different contexts work on different processor cores. The library's
// pool keeps its size for the code that blocks on it.
//
// Handlers run here must not wait for another operation of the transport: the thread they
// would wait for may be their own.
//
// Made on first use and never destroyed, so that a socket or timer destroyed late in the
// process's exit still finds its context; the threads are stopped and joined when the process
// exits (before the static objects made earlier than the first use are destroyed), and
// handlers still queued then are dropped unrun.

// The context of process-wide work of the transport (the address cache, a resolver made
// without a client); the first of the contexts.
boost::asio::io_context& transport_io();
// The context for a new client: each context in turn.
boost::asio::io_context& next_transport_io();

// Where the transport's own continuation of a task it waited for runs (the body's reader took
// a piece it could not take at once, an upload's source gave its next piece): on the thread of
// `io`, like the rest of the exchange. On the HTTP library's pool each such wake-up landed on
// whichever of its forty threads had waited longest, so a transfer whose reader was slower
// than the network read and decrypted on a cold thread for every piece. One per context, made
// with it.
std::shared_ptr<pplx::scheduler_interface> io_scheduler(boost::asio::io_context& io);

// The number of contexts, and of threads that run them.
constexpr int kTransportIoThreads = 2;

}  // namespace transport
}  // namespace network
