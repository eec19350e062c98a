#include "HttpTransport/AsioConnection.h"

#include <algorithm>
#include <type_traits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "HttpTransport/AsioConnectionPool.h"
#include "HttpTransport/CallerReads.h"
#include "HttpTransport/HostName.h"
#include "HttpTransport/TlsContext.h"
#include "platform/system/Socket.h"

namespace network {
namespace transport {
namespace {

// The most one read of a delimited head takes from the connection: the first read of one
// takes a little, as most heads are short (and a buffer grown by 16 KiB for each response cost
// the allocator fresh pages every time), later reads take more.
constexpr size_t kFirstDelimitedReadSize = 4 * 1024;
constexpr size_t kDelimitedReadSize = 16 * 1024;
// The most one system read of a body takes.
constexpr size_t kMostPerRead = 1024 * 1024;
// The longest message `write_now` sends: with nothing of ours queued in the socket, the kernel
// takes this much (and TLS's framing around it) in one call; socket buffers start at 16 KiB.
constexpr size_t kMostWrittenNow = 8 * 1024;
// The body bytes whose TLS records one socket write of a body batch sends: four records, one
// loopback segment, and small enough that the bytes, their records and the socket's copy of
// them stay in the processor's cache (1 MiB pieces cost more time than they saved calls).
constexpr size_t kBodyBatchSize = 64 * 1024;

// The write side TLS has during body batches: everything it writes is appended to the
// connection's batch buffer, which the connection sends on the socket itself.
int batch_write(BIO* bio, const char* data, int size) {
    if (size <= 0) return 0;
    auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(bio));
    out->insert(out->end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
    return size;
}

long batch_control(BIO* bio, int command, long, void*) {
    auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_RESET: out->clear(); return 1;
        case BIO_CTRL_WPENDING: return static_cast<long>(out->size());
        default: return 0;
    }
}

int batch_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* batch_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "body batch");
        if (made && (BIO_meth_set_write(made, batch_write) != 1 || BIO_meth_set_ctrl(made, batch_control) != 1 ||
                     BIO_meth_set_create(made, batch_create) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

}  // namespace

// Where TLS takes the bytes it reads. The TLS stream feeds TLS through a buffer pair of its own:
// every record came from the socket into the stream's input buffer, was copied into the pair,
// and from there into TLS's record buffer before it was decrypted. While a body is drained
// (`drain_locked`), TLS reads the socket itself, straight into its record buffer, once it has
// taken what the stream put into the pair before; at any other time it reads the pair alone, as
// the stream expects. The stream reads the socket only after TLS found the pair empty and asked
// for more, and its input buffer is no larger than the pair, so nothing of the stream's is ever
// left behind bytes read here.
struct tls_read_source {
    // The TLS side of the stream's pair, held once here for the reader's life.
    BIO* pair = nullptr;
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool direct = false;
    // A failure of the socket met by a direct read: it is reported once, and the stream's own
    // read that follows would meet only the end of the stream.
    boost::system::error_code failure;
};

namespace {

int source_read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto* source = static_cast<tls_read_source*>(BIO_get_data(bio));
    const int taken = BIO_read(source->pair, out, size);
    if (taken > 0 || !BIO_should_retry(source->pair)) return taken;
    if (source->direct) {
        boost::system::error_code error;
        const size_t read = source->socket->read_some(boost::asio::buffer(out, static_cast<size_t>(size)), error);
        if (read > 0) return static_cast<int>(read);
        // The end of the stream stays where it is, for the stream's own read to meet and report
        // (a cut, or the end after TLS's close) as it always does.
        if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again &&
            error != boost::asio::error::eof && error != boost::asio::error::interrupted) {
            source->failure = error;
        }
    }
    BIO_set_retry_read(bio);
    return -1;
}

long source_control(BIO* bio, int command, long, void*) {
    auto* source = static_cast<tls_read_source*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return source && source->pair ? static_cast<long>(BIO_ctrl_pending(source->pair)) : 0;
        default: return 0;
    }
}

int source_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int source_destroy(BIO* bio) {
    auto* source = static_cast<tls_read_source*>(BIO_get_data(bio));
    if (source && source->pair) {
        BIO_free(source->pair);
        source->pair = nullptr;
    }
    return 1;
}

const BIO_METHOD* source_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls read source");
        if (made &&
            (BIO_meth_set_read(made, source_read) != 1 || BIO_meth_set_ctrl(made, source_control) != 1 ||
             BIO_meth_set_create(made, source_create) != 1 || BIO_meth_set_destroy(made, source_destroy) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

}  // namespace

asio_connection::asio_connection(boost::asio::io_context& io)
    : mIo(io), mStrand(boost::asio::make_strand(io)), mSocket(io) {}

asio_connection::~asio_connection() {
    close();
    // Its pending wait ends aborted, and finds the connection gone.
    mParkWatcher.reset();
    mTls.reset();
    boost::system::error_code ignored;
    mSocket.close(ignored);
}

void asio_connection::upgrade_to_tls(std::shared_ptr<boost::asio::ssl::context> context,
                                     std::shared_ptr<tls_session_cache> sessions) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTlsContext = std::move(context);
    if (sessions) mSessionSink = std::make_unique<tls_session_sink>(std::move(sessions));
    mTls = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(mSocket, *mTlsContext);
    // The stream asks TLS to free its record buffers whenever they run empty, so every read and
    // write of a kept-alive connection allocated them anew (tens of KiB, which the allocator
    // then handed back to the system and faulted in again). They stay for the connection's
    // life instead.
    SSL* ssl = mTls->native_handle();
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    // TLS reads through a source of ours (see tls_read_source); without one it reads the pair.
    const BIO_METHOD* method = source_method();
    BIO* reader = method ? BIO_new(method) : nullptr;
    BIO* pair = SSL_get_rbio(ssl);
    if (reader && pair && BIO_up_ref(pair) == 1) {
        mTlsReadSource = std::make_unique<tls_read_source>();
        mTlsReadSource->pair = pair;
        mTlsReadSource->socket = &mSocket;
        BIO_set_data(reader, mTlsReadSource.get());
        // The stream's pair is held once for each side: the read side's reference goes with
        // this, the reader's own keeps the pair alive (and the write side's stays TLS's).
        SSL_set0_rbio(ssl, reader);
        // A direct read takes what the socket holds up to the record buffer's size, which
        // already has room for the largest record: about one system call per record, where
        // reading each record's header first took two.
        SSL_set_read_ahead(ssl, 1);
    } else if (reader) {
        BIO_free(reader);
    }
}

bool asio_connection::has_tls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTls != nullptr;
}

void asio_connection::accept_tls_sessions() {
    tls_session_sink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        sink = mSessionSink.get();
    }
    if (sink) sink->accept();
}

void asio_connection::hold_slot(std::shared_ptr<connection_slot> slot) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mSlot) mSlot = std::move(slot);
}

std::shared_ptr<connection_slot> asio_connection::hand_over_slot() {
    std::shared_ptr<connection_slot> slot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        slot = std::move(mSlot);
    }
    if (slot) slot->waits_on_caller(false);
    return slot;
}

void asio_connection::waits_on_caller(bool waiting) {
    std::shared_ptr<connection_slot> slot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        slot = mSlot;
    }
    if (slot) slot->waits_on_caller(waiting);
}

template <typename Operation>
void asio_connection::with_stream(Operation&& operation) {
    if (mTls) {
        operation(*mTls);
    } else {
        operation(mSocket);
    }
}

void asio_connection::post(completion handler, const boost::system::error_code& error) {
    boost::asio::post(mIo, [handler = std::move(handler), error] { handler(error); });
}

void asio_connection::async_connect(const boost::asio::ip::tcp::endpoint& endpoint, completion handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) {
        post(std::move(handler), boost::asio::error::operation_aborted);
        return;
    }
    std::shared_ptr<asio_connection> self = shared_from_this();
    mSocket.async_connect(endpoint, [self, protocol = endpoint.protocol(),
                                     handler = std::move(handler)](const boost::system::error_code& error) {
        if (!error) self->watch_reads_only(protocol);
        handler(error);
    });
}

void asio_connection::watch_reads_only(const boost::asio::ip::tcp& protocol) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed || mNonBlocking) return;
    // The connect left the socket watched for room to write as well, which stays for its life: then
    // every acknowledgement of a request woke the I/O thread, for nothing while a caller's thread
    // reads the answer (caller_reader). Registered again, it is watched for writes only once a write
    // has to wait. Nothing is pending on it between the connect and the next step.
    boost::system::error_code error;
    const boost::asio::ip::tcp::socket::native_handle_type descriptor = mSocket.release(error);
    if (error) return;
    mSocket.assign(protocol, descriptor, error);
    if (error) {
        // The next step fails on the closed socket and reports it.
        platform::closeSocket(descriptor);
        mClosed = true;
    }
}

void asio_connection::start_handshake(const std::string& host, bool server_name,
                                      std::shared_ptr<tls_verify_callback> verify, completion handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed || !mTls) {
        post(std::move(handler), boost::asio::error::operation_aborted);
        return;
    }
    SSL* ssl = mTls->native_handle();
    SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
    mVerify = std::move(verify);
    attach_verify_callback(ssl, mVerify.get());
    SSL_set_verify(ssl, mVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    const std::string bare = bare_host(host);
    if (server_name && !bare.empty() && !is_ip_literal(bare)) SSL_set_tlsext_host_name(ssl, bare.c_str());
    if (mSessionSink) mSessionSink->attach(ssl);
    mTls->async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
}

template <typename Write>
void asio_connection::start_write(Write write, completion handler) {
    std::shared_ptr<asio_connection> self = shared_from_this();
    boost::asio::dispatch(mStrand, [self, write, handler = std::move(handler)]() mutable {
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (self->mClosed) {
            boost::asio::post(self->mStrand,
                              [handler = std::move(handler)] { handler(boost::asio::error::operation_aborted); });
            return;
        }
        self->with_stream([&](auto& stream) {
            write(stream, boost::asio::bind_executor(
                              self->mStrand, [self, handler = std::move(handler)](
                                                 const boost::system::error_code& error, size_t) { handler(error); }));
        });
    });
}

void asio_connection::async_write(receive_buffer& buffer, completion handler) {
    start_write([&buffer](auto& stream, auto done) { boost::asio::async_write(stream, buffer, std::move(done)); },
                std::move(handler));
}

bool asio_connection::write_now(receive_buffer& buffer, boost::system::error_code& error) {
    if (buffer.size() > kMostWrittenNow) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed || !mSocket.is_open() || !make_non_blocking_locked()) return false;
    std::size_t queued = 0;
    if (platform::bytesAwaitingAcknowledgement(mSocket.native_handle(), queued) || queued != 0) return false;
    size_t written = 0;
    with_stream([&](auto& stream) { written = boost::asio::write(stream, buffer.data(), error); });
    buffer.consume(written);
    if (error) {
        // Over TLS a part of a record may be gone: nothing more can follow on this connection.
        mKeepAlive = false;
        mClosed = true;
        boost::system::error_code ignored;
        mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    return true;
}

void asio_connection::async_write(boost::asio::const_buffer bytes, completion handler) {
    start_write([bytes](auto& stream, auto done) { boost::asio::async_write(stream, bytes, std::move(done)); },
                std::move(handler));
}

bool asio_connection::begin_body_batches() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mTls || mClosed || mBatchPair || !mStrand.running_in_this_thread()) return false;
    const BIO_METHOD* method = batch_method();
    BIO* batch = method ? BIO_new(method) : nullptr;
    if (!batch) return false;
    BIO_set_data(batch, &mBatchOut);
    SSL* ssl = mTls->native_handle();
    mBatchPair = SSL_get_wbio(ssl);
    // The stream's pair is held once for each side: the write side's reference goes here and is
    // taken again at the end, while the read side's keeps the pair alive.
    SSL_set0_wbio(ssl, batch);
    return true;
}

void asio_connection::async_write_body(receive_buffer& buffer, completion handler) {
    std::shared_ptr<asio_connection> self = shared_from_this();
    boost::asio::dispatch(mStrand, [self, &buffer, handler = std::move(handler)]() mutable {
        std::unique_lock<std::mutex> lock(self->mMutex);
        if (!self->mBatchPair) {
            lock.unlock();
            self->async_write(buffer, std::move(handler));
            return;
        }
        lock.unlock();
        self->send_body_batch(buffer, std::move(handler));
    });
}

void asio_connection::send_body_batch(receive_buffer& buffer, completion handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    boost::system::error_code error;
    if (mClosed || !mBatchPair) error = boost::asio::error::operation_aborted;
    SSL* ssl = mTls->native_handle();
    size_t taken = 0;
    // TLS cannot write before it hears from the server (a renegotiation the server asked for):
    // the TLS stream, which reads for it, takes the rest of the body after what is written.
    bool handBack = false;
    ERR_clear_error();
    while (!error && buffer.size() > 0 && taken < kBodyBatchSize) {
        const int size = static_cast<int>(std::min(buffer.size(), kBodyBatchSize - taken));
        const int written = SSL_write(ssl, buffer.data().data(), size);
        if (written <= 0) {
            const int reason = SSL_get_error(ssl, written);
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                handBack = true;
                break;
            }
            const unsigned long code = ERR_get_error();
            error = code != 0
                        ? boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                        : boost::asio::error::make_error_code(boost::asio::error::broken_pipe);
            break;
        }
        buffer.consume(static_cast<size_t>(written));
        taken += static_cast<size_t>(written);
    }
    if (error) {
        boost::asio::post(mStrand, [handler = std::move(handler), error] { handler(error); });
        return;
    }
    std::shared_ptr<asio_connection> self = shared_from_this();
    send_batch_locked(
        [self, &buffer, handBack, handler = std::move(handler)](const boost::system::error_code& failed) mutable {
            if (failed || buffer.size() == 0) {
                handler(failed);
                return;
            }
            if (handBack) {
                {
                    std::lock_guard<std::mutex> lock(self->mMutex);
                    self->restore_tls_writes_locked();
                }
                self->async_write(buffer, std::move(handler));
                return;
            }
            self->send_body_batch(buffer, std::move(handler));
        });
}

void asio_connection::send_batch_locked(completion sent) {
    // TLS goes on writing into the other buffer while this one is sent.
    mBatchSending.swap(mBatchOut);
    mBatchOut.clear();
    boost::asio::async_write(
        mSocket, boost::asio::buffer(mBatchSending),
        boost::asio::bind_executor(
            mStrand, [sent = std::move(sent)](const boost::system::error_code& error, size_t) { sent(error); }));
}

void asio_connection::end_body_batches(bool flush, completion handler) {
    std::shared_ptr<asio_connection> self = shared_from_this();
    boost::asio::dispatch(mStrand, [self, flush, handler = std::move(handler)]() mutable {
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            if (self->mBatchPair && (!flush || self->mClosed)) self->restore_tls_writes_locked();
            if (!self->mBatchPair) {
                boost::asio::post(self->mStrand,
                                  [handler = std::move(handler)] { handler(boost::system::error_code()); });
                return;
            }
        }
        self->flush_body_batches(std::move(handler));
    });
}

void asio_connection::flush_body_batches(completion handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBatchOut.empty() || mClosed) {
        restore_tls_writes_locked();
        boost::asio::post(mStrand, [handler = std::move(handler)] { handler(boost::system::error_code()); });
        return;
    }
    std::shared_ptr<asio_connection> self = shared_from_this();
    send_batch_locked([self, handler = std::move(handler)](const boost::system::error_code& error) mutable {
        if (error) {
            {
                std::lock_guard<std::mutex> lock(self->mMutex);
                self->restore_tls_writes_locked();
            }
            handler(error);
            return;
        }
        self->flush_body_batches(std::move(handler));
    });
}

void asio_connection::restore_tls_writes_locked() {
    if (!mBatchPair) return;
    BIO_up_ref(mBatchPair);
    SSL_set0_wbio(mTls->native_handle(), mBatchPair);
    mBatchPair = nullptr;
    std::vector<uint8_t>().swap(mBatchOut);
    std::vector<uint8_t>().swap(mBatchSending);
}

void asio_connection::read_beside_write(receive_buffer& buffer, size_t most, completion handler) {
    std::shared_ptr<asio_connection> self = shared_from_this();
    boost::asio::dispatch(mStrand, [self, &buffer, most, handler = std::move(handler)]() mutable {
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (self->mClosed) {
            boost::asio::post(self->mStrand,
                              [handler = std::move(handler)] { handler(boost::asio::error::operation_aborted); });
            return;
        }
        auto space = buffer.prepare(std::max<size_t>(most, 1));
        self->with_stream([&](auto& stream) {
            stream.async_read_some(space, boost::asio::bind_executor(
                                              self->mStrand, [self, &buffer, handler = std::move(handler)](
                                                                 const boost::system::error_code& error, size_t read) {
                                                  buffer.commit(read);
                                                  handler(self->read_ended(error));
                                              }));
        });
    });
}

struct asio_connection::until_end {
    receive_buffer* buffer;
    end_finder find_end;
    size_t limit;
    // The bytes searched before, which held no end.
    size_t searched;

    void operator()(asio_connection& self, const boost::system::error_code& error, size_t, completion handler) {
        if (error) {
            handler(error);
            return;
        }
        self.continue_read_until(*buffer, std::move(find_end), limit, searched, std::move(handler), true);
    }
    // Whether the buffer holds the end now. Past it, what the socket holds belongs to the next
    // read: draining on to the socket's last byte cost two more system calls for every answer
    // whose head and body came in one piece.
    bool holds_end() {
        const size_t window = std::min(buffer->size(), limit);
        if (find_end(static_cast<const char*>(buffer->data().data()), window, std::min(searched, window)) !=
            std::string::npos) {
            return true;
        }
        searched = window;
        return false;
    }
};

void asio_connection::read_until(receive_buffer& buffer, const std::string& delimiter, size_t limit,
                                 completion handler) {
    end_finder find_end = [delimiter](const char* data, size_t size, size_t searched) {
        const size_t from = std::min(size, searched >= delimiter.size() ? searched - delimiter.size() + 1 : 0);
        const char* found = std::search(data + from, data + size, delimiter.begin(), delimiter.end());
        return found == data + size ? std::string::npos : static_cast<size_t>(found - data) + delimiter.size();
    };
    continue_read_until(buffer, std::move(find_end), limit, 0, std::move(handler), false);
}

void asio_connection::read_until(receive_buffer& buffer, end_finder find_end, size_t limit, completion handler) {
    continue_read_until(buffer, std::move(find_end), limit, 0, std::move(handler), false);
}

boost::system::error_code asio_connection::read_ended(const boost::system::error_code& error) const {
    // Our own close (a time-out's, a cancellation's) ends a waiting read as the peer's close
    // would, with the end of the stream or a cut TLS stream: taken for the peer's, it would make
    // a timed-out request a stale connection's, sent again, or a body framed by the close
    // complete. Whatever the read met after it is our close's.
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed ? boost::system::error_code(boost::asio::error::operation_aborted) : error;
}

void asio_connection::finish(completion handler, const boost::system::error_code& error, bool in_completion) {
    // Inside a completion the handler runs at once: posting it again costs a hand-off to
    // another pool thread (a futex wake-up) per read.
    if (in_completion) {
        handler(error);
    } else {
        post(std::move(handler), error);
    }
}

bool asio_connection::tls_holds_bytes_locked() const {
    if (!mTls) return false;
    SSL* ssl = mTls->native_handle();
    BIO* source = SSL_get_rbio(ssl);
    return SSL_has_pending(ssl) == 1 || (source && BIO_ctrl_pending(source) > 0);
}

template <typename Buffer, typename Resume>
void asio_connection::read_more_locked(std::unique_lock<std::mutex>& lock, Buffer& buffer, size_t most,
                                       completion handler, bool in_completion, Resume resume) {
    if (mClosed) {
        lock.unlock();
        finish(std::move(handler), boost::asio::error::operation_aborted, in_completion);
        return;
    }
    // A caller's thread that waits for this answer waits for the socket itself, in the same
    // sleep as for its answer: the I/O thread would sleep and wake for it, then wake the caller.
    // Not on the I/O thread, nor while TLS holds bytes a socket's readiness would not show, nor
    // while a body's records go out in batches.
    caller_reader* reader = this_thread_caller_reader();
    if (reader && reader->waits_for_reads() && !mBatchPair && !tls_holds_bytes_locked() &&
        !mIo.get_executor().running_in_this_thread() && make_non_blocking_locked()) {
        std::shared_ptr<asio_connection> self = shared_from_this();
        auto parked = std::make_shared<parked_read>(
            mSocket.native_handle(),
            [self, &buffer, most, handler = std::move(handler), resume = std::move(resume)](bool readable) mutable {
                self->read_on_caller(buffer, most, std::move(handler), std::move(resume), readable);
            });
        std::atomic_store(&mParked, parked);
        watch_parked_locked();
        reader->take_read(std::move(parked));
        return;
    }
    auto space = buffer.prepare(0);
    try {
        space = buffer.prepare(most);
    } catch (...) {
        lock.unlock();
        finish(std::move(handler), boost::asio::error::no_memory, in_completion);
        return;
    }
    std::shared_ptr<asio_connection> self = shared_from_this();
    with_stream([&](auto& stream) {
        stream.async_read_some(space, [self, &buffer, resume = std::move(resume), handler = std::move(handler)](
                                          const boost::system::error_code& error, size_t read) mutable {
            buffer.commit(read);
            resume(*self, self->read_ended(error), read, std::move(handler));
        });
    });
}

void asio_connection::watch_parked_locked() {
    // The I/O thread's watch of the socket hears the answer come as well: while the caller does
    // not sleep on it (it blocks on something else first, or never waits), the I/O thread takes
    // the read back rather than leave the answer in the socket. One wait stays pending until
    // readiness; its start re-arms the watch, so an answer that came before it is heard too.
    //
    // The wait is on a duplicate of the socket's descriptor: a caller that read its answer itself
    // leaves it pending, and the connection's release cancels the socket's own operations, which
    // would abort it and wake the I/O thread for nothing once a request. On its own descriptor it
    // stays pending while the connection is kept, and holds the connection only weakly, so the
    // pool still drops it. Without a spare descriptor it waits on the socket itself.
    //
    // The watch's end reads the parked read without the connection's lock, which the caller's
    // thread holds as it reads the same answer: blocked on it, the I/O thread slept a second
    // time for one answer. The parked read is stored before the watch is looked at, and the
    // watch's end clears its flag before it looks for the parked read: either this start sees
    // the flag cleared and waits again, or that end finds this read.
    if (mParkWatch.exchange(true)) return;
    if (!mParkWatcher) {
        int duplicate = -1;
        if (!platform::duplicateSocket(mSocket.native_handle(), duplicate)) {
            boost::system::error_code error;
            mParkWatcher = std::make_unique<boost::asio::posix::stream_descriptor>(mIo);
            mParkWatcher->assign(duplicate, error);
            if (error) {
                mParkWatcher.reset();
                platform::closeSocket(duplicate);
            }
        }
    }
    std::weak_ptr<asio_connection> weak = weak_from_this();
    auto readable = [weak](const boost::system::error_code& error) {
        if (std::shared_ptr<asio_connection> self = weak.lock()) self->on_parked_readable(error);
    };
    if (mParkWatcher) {
        mParkWatcher->async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(readable));
    } else {
        mSocket.async_wait(boost::asio::socket_base::wait_read, std::move(readable));
    }
}

void asio_connection::on_parked_readable(const boost::system::error_code& error) {
    mParkWatch.store(false);
    // A cancel of the socket's operations (the watch waits on the socket itself when no spare
    // descriptor was left): the parked read is no pending operation. A close ends a parked read
    // itself.
    if (error == boost::asio::error::operation_aborted) return;
    std::shared_ptr<parked_read> parked = std::atomic_load(&mParked);
    if (parked && parked->take_unless_asleep()) parked->run(true);
}

void asio_connection::take_back_parked_read() {
    std::shared_ptr<parked_read> parked = std::atomic_load(&mParked);
    if (parked && parked->take()) parked->run(true);
}

template <typename Buffer, typename Resume>
void asio_connection::read_on_caller(Buffer& buffer, size_t most, completion handler, Resume resume, bool readable) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Taken by whoever runs it: a read is parked again below if it must wait on.
    std::atomic_store(&mParked, std::shared_ptr<parked_read>());
    if (!readable) {
        // The caller stopped waiting: the I/O thread waits instead.
        read_more_locked(lock, buffer, most, std::move(handler), false, std::move(resume));
        return;
    }
    if (mClosed) {
        lock.unlock();
        resume(*this, boost::asio::error::operation_aborted, 0, std::move(handler));
        return;
    }
    size_t got = 0;
    boost::system::error_code error;
    drain_locked(buffer, most, got, error, [&resume] {
        if constexpr (std::is_same<Resume, until_end>::value) {
            return resume.holds_end();
        } else {
            return false;
        }
    });
    if (error == boost::asio::error::would_block) {
        error.clear();
        // Nothing of the answer yet (a TLS record not whole, or one TLS took in itself): the
        // caller waits on.
        if (got == 0) {
            read_more_locked(lock, buffer, most, std::move(handler), true, std::move(resume));
            return;
        }
    } else if (got > 0 && (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated)) {
        // What came before the end stays; the next read meets the end again.
        error.clear();
    }
    lock.unlock();
    resume(*this, read_ended(error), got, std::move(handler));
}

void asio_connection::continue_read_until(receive_buffer& buffer, end_finder find_end, size_t limit, size_t searched,
                                          completion handler, bool in_completion) {
    const char* begin = static_cast<const char*>(buffer.data().data());
    const size_t size = buffer.size();
    const size_t window = std::min(size, limit);
    if (find_end(begin, window, std::min(searched, window)) != std::string::npos) {
        finish(std::move(handler), boost::system::error_code(), in_completion);
        return;
    }
    if (size >= limit) {
        finish(std::move(handler), boost::asio::error::message_size, in_completion);
        return;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    const size_t most = std::min(limit - size, in_completion ? kDelimitedReadSize : kFirstDelimitedReadSize);
    read_more_locked(lock, buffer, most, std::move(handler), in_completion,
                     until_end{&buffer, std::move(find_end), limit, size});
}

void asio_connection::read_exactly(receive_buffer& buffer, size_t count, completion handler) {
    read(buffer, count, count, std::move(handler));
}

void asio_connection::read(receive_buffer& buffer, size_t least, size_t most, completion handler) {
    start_read(buffer, least, most, std::move(handler));
}

void asio_connection::read(lent_space& space, size_t least, size_t most, completion handler) {
    start_read(space, least, most, std::move(handler));
}

template <typename Buffer>
void asio_connection::start_read(Buffer& buffer, size_t least, size_t most, completion handler) {
    if (most == 0) {
        post(std::move(handler), boost::system::error_code());
        return;
    }
    continue_read(buffer, std::max<size_t>(least, 1), std::max(most, least), 0, std::move(handler), false);
}

bool asio_connection::make_non_blocking_locked() {
    if (mNonBlocking) return true;
    boost::system::error_code error;
    mSocket.non_blocking(true, error);
    mNonBlocking = !error;
    return mNonBlocking;
}

template <typename Buffer, typename Enough>
void asio_connection::drain_locked(Buffer& buffer, size_t most, size_t& got, boost::system::error_code& error,
                                   Enough enough) {
    // What the socket and TLS already hold is read here, without waiting: over TLS each
    // completion of an asynchronous read brings one record (about 16 KiB) and lands on
    // whichever pool thread is free, so reading a transfer one record per completion cost a
    // thread hand-off per record, which took more processor time than the decryption.
    if (!make_non_blocking_locked()) {
        error = boost::asio::error::would_block;
        return;
    }
    // TLS reads the socket itself here (see tls_read_source), and only here.
    tls_read_source* source = mTls ? mTlsReadSource.get() : nullptr;
    struct direct_reads {
        tls_read_source* source;
        explicit direct_reads(tls_read_source* reading) : source(reading) {
            if (source) source->direct = true;
        }
        ~direct_reads() {
            if (source) source->direct = false;
        }
    } direct(source);
    // A buffer that cannot grow ends the read as a failure, with what it holds kept.
    try {
        while (got < most) {
            const auto space = buffer.prepare(std::min(most - got, kMostPerRead));
            size_t read = 0;
            with_stream([&](auto& stream) { read = stream.read_some(space, error); });
            buffer.commit(read);
            got += read;
            if (source && source->failure) {
                error = source->failure;
                source->failure.clear();
            }
            if (error || enough()) return;
        }
    } catch (...) {
        error = boost::asio::error::no_memory;
    }
}

template <typename Buffer>
void asio_connection::continue_read(Buffer& buffer, size_t least, size_t most, size_t got, completion handler,
                                    bool in_completion) {
    std::unique_lock<std::mutex> lock(mMutex);
    boost::system::error_code error;
    // With nothing more waiting, past `least` the read is complete.
    bool drained = mClosed;
    if (got < most && !mClosed) {
        drain_locked(buffer, most, got, error, [] { return false; });
        if (error == boost::asio::error::would_block) {
            error.clear();
            drained = true;
        } else if (got >= least &&
                   (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated)) {
            // What came before the end stays; the next read meets the end again.
            error.clear();
        }
    }
    if (error || got >= most || (got >= least && drained)) {
        lock.unlock();
        finish(std::move(handler), error, in_completion);
        return;
    }
    read_more_locked(lock, buffer, std::min(most - got, kMostPerRead), std::move(handler), in_completion,
                     [&buffer, least, most, got](asio_connection& self, const boost::system::error_code& error,
                                                 size_t read, completion handler) {
                         // What came before the end stays; the next read meets the end again.
                         if (error && !(got + read >= least && (error == boost::asio::error::eof ||
                                                                error == boost::asio::ssl::error::stream_truncated))) {
                             handler(error);
                             return;
                         }
                         if (error) {
                             handler(boost::system::error_code());
                             return;
                         }
                         self.continue_read(buffer, least, most, got + read, std::move(handler), true);
                     });
}

void asio_connection::send_without_delay() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) return;
    boost::system::error_code ignored;
    mSocket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void asio_connection::abandon_writes() {
    std::lock_guard<std::mutex> lock(mMutex);
    mKeepAlive = false;
    if (mTls) BIO_reset(SSL_get_wbio(mTls->native_handle()));
}

void asio_connection::stop_writing() {
    std::lock_guard<std::mutex> lock(mMutex);
    mKeepAlive = false;
    boost::system::error_code ignored;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

void asio_connection::close() {
    std::shared_ptr<parked_read> parked;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mKeepAlive = false;
        mClosed = true;
        boost::system::error_code ignored;
        mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        parked = std::atomic_exchange(&mParked, std::shared_ptr<parked_read>());
    }
    // A parked read ends aborted on the I/O thread, whether or not its caller sleeps on it now:
    // the close may come from any thread, holding its own locks.
    if (parked && parked->take()) {
        boost::asio::post(mIo, [parked] { parked->run(true); });
    }
}

void asio_connection::cancel() {
    std::lock_guard<std::mutex> lock(mMutex);
    boost::system::error_code ignored;
    mSocket.cancel(ignored);
}

bool asio_connection::is_alive() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed || !mSocket.is_open()) return false;
    if (!make_non_blocking_locked()) return false;
    boost::system::error_code error;
    char byte = 0;
    if (mTls) {
        // Over TLS a byte may wait above the socket: decrypted in OpenSSL, in a record it has
        // not opened yet, or read ahead by the stream. A read through TLS sees them all (and
        // takes in what carries no data, such as session tickets); with nothing anywhere it
        // ends at the socket, which would block.
        mTls->read_some(boost::asio::buffer(&byte, 1), error);
    } else {
        mSocket.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, error);
    }
    return error == boost::asio::error::would_block;
}

bool asio_connection::is_reused() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReused;
}

void asio_connection::set_reused(bool reused) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReused = reused;
}

bool asio_connection::keep_alive() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A body that never ended its batches leaves TLS writing where nobody sends.
    return mKeepAlive && mBatchPair == nullptr;
}

void asio_connection::set_keep_alive(bool keep_alive) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClosed) mKeepAlive = keep_alive;
}

bool asio_connection::is_closed() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

std::string asio_connection::negotiated_cipher() const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mTls) return std::string();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(mTls->native_handle());
    const char* name = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
    return name ? name : std::string();
}

void* asio_connection::native_handle_for_options() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTls) return mTls.get();
    return &mSocket;
}

}  // namespace transport
}  // namespace network
