#include "Network/Transfers/ResponseBodyPipe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "HttpTransport/ByteStreamBufferBase.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {

// What the two ends share: a ring of bytes the writer fills and the reader drains, and at most
// one write and one read waiting (the client writes one block after another, and the loop
// reads one chunk after another). A write that does not fit waits, holding the rest of its
// block, until the reader has made room; a read that finds too little waits for the writer.
class PipeCore {
public:
    explicit PipeCore(size_t readAhead) : mMostCapacity(std::max<size_t>(readAhead, 1)) {}

    pplx::task<size_t> write(const uint8_t* data, size_t size) {
        Completions done;
        pplx::task<size_t> result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReaderGone) {
                return pplx::task_from_exception<size_t>(std::runtime_error("The response body is no longer read"));
            }
            if (mWriterClosed || mWriteWaiting) {
                return pplx::task_from_exception<size_t>(
                    std::logic_error("The response body pipe takes one write at a time"));
            }
            mCarried += size;
            size_t used = 0;
            if (mReadWaiting) {
                // The ring is empty while a read waits: the bytes go straight to the reader.
                used = std::min(size, mReadWanted - mReadGot);
                std::memcpy(mReadTarget + mReadGot, data, used);
                mReadGot += used;
                if (mReadGot == mReadWanted) finishRead(done);
            }
            makeRoomFor(size - used);
            used += pushToRing(data + used, size - used);
            if (used == size) {
                result = pplx::task_from_result(size);
            } else {
                mWriteWaiting = true;
                mWriteData = data;
                mWriteSize = size;
                mWriteTaken = used;
                mWriteDone = pplx::task_completion_event<size_t>();
                result = pplx::create_task(mWriteDone);
            }
        }
        done.run();
        return result;
    }

    pplx::task<size_t> read(uint8_t* target, size_t wanted) {
        Completions done;
        pplx::task<size_t> result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReadWaiting) {
                return pplx::task_from_exception<size_t>(
                    std::logic_error("The response body pipe takes one read at a time"));
            }
            size_t got = popFromRing(target, wanted);
            if (mWriteWaiting) {
                const size_t direct = std::min(wanted - got, mWriteSize - mWriteTaken);
                std::memcpy(target + got, mWriteData + mWriteTaken, direct);
                got += direct;
                mWriteTaken += direct;
                mWriteTaken += pushToRing(mWriteData + mWriteTaken, mWriteSize - mWriteTaken);
                if (mWriteTaken == mWriteSize) finishWrite(done);
            }
            if (got == wanted || mWriterClosed) {
                if (got == 0 && mWriterError) {
                    result = pplx::task_from_exception<size_t>(mWriterError);
                } else {
                    result = pplx::task_from_result(got);
                }
            } else {
                mReadWaiting = true;
                mReadTarget = target;
                mReadWanted = wanted;
                mReadGot = got;
                mReadDone = pplx::task_completion_event<size_t>();
                result = pplx::create_task(mReadDone);
            }
        }
        done.run();
        return result;
    }

    size_t capacity() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCapacity;
    }

    size_t available() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRingSize + (mWriteWaiting ? mWriteSize - mWriteTaken : 0);
    }

    // The end of the body, or the client's failure (`error` set).
    void closeWriter(std::exception_ptr error) {
        Completions done;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mWriterClosed) return;
            mWriterClosed = true;
            mWriterError = error;
            if (mReadWaiting) {
                if (mReadGot == 0 && error) {
                    mReadWaiting = false;
                    done.readFailure = error;
                    done.read = mReadDone;
                    done.hasRead = true;
                } else {
                    finishRead(done);
                }
            }
        }
        done.run();
    }

    void closeReader() {
        Completions done;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReaderGone) return;
            mReaderGone = true;
            mRingSize = 0;
            mRing.reset();
            mCapacity = 0;
            if (mWriteWaiting) {
                mWriteWaiting = false;
                done.hasWrite = true;
                done.write = mWriteDone;
                done.writeFailure = std::make_exception_ptr(std::runtime_error("The response body is no longer read"));
            }
            if (mReadWaiting) finishRead(done);
        }
        done.run();
    }

private:
    // The tasks to complete once the lock is let go: their continuations may come back here.
    struct Completions {
        bool hasRead = false;
        pplx::task_completion_event<size_t> read;
        size_t readCount = 0;
        std::exception_ptr readFailure;
        bool hasWrite = false;
        pplx::task_completion_event<size_t> write;
        size_t writeCount = 0;
        std::exception_ptr writeFailure;

        void run() {
            if (hasWrite) {
                if (writeFailure) {
                    write.set_exception(writeFailure);
                } else {
                    write.set(writeCount);
                }
            }
            if (hasRead) {
                if (readFailure) {
                    read.set_exception(readFailure);
                } else {
                    read.set(readCount);
                }
            }
        }
    };

    void finishRead(Completions& done) {
        mReadWaiting = false;
        done.hasRead = true;
        done.read = mReadDone;
        done.readCount = mReadGot;
    }
    void finishWrite(Completions& done) {
        mWriteWaiting = false;
        done.hasWrite = true;
        done.write = mWriteDone;
        done.writeCount = mWriteSize;
    }

    // The ring is made when bytes first wait in it, at kFirstRing; it grows (by doubling, up to
    // the read-ahead) only while a write finds it full once the body has passed kLargeBody,
    // that is, for a large body whose reader lags. A small body, or one whose reader keeps up,
    // holds little or nothing here: its bytes go straight to the waiting read, or wait in the
    // client's own buffer with the write that carries them. The ring is never cleared: only
    // the bytes written into it are ever touched.
    void makeRoomFor(size_t count) {
        if (count == 0 || mCapacity - mRingSize >= count || mCapacity == mMostCapacity) return;
        size_t wanted = std::max(mCapacity, std::min(kFirstRing, mMostCapacity));
        if (mCarried > kLargeBody) {
            while (wanted < mMostCapacity && wanted - mRingSize < count) wanted *= 2;
            wanted = std::min(wanted, mMostCapacity);
        }
        if (wanted == mCapacity) return;
        std::unique_ptr<uint8_t[]> grown(new uint8_t[wanted]);
        const size_t held = mRingSize;
        popFromRing(grown.get(), held);
        mRing = std::move(grown);
        mCapacity = wanted;
        mRingHead = 0;
        mRingSize = held;
    }

    size_t pushToRing(const uint8_t* data, size_t size) {
        const size_t capacity = mCapacity;
        size_t pushed = 0;
        while (pushed < size && mRingSize < capacity) {
            const size_t tail = (mRingHead + mRingSize) % capacity;
            const size_t span = std::min({size - pushed, capacity - mRingSize, capacity - tail});
            std::memcpy(mRing.get() + tail, data + pushed, span);
            mRingSize += span;
            pushed += span;
        }
        return pushed;
    }
    size_t popFromRing(uint8_t* target, size_t wanted) {
        const size_t capacity = mCapacity;
        size_t popped = 0;
        while (popped < wanted && mRingSize > 0) {
            const size_t span = std::min({wanted - popped, mRingSize, capacity - mRingHead});
            std::memcpy(target + popped, mRing.get() + mRingHead, span);
            mRingHead = (mRingHead + span) % capacity;
            mRingSize -= span;
            popped += span;
        }
        return popped;
    }

    // curl's receive buffer is as large by default.
    static constexpr size_t kFirstRing = 16 * 1024;
    static constexpr size_t kLargeBody = 256 * 1024;

    mutable std::mutex mMutex;
    const size_t mMostCapacity;
    std::unique_ptr<uint8_t[]> mRing;
    size_t mCapacity = 0;
    // Every byte the client wrote, taken or not.
    uint64_t mCarried = 0;
    size_t mRingHead = 0;
    size_t mRingSize = 0;
    bool mWriteWaiting = false;
    const uint8_t* mWriteData = nullptr;
    size_t mWriteSize = 0;
    size_t mWriteTaken = 0;
    pplx::task_completion_event<size_t> mWriteDone;
    bool mReadWaiting = false;
    uint8_t* mReadTarget = nullptr;
    size_t mReadWanted = 0;
    size_t mReadGot = 0;
    pplx::task_completion_event<size_t> mReadDone;
    bool mWriterClosed = false;
    std::exception_ptr mWriterError;
    bool mReaderGone = false;
};

namespace {

// What the HTTP library's stream buffer does after each read and write of `done` (the end of
// the stream noted, a failure kept and the buffer closed with it); the count, or throws.
template <typename Buffer>
size_t checkOutcome(Buffer& buffer, pplx::task<size_t>& done, bool reading) {
    size_t count = 0;
    try {
        count = done.get();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        dropOutcomeWhenDone(buffer.close(std::ios_base::in | std::ios_base::out, failure));
        const std::exception_ptr kept = buffer.exception();
        std::rethrow_exception(kept ? kept : failure);
    }
    if (buffer.noteEnd(reading && count == 0) && buffer.exception()) std::rethrow_exception(buffer.exception());
    return count;
}

// That check, where the pipe completes the task. The library runs its own check of a task that
// did not complete at once as a continuation on its pool, and the reader's or writer's
// continuation only after that: every piece that waited took two thread hand-offs, and a
// transfer woke some thread or other of the pool for each piece. The check waits for nothing,
// so it may run inside the pipe's completion.
template <typename Buffer>
pplx::task<size_t> checkedWhenDone(const std::shared_ptr<Buffer>& buffer, pplx::task<size_t> result, bool reading) {
    if (result.is_done()) {
        try {
            checkOutcome(*buffer, result, reading);
            return result;
        } catch (...) {
            return pplx::task_from_exception<size_t>(std::current_exception());
        }
    }
    return whenDoneInside(result,
                          [buffer, reading](pplx::task<size_t> done) { return checkOutcome(*buffer, done, reading); });
}

class PipeWriter : public ByteStreamBufferBase {
public:
    explicit PipeWriter(std::shared_ptr<PipeCore> core)
        : ByteStreamBufferBase(std::ios_base::out), mCore(std::move(core)) {}
    // A writer that goes without ending the body leaves the reader a failure, not an end.
    ~PipeWriter() override {
        mCore->closeWriter(std::make_exception_ptr(std::runtime_error("The response ended early")));
    }

    // The reader learns of the client's error through the pipe, which keeps it under its own
    // lock; the writer keeps it too, for the library's checks of its own writes.
    pplx::task<void> close(std::ios_base::openmode mode, std::exception_ptr error) override {
        if (mode & std::ios_base::out) mCore->closeWriter(error);
        return Base::close(mode, error);
    }
    using Base::close;

    pplx::task<size_t> putn_nocopy(const uint8_t* ptr, size_t count) override {
        if (!can_write() || count == 0) return Base::putn_nocopy(ptr, count);
        return checkedWhenDone(std::static_pointer_cast<PipeWriter>(shared_from_this()), mCore->write(ptr, count),
                               false);
    }
    bool noteEnd(bool ended) {
        m_stream_read_eof = ended;
        return ended;
    }

protected:
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override { return mCore->write(ptr, count); }
    pplx::task<void> _close_write() override {
        mCore->closeWriter(nullptr);
        return Base::_close_write();
    }

private:
    std::shared_ptr<PipeCore> mCore;
};

class PipeReader : public ByteStreamBufferBase {
public:
    explicit PipeReader(std::shared_ptr<PipeCore> core)
        : ByteStreamBufferBase(std::ios_base::in), mCore(std::move(core)) {}
    ~PipeReader() override { mCore->closeReader(); }

    size_t in_avail() const override { return mCore->available(); }

    pplx::task<size_t> getn(uint8_t* ptr, size_t count) override {
        if (!can_read() || count == 0) return Base::getn(ptr, count);
        return checkedWhenDone(std::static_pointer_cast<PipeReader>(shared_from_this()), mCore->read(ptr, count), true);
    }
    bool noteEnd(bool ended) {
        m_stream_read_eof = ended;
        return ended;
    }

protected:
    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override { return mCore->read(ptr, count); }
    pplx::task<void> _close_read() override {
        mCore->closeReader();
        return Base::_close_read();
    }

private:
    std::shared_ptr<PipeCore> mCore;
};

}  // namespace

ResponseBodyPipe::ResponseBodyPipe(size_t readAhead) : mCore(std::make_shared<PipeCore>(readAhead)) {
    mOutput =
        Concurrency::streams::ostream(Concurrency::streams::streambuf<uint8_t>(std::make_shared<PipeWriter>(mCore)));
    mInput =
        Concurrency::streams::istream(Concurrency::streams::streambuf<uint8_t>(std::make_shared<PipeReader>(mCore)));
}

size_t ResponseBodyPipe::capacity() const { return mCore->capacity(); }

void ResponseBodyPipe::endWhenComplete(const web::http::http_response& response) const {
    Concurrency::streams::ostream output = mOutput;
    // The reader learns of the end (or the failure) inside close itself: what close returns is
    // not waited for (see dropOutcomeWhenDone). The body's end is the transport's own event:
    // content_ready() would end only once the HTTP library's pool ran a continuation of it.
    whenDone(pplx::create_task(response._get_impl()->_get_data_available()),
             [output](pplx::task<utility::size64_t> ended) mutable {
                 std::exception_ptr failure;
                 try {
                     ended.wait();  // done: this continuation runs once it is
                 } catch (...) {
                     failure = std::current_exception();
                 }
                 dropOutcomeWhenDone(failure ? output.close(failure) : output.close());
             });
}

}  // namespace network
