#pragma once

#include <functional>

namespace network {
namespace transport {

// A caller's thread that waits for the answers of requests it sent, and reads them itself: the
// wait for a socket's next bytes, which the I/O thread would otherwise sleep in, is handed to
// it, so an answer wakes the caller alone (Network/Interfaces/WaitingThread.h is the one). The
// I/O thread keeps everything else of the exchange: its time-out and a cancel end the wait by
// shutting the socket down, which wakes the caller as the peer's bytes would.
class caller_reader {
public:
    // Called with true on the reader's thread once the socket may be read without waiting, or
    // with false when the thread stops waiting first (from the thread, as it stops): the read
    // then goes to the I/O thread. Called exactly once.
    using resume = std::function<void(bool readable)>;

    virtual ~caller_reader() = default;
    // Whether the thread waits for answers now, and so takes reads.
    virtual bool waits_for_reads() const = 0;
    // Takes the wait for `socket` to be readable, while waits_for_reads().
    virtual void take_read(int socket, resume ready) = 0;
};

// The calling thread's reader while it waits for answers, else null: a read of a connection
// started on the thread may wait there (asio_connection::read_more_locked).
caller_reader* this_thread_caller_reader();
// Set and cleared by the reader on its own thread.
void set_this_thread_caller_reader(caller_reader* reader);

}  // namespace transport
}  // namespace network
