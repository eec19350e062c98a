#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "HttpTransport/BodyLender.h"
#include "HttpTransport/ReceiveBuffer.h"

namespace network {
namespace transport {

class connection_slot;
class parked_read;
class tls_session_cache;
class tls_session_sink;
class tls_verify_callback;
struct tls_read_source;

// One TCP connection, used by one exchange at a time and kept in its client's pool between
// exchanges. Its byte stream is layered: the TCP socket, and once `upgrade_to_tls` ran, TLS over
// it; every read and write goes through the top layer. A proxy tunnel speaks on the plain socket
// first and upgrades the same connection after the proxy's answer.
//
// Every operation holds the connection's lock while it starts I/O or changes flags; completion
// handlers run later on the I/O service's threads without it. `close` may come from another
// thread while an operation is pending (a time-out, a cancellation): it shuts the socket down
// at once, which ends every pending operation with an error, and leaves the descriptor to the
// destructor, when no operation can be using it any more. An operation started on a closed
// connection completes with operation aborted, and so does a read that was waiting when it
// closed: the end of the stream a read reports is always the peer's. Handlers are never called inside the call that
// starts the operation.
//
// One read may run beside a write (`read_beside_write`, for an answer that comes while a body
// goes out). Over TLS both go through one engine, so writes and that read take every step,
// their start included, on the connection's strand, where no two run at once; other reads
// never overlap a write.
class asio_connection : public std::enable_shared_from_this<asio_connection> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;

    explicit asio_connection(boost::asio::io_context& io);
    ~asio_connection();
    asio_connection(const asio_connection&) = delete;
    asio_connection& operator=(const asio_connection&) = delete;

    // Puts TLS over the socket, from the client's `context` (TlsContext.h). The handshake offers
    // the session of `sessions` and the sessions the server gives go there once the chain was
    // accepted (accept_tls_sessions); none are offered or kept when it is null.
    void upgrade_to_tls(std::shared_ptr<boost::asio::ssl::context> context,
                        std::shared_ptr<tls_session_cache> sessions = nullptr);
    bool has_tls() const;
    // The handshake's chain was accepted (or the session it resumed was one the same judging
    // settings accepted): the sessions the server gives this connection may be resumed.
    void accept_tls_sessions();

    // The pool's slot this connection takes (AsioConnectionPool.h), held for the connection's
    // life; a connection keeps the first it is given.
    void hold_slot(std::shared_ptr<connection_slot> slot);
    // Gives the slot up for the connection that replaces this one (a request sent again after
    // this connection went stale): it no longer waits on a caller, and this connection, never
    // to be used again, holds none afterwards. Null when it held none.
    std::shared_ptr<connection_slot> hand_over_slot();
    // The exchange on this connection waits on its caller, or no longer
    // (connection_slot::waits_on_caller); nothing without a slot.
    void waits_on_caller(bool waiting);

    void async_connect(const boost::asio::ip::tcp::endpoint& endpoint, completion handler);
    // Starts the client handshake for `host`: OCSP stapling requested, the host as server name
    // when `server_name` is set and the host is not an address literal, and the server's chain
    // judged by `verify` (kept for the connection's life), or not at all when it is null.
    void start_handshake(const std::string& host, bool server_name, std::shared_ptr<tls_verify_callback> verify,
                         completion handler);
    // Writes every readable byte of `buffer` and consumes what was written. The buffer must
    // outlive the operation.
    void async_write(receive_buffer& buffer, completion handler);
    // Writes every readable byte of `buffer` at once on the calling thread, without waiting and
    // without a completion, when that cannot block: a short message, an open connection whose
    // socket has nothing of ours left to send, and no operation pending. Returns whether it
    // wrote; `error` is the write's failure (the connection is then closed). When it did not
    // write, nothing was touched and `async_write` is the way.
    bool write_now(receive_buffer& buffer, boost::system::error_code& error);
    // Writes every byte of `bytes`, whose storage must outlive the operation.
    void async_write(boost::asio::const_buffer bytes, completion handler);
    // Appends at least one byte and at most `most` to `buffer`, while a write may be pending.
    // Not beside another read.
    void read_beside_write(receive_buffer& buffer, size_t most, completion handler);
    // Reads into `buffer` until it holds `delimiter` within its first `limit` bytes (at once
    // when it already does). Fails with message_size when `limit` bytes came without it.
    void read_until(receive_buffer& buffer, const std::string& delimiter, size_t limit, completion handler);
    // Where what a read waits for ends: the offset just past it in the first `size` bytes of
    // `data`, or npos; the first `searched` bytes were searched before and held no end.
    using end_finder = std::function<size_t(const char* data, size_t size, size_t searched)>;
    // The same for an end that `find_end` knows (a response head's, responseHeadEnd).
    void read_until(receive_buffer& buffer, end_finder find_end, size_t limit, completion handler);
    // Appends exactly `count` more bytes to `buffer`, or fails (end of file included).
    void read_exactly(receive_buffer& buffer, size_t count, completion handler);
    // Appends at least `least` bytes (at least one when `least` is 0) and at most `most` (at
    // once with nothing when `most` is 0): past `least` it goes on only while more bytes are
    // already waiting, so a fast transfer arrives in big pieces and a slow one without delay.
    // The end of the stream after `least` bytes is left for the next read to report.
    void read(receive_buffer& buffer, size_t least, size_t most, completion handler);
    // The same into lent memory (a response body's reader's), which must have room for `most`
    // bytes and outlive the operation.
    void read(lent_space& space, size_t least, size_t most, completion handler);

    // Hands each later write to the network at once instead of holding a short one back until
    // the peer acknowledged what went before. A body goes out one TLS record (16 KiB) at a time,
    // each shorter than a loopback segment, so with the hold every record after the first waits
    // for an acknowledgement while the server, having read everything, sleeps. Stays for the
    // connection's life. Never throws.
    void send_without_delay();
    // While a body goes out over TLS, TLS writes its records into a buffer of the connection's
    // own, which the connection sends on the socket four records (64 KiB of body) to a write:
    // through the TLS stream each 16 KiB record is a socket write and a completion of its own,
    // and is copied twice more on its way. What TLS writes meanwhile for a read beside the body (a key
    // update it answers) lands in the same buffer, in order, and goes out with the next step or
    // at the end. To be called on the connection's strand (from a write's completion): false
    // without TLS or off the strand, and the body then goes out through the TLS stream.
    bool begin_body_batches();
    // Writes every readable byte of `buffer` as the next piece of a body and consumes it: as one
    // batch of records after `begin_body_batches`, else as `async_write` does.
    void async_write_body(receive_buffer& buffer, completion handler);
    // Ends the batches: with `flush`, what TLS wrote since the last piece goes out first; then
    // TLS writes through its stream again. Completes at once without batches.
    void end_body_batches(bool flush, completion handler);
    // Nothing more is to be written (a write failed): what TLS still holds for the socket is
    // dropped, or every later read would first try to send it and fail as the write did.
    void abandon_writes();
    // Ends the writing side for good: a pending write and every later one fail (broken pipe),
    // even one the peer stopped taking bytes of, which nothing else would end; reads go on. Not
    // reusable from now on. Never throws.
    void stop_writing();
    // Not reusable from now on; pending and later operations fail. Never throws.
    void close();
    // A read parked for a caller's thread (CallerReads.h) runs here and now, on what the socket
    // holds, whether or not the caller sleeps on it: the time-out's last look before it fails
    // the exchange. Nothing when no read is parked.
    void take_back_parked_read();
    // Cancels pending operations. Never throws.
    void cancel();
    // For an idle connection about to be reused or pooled: still open, nothing arrived on it (in
    // the socket or the TLS layer) and the peer has not closed it. Over TLS a byte that came
    // is taken in, so a connection found not alive is not to be used again.
    bool is_alive();

    bool is_reused() const;
    void set_reused(bool reused);
    bool keep_alive() const;
    void set_keep_alive(bool keep_alive);
    bool is_closed() const;
    // The negotiated cipher suite's name; empty without TLS or before the handshake.
    std::string negotiated_cipher() const;
    // What a client's native-handle option callback receives: the TLS stream when there is one,
    // else the socket.
    void* native_handle_for_options();

private:
    template <typename Operation>
    void with_stream(Operation&& operation);
    // After a connect: the I/O thread's watch of the socket wakes it for bytes that come, not for
    // room to write that opens (after every acknowledgement of ours).
    void watch_reads_only(const boost::asio::ip::tcp& protocol);
    // `write(stream, done)` starts the write on the stream.
    template <typename Write>
    void start_write(Write write, completion handler);
    // `in_completion`: called from a completion handler, where the handler may run at once;
    // otherwise it is posted, as it must not run inside the call that starts the operation.
    void continue_read_until(receive_buffer& buffer, end_finder find_end, size_t limit, size_t searched,
                             completion handler, bool in_completion);
    // The reads into a receive buffer and into lent memory, alike.
    template <typename Buffer>
    void start_read(Buffer& buffer, size_t least, size_t most, completion handler);
    template <typename Buffer>
    void continue_read(Buffer& buffer, size_t least, size_t most, size_t got, completion handler, bool in_completion);
    // The wait of both reads, with the lock held by `lock`: one asynchronous read of at most
    // `most` bytes into `buffer`, whose completion commits them and calls
    // `resume(connection, error, bytes read, handler)`. A closed connection finishes `handler`
    // with operation_aborted, a buffer that cannot grow with no_memory.
    template <typename Buffer, typename Resume>
    void read_more_locked(std::unique_lock<std::mutex>& lock, Buffer& buffer, size_t most, completion handler,
                          bool in_completion, Resume resume);
    // A read handed to a caller's thread (caller_reader) goes on there once the socket is
    // readable: what the socket and TLS hold now, or the wait again when that was nothing. When
    // the caller stopped waiting first (`readable` false), the I/O thread waits instead.
    template <typename Buffer, typename Resume>
    void read_on_caller(Buffer& buffer, size_t most, completion handler, Resume resume, bool readable);
    // The I/O thread watches a parked read's socket (watch_parked_locked, with the lock held)
    // and, on readiness, takes the read back unless its caller sleeps on it.
    void watch_parked_locked();
    void on_parked_readable(const boost::system::error_code& error);
    // TLS holds bytes of the peer's that the socket's readiness no longer shows. Holds the lock.
    bool tls_holds_bytes_locked() const;
    // Reads without waiting until `got` reaches `most`, `enough()` holds after a read, or the
    // stream has nothing more now (would_block in `error`), or fails (no_memory when the buffer
    // cannot grow). Holds the lock.
    template <typename Buffer, typename Enough>
    void drain_locked(Buffer& buffer, size_t most, size_t& got, boost::system::error_code& error, Enough enough);
    // The wait of a read_until, whose drain stops once the buffer holds the end.
    struct until_end;
    // The socket stays in non-blocking mode once set: synchronous reads then end with
    // would_block, and asynchronous operations are unaffected. Holds the lock.
    bool make_non_blocking_locked();
    void finish(completion handler, const boost::system::error_code& error, bool in_completion);
    // What a read that ended with `error` reports: operation_aborted once this side closed the
    // connection, whatever the stream said, so the end of a stream only ever means the peer's
    // close. Every read's completion passes through here.
    boost::system::error_code read_ended(const boost::system::error_code& error) const;
    // Encrypts the next batch of `buffer`'s bytes and sends it with what TLS wrote before; goes
    // on until the buffer is empty or a write failed. On the strand.
    void send_body_batch(receive_buffer& buffer, completion handler);
    // Sends what TLS wrote since the last piece until nothing is left, then gives TLS its own
    // write side back. On the strand.
    void flush_body_batches(completion handler);
    // Sends what TLS wrote into the batch buffer on the socket, then `sent` on the strand. Holds
    // the lock.
    void send_batch_locked(completion sent);
    // TLS writes through its stream again; the batch buffers go. Holds the lock, on the strand.
    void restore_tls_writes_locked();
    void post(completion handler, const boost::system::error_code& error);

    boost::asio::io_context& mIo;
    boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
    mutable std::mutex mMutex;
    boost::asio::ip::tcp::socket mSocket;
    std::shared_ptr<boost::asio::ssl::context> mTlsContext;
    // Outlives the TLS stream, whose TLS object hands it sessions.
    std::unique_ptr<tls_session_sink> mSessionSink;
    std::shared_ptr<connection_slot> mSlot;
    // Where TLS takes what it reads (see upgrade_to_tls); outlives the TLS stream, whose TLS
    // object reads through it.
    std::unique_ptr<tls_read_source> mTlsReadSource;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> mTls;
    std::shared_ptr<tls_verify_callback> mVerify;
    bool mReused = false;
    bool mKeepAlive = true;
    bool mClosed = false;
    bool mNonBlocking = false;
    // The read handed to a caller's thread, until someone takes it; and whether the I/O
    // thread's wait for the socket's readiness is pending, on a descriptor of its own made at the
    // first parked read (see watch_parked_locked). Both are read and written atomically only
    // (std::atomic_load and the like for the pointer).
    std::shared_ptr<parked_read> mParked;
    std::atomic<bool> mParkWatch{false};
    std::unique_ptr<boost::asio::posix::stream_descriptor> mParkWatcher;
    // While body batches run: the TLS stream's own write side, set aside (its read side keeps
    // it alive), what TLS wrote since the last piece, and the piece the socket is sending.
    BIO* mBatchPair = nullptr;
    std::vector<uint8_t> mBatchOut;
    std::vector<uint8_t> mBatchSending;
};

}  // namespace transport
}  // namespace network
