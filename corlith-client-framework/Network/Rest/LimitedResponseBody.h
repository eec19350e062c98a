#pragma once

// The buffer a REST response's body is received into: bytes in memory, bounded. Once the body
// would pass the limit (or after refuse()), every write fails with response_too_large_exception,
// so the transport stops reading and drops the connection, and whoever waits for the body sees
// that exception. Writes come from the transport, reads from the extraction once the body has
// arrived (its arrival is the transport's word, never this buffer's), so a read takes what is
// there and never waits. Heavy: include it only in sources.
//
// Not the HTTP library's producer/consumer buffer: that one serves readers that wait for bytes
// still to come, with a task and a function for every read and every close, and its closes
// continue on another thread. A small answer paid about a tenth of its request's work for it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <vector>

#include "HttpTransport/ByteStreamBufferBase.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/RestResponse.h"

namespace network {

class LimitedResponseBody : public ByteStreamBufferBase {
public:
    explicit LimitedResponseBody(uint64_t limit)
        : ByteStreamBufferBase(std::ios_base::in | std::ios_base::out), mLimit(limit) {}

    uint64_t limit() const { return mLimit; }
    // The response announced more than the limit: nothing more is taken.
    void refuse() { mRefused.store(true); }
    // The body passed the limit (or was refused): the answer fails whatever else it says.
    bool refused() const { return mRefused.load(); }

    // Each side closes at once, here: the library's close would end the writing side in a
    // continuation on its pool.
    using Base::close;
    pplx::task<void> close(std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) override {
        if (mode & std::ios_base::in) m_stream_can_read = false;
        if (mode & std::ios_base::out) m_stream_can_write = false;
        return pplx::task_from_result();
    }

    size_t in_avail() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBytes.size() - mRead;
    }
    // Up to `count` of the bytes not read yet, taken at once where the stream's own read would
    // make a task of them; 0 when the reading side is closed (the stream's read then tells its
    // failure).
    size_t takeAvailable(uint8_t* ptr, size_t count) { return can_read() ? copyOut(ptr, count, true) : 0; }
    // The read position counts the bytes read, the write position those written.
    pos_type getpos(std::ios_base::openmode direction) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (direction == std::ios_base::in && can_read()) return static_cast<pos_type>(mRead);
        if (direction == std::ios_base::out && can_write()) return static_cast<pos_type>(mBytes.size());
        return static_cast<pos_type>(traits::eof());
    }

protected:
    pplx::task<size_t> _putn(const uint8_t* data, size_t count) override {
        if (!admit(count)) return pplx::task_from_exception<size_t>(response_too_large_exception(mLimit));
        std::lock_guard<std::mutex> lock(mMutex);
        mBytes.insert(mBytes.end(), data, data + count);
        return pplx::task_from_result(count);
    }
    pplx::task<int_type> _putc(uint8_t byte) override {
        if (!admit(1)) return pplx::task_from_exception<int_type>(response_too_large_exception(mLimit));
        std::lock_guard<std::mutex> lock(mMutex);
        mBytes.push_back(byte);
        return pplx::task_from_result<int_type>(byte);
    }

    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override {
        return pplx::task_from_result(copyOut(ptr, count, true));
    }
    size_t _scopy(uint8_t* ptr, size_t count) override { return copyOut(ptr, count, false); }
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result(_sbumpc()); }
    int_type _sbumpc() override { return take(1); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result(_sgetc()); }
    int_type _sgetc() override { return take(0); }
    pplx::task<int_type> _nextc() override {
        take(1);
        return pplx::task_from_result(_sgetc());
    }
    pplx::task<int_type> _ungetc() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRead == 0) return pplx::task_from_result<int_type>(traits::eof());
        --mRead;
        return pplx::task_from_result<int_type>(mBytes[mRead]);
    }

private:
    bool admit(size_t count) {
        if (mRefused.load()) return false;
        if (mWritten.fetch_add(count) + count <= mLimit) return true;
        mRefused.store(true);
        return false;
    }

    // Up to `count` of the bytes not read yet, moving past them when `advance`.
    size_t copyOut(uint8_t* ptr, size_t count, bool advance) {
        std::lock_guard<std::mutex> lock(mMutex);
        const size_t taken = std::min(count, mBytes.size() - mRead);
        if (taken > 0) std::memcpy(ptr, mBytes.data() + mRead, taken);
        if (advance) mRead += taken;
        return taken;
    }
    // The byte at the read position, moving `step` past it; eof when every byte was read.
    int_type take(size_t step) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRead >= mBytes.size()) return traits::eof();
        const int_type byte = mBytes[mRead];
        mRead += step;
        return byte;
    }

    const uint64_t mLimit;
    std::atomic<uint64_t> mWritten{0};
    std::atomic<bool> mRefused{false};
    mutable std::mutex mMutex;
    std::vector<uint8_t> mBytes;
    size_t mRead = 0;
};

// Makes the buffer each REST answer's body is received into. A test may point it at a buffer of
// its own (one that passes the limit at a step of the answer's handling it chooses), before the
// requests that should use it are sent, and puts the default back; nothing locks it.
using RestResponseBodyFunc = std::function<std::shared_ptr<LimitedResponseBody>(uint64_t limit)>;

namespace overrideable {
inline RestResponseBodyFunc g_restResponseBodyFunc = [](uint64_t limit) {
    return std::make_shared<LimitedResponseBody>(limit);
};
}  // namespace overrideable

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
