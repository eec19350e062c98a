#pragma once

// The buffer a REST response's body is received into: the HTTP library's in-memory buffer,
// bounded. Once the body would pass the limit (or after refuse()), every write fails with
// response_too_large_exception, so the transport stops reading and drops the connection, and
// whoever waits for the body sees that exception. Writes come from the transport, reads from
// the extraction once the body is complete. Heavy: include it only in sources.

#include <atomic>
#include <cstdint>

#include <cpprest/producerconsumerstream.h>

#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/RestResponse.h"

namespace network {

class LimitedResponseBody : public Concurrency::streams::details::basic_producer_consumer_buffer<uint8_t> {
public:
    using Buffer = Concurrency::streams::details::basic_producer_consumer_buffer<uint8_t>;

    // Each write that does not fit the last block takes a block of its own, at least this large:
    // most answers are small, and a larger block per answer made the allocator hand memory back
    // to the system and fault it in again on every request.
    explicit LimitedResponseBody(uint64_t limit) : Buffer(4 * 1024), mLimit(limit) {}

    uint64_t limit() const { return mLimit; }
    // The response announced more than the limit: nothing more is taken.
    void refuse() { mRefused.store(true); }
    // The body passed the limit (or was refused): the answer fails whatever else it says.
    bool refused() const { return mRefused.load(); }
    // Writes go through _putn only, where they are counted.
    uint8_t* _alloc(size_t) override { return nullptr; }

protected:
    pplx::task<size_t> _putn(const uint8_t* data, size_t count) override {
        if (!admit(count)) return pplx::task_from_exception<size_t>(response_too_large_exception(mLimit));
        return Buffer::_putn(data, count);
    }
    pplx::task<int_type> _putc(uint8_t byte) override {
        if (!admit(1)) return pplx::task_from_exception<int_type>(response_too_large_exception(mLimit));
        return Buffer::_putc(byte);
    }

private:
    bool admit(size_t count) {
        if (mRefused.load()) return false;
        if (mWritten.fetch_add(count) + count <= mLimit) return true;
        mRefused.store(true);
        return false;
    }

    const uint64_t mLimit;
    std::atomic<uint64_t> mWritten{0};
    std::atomic<bool> mRefused{false};
};

// What an answer whose body passed the limit ends in: ResponseTooLarge with the status it came
// with, never retried (a second try would bring the same body).
template <typename Request>
RestResponse tooLargeAnswer(const Request& request, const response_too_large_exception& failure, uint16_t status,
                            const std::string& trackingId, bool disconnected) {
    RestResponse failed = RestResponse::generalError(RestResponse::kResponseTooLargeErrorCode, false);
    failed.httpStatusCode(status);
    failed.setErrorText(failure.what()).setTrackingId(trackingId).setDisconnected(disconnected);
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
    return failed;
}

}  // namespace network
