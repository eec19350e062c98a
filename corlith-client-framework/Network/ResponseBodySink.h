#pragma once

// A response stream that hands a body to its receiver as the HTTP library writes it: set on a
// request (http_request::set_response_stream), it takes each write of the transport and
// passes it on, on the writing thread, and the transport reads the next part of the body only
// once the receiver has returned. So a body of any size passes through without being held,
// and a receiver slower than the network slows the connection instead of filling memory.
//
// Until it is opened, writes wait (and with them the transport), so a receiver that must first
// see the response's head misses nothing; once discarded, writes are dropped. The body's end
// or failure is told by the response's content_ready() task, not by this stream.
//
// Thread-safe: writes come from the transport's threads, open and discard from any other.
// Heavy (cpprest streams): include it only in sources.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <cpprest/astreambuf.h>
#include <cpprest/streams.h>

namespace network {

class ResponseBodySink : public Concurrency::streams::details::streambuf_state_manager<uint8_t> {
public:
    // Takes one write; false stops the body, which fails the response with an error.
    using Receiver = std::function<bool(const uint8_t* data, size_t size)>;

    static std::shared_ptr<ResponseBodySink> create();
    // The stream to give the request.
    Concurrency::streams::ostream stream();

    // Hands the write that waited, if any, and every later one to `receiver`.
    void open(Receiver receiver);
    // Drops the write that waited and every later one, and releases the receiver.
    void discard();

    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    bool acquire(uint8_t*& ptr, size_t& count) override {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, size_t) override {}

protected:
    pplx::task<int_type> _putc(uint8_t ch) override;
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override;
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(uint8_t*, size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}

private:
    enum class State { Waiting, Open, Discarded };
    // A write that came before the stream was opened; its data stays valid until its task ends.
    struct Held {
        const uint8_t* data = nullptr;
        size_t size = 0;
        pplx::task_completion_event<size_t> done;
    };

    ResponseBodySink() : streambuf_state_manager<uint8_t>(std::ios_base::out) {}
    // Hands a write to the receiver: its size, or an error that stops the body.
    static pplx::task<size_t> pass(const Receiver& receiver, const uint8_t* data, size_t size);

    std::mutex mMutex;
    State mState = State::Waiting;
    Receiver mReceiver;
    std::unique_ptr<Held> mHeld;
};

}  // namespace network
