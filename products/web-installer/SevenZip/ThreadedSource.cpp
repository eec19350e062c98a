#include "products/web-installer/SevenZip/ThreadedSource.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace sevenzip {
namespace {

// How often a reader waiting for the thread asks the reading's cancellation poll.
constexpr std::chrono::milliseconds kPollInterval(10);

}  // namespace

ThreadedSource::ThreadedSource(DecodeContext& context)
    : mContext(context),
      mSourceContext(context, [this] { return mStopping.load() ? 1 : 0; }),
      mPages(context.prepareMemory()) {}

ThreadedSource::~ThreadedSource() { stop(); }

void ThreadedSource::start() {
    mStarted = true;
    for (Buffer& buffer : mBuffers) buffer.bytes.reset(new uint8_t[kBufferSize]);
    try {
        mThread = platform::JoinedThread("7z-decoder", [this] { run(); });
    } catch (const std::system_error&) {
        // Decoded on the reader's thread, the data is the same, only later.
        mInline = true;
    }
}

void ThreadedSource::run() {
    std::size_t index = 0;
    try {
        for (bool more = true; more; index = (index + 1) % kBufferCount) {
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mEmptiedOne.wait(lock, [this] { return mStopping.load() || mFilled < kBufferCount; });
                if (mStopping.load()) break;
            }
            // Buffers not counted as filled belong to this thread.
            Buffer& buffer = mBuffers[index];
            more = fill(buffer);
            if (buffer.size > 0) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    ++mFilled;
                }
                mFilledOne.notify_one();
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        mThrown = std::current_exception();
    }
    // The decoder and its dictionary are of no more use: they go here, while the reader is
    // still busy with the last buffers, rather than when the reader moves on.
    mSource.reset();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = true;
    }
    mFilledOne.notify_one();
}

bool ThreadedSource::fill(Buffer& buffer) {
    buffer.size = 0;
    while (buffer.size < kBufferSize) {
        std::size_t got = 0;
        if (!mSource->read(buffer.bytes.get() + buffer.size, kBufferSize - buffer.size, got) || got == 0) return false;
        buffer.size += got;
    }
    return true;
}

bool ThreadedSource::read(uint8_t* out, std::size_t size, std::size_t& got) {
    got = 0;
    if (mContext.cancelled()) {
        stop();
        return false;
    }
    if (!mStarted) start();
    if (mInline) {
        if (mSource->read(out, size, got)) return true;
        return mContext.fail(mSourceContext.error(), mSourceContext.detail(), mSourceContext.systemError());
    }
    // The thread has decoded at most the buffers it filled and the one it fills.
    mPages.prepareAhead(mBytesRead + (kBufferCount + 1) * kBufferSize);
    bool available = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (mFilled == 0 && !mEnded) {
            if (mFilledOne.wait_for(lock, kPollInterval) == std::cv_status::no_timeout) continue;
            lock.unlock();
            if (mContext.cancelled()) {
                stop();
                return false;
            }
            lock.lock();
        }
        available = mFilled > 0;
    }
    if (!available) return finish();
    // A filled buffer belongs to the reader until it is counted as read.
    Buffer& buffer = mBuffers[mReadIndex];
    got = std::min(size, buffer.size - mReadOffset);
    std::memcpy(out, buffer.bytes.get() + mReadOffset, got);
    mReadOffset += got;
    mBytesRead += got;
    if (mReadOffset == buffer.size) {
        mReadOffset = 0;
        mReadIndex = (mReadIndex + 1) % kBufferCount;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            --mFilled;
        }
        mEmptiedOne.notify_one();
    }
    return true;
}

bool ThreadedSource::finish() {
    mThread.join();
    if (mThrown) std::rethrow_exception(mThrown);
    if (mSourceContext.failed())
        return mContext.fail(mSourceContext.error(), mSourceContext.detail(), mSourceContext.systemError());
    return true;
}

void ThreadedSource::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mEmptiedOne.notify_all();
    mThread.join();
}

}  // namespace sevenzip
