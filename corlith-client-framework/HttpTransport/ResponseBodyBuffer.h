#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>

#include <cpprest/producerconsumerstream.h>

namespace network {
namespace transport {

// The in-memory body of a response whose request named no stream of its own: the HTTP
// library's producer/consumer buffer, closed on the calling thread. The library's close ends
// every close in continuations of its own (a task for the writing side and one joining both
// sides), each run on another pool thread, so every response that ended its body woke up to
// three threads for nothing; the buffer's own closing of its sides is immediate.
class ResponseBodyBuffer : public concurrency::streams::details::basic_producer_consumer_buffer<uint8_t> {
public:
    // The library's own block size for such a body.
    static constexpr size_t kBlockSize = 512;

    ResponseBodyBuffer() : basic_producer_consumer_buffer<uint8_t>(kBlockSize) {}

    // The library's close with an exception keeps it for the readers, then closes through this.
    using basic_producer_consumer_buffer<uint8_t>::close;
    pplx::task<void> close(std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) override {
        if ((mode & std::ios_base::in) && can_read()) _close_read().get();
        if ((mode & std::ios_base::out) && can_write()) _close_write().get();
        return pplx::task_from_result();
    }

private:
    // The closing of each side, reached through the stream base class that declares them: the
    // buffer's own (which hands the last bytes to waiting readers) runs, as with the library's
    // close.
    using concurrency::streams::details::streambuf_state_manager<uint8_t>::_close_read;
    using concurrency::streams::details::streambuf_state_manager<uint8_t>::_close_write;
};

}  // namespace transport
}  // namespace network
