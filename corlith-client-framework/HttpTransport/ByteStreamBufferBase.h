#pragma once

// The base of our own byte stream buffers (the request manager's file and pipe buffers, a REST
// answer's body, the transport tests' counting body): every operation of the HTTP library's
// stream buffer answers as a buffer that supports none of it (no seeking, no size, end of stream
// for reads, nothing written), so that each buffer overrides only what it does. Heavy: include it
// only in sources and in headers that only sources include.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ios>
#include <memory>

#include <cpprest/astreambuf.h>

namespace network {

class ByteStreamBufferBase : public Concurrency::streams::details::streambuf_state_manager<uint8_t> {
public:
    using Base = Concurrency::streams::details::streambuf_state_manager<uint8_t>;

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

    // As the library's close, without its continuation when the ends close at once (as ours
    // do): that continuation, an empty one, went to the default scheduler, so the end of every
    // body waited for another thread to wake and run nothing.
    pplx::task<void> close(std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) override {
        pplx::task<void> readClosed = pplx::task_from_result();
        if ((mode & std::ios_base::in) && can_read()) readClosed = _close_read();
        if (!(mode & std::ios_base::out) || !can_write()) return readClosed;
        if (!readClosed.is_done()) {
            // Kept alive until its writing end is closed too, as the library keeps it.
            auto self = std::static_pointer_cast<ByteStreamBufferBase>(shared_from_this());
            return readClosed.then([self] { return self->_close_write(); });
        }
        std::exception_ptr readFailure;
        try {
            readClosed.get();
        } catch (...) {
            readFailure = std::current_exception();
        }
        // Closed whatever the reading end said; a failure of the reading end is the one told.
        pplx::task<void> writeClosed = _close_write();
        if (!readFailure) return writeClosed;
        if (writeClosed.is_done()) {
            try {
                writeClosed.get();
            } catch (...) {
            }
            return pplx::task_from_exception<void>(readFailure);
        }
        return writeClosed.then([readFailure](const pplx::task<void>& closed) {
            try {
                closed.get();
            } catch (...) {
            }
            std::rethrow_exception(readFailure);
        });
    }
    using Base::close;

protected:
    explicit ByteStreamBufferBase(std::ios_base::openmode mode) : Base(mode) {}

    pplx::task<int_type> _putc(uint8_t) override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _putn(const uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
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
};

}  // namespace network
