#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/system/JoinedThread.h"
#include "products/web-installer/SevenZip/ByteSource.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/DictionaryPages.h"

namespace sevenzip {

// A source read on a thread of its own, a few buffers ahead of its reader, so that the
// decoding below it runs beside the work above it (converters, checksums, writing files).
//
// The source and everything below it are made with sourceContext() and handed over with
// setSource() before the first read, which starts the thread. The thread asks no cancellation
// poll of the reading's: it stops when it has filled every buffer, when its source ends or
// fails, or when this object is destroyed, which stops it within one step of its decoder and
// waits for it; the source is destroyed on the thread as it ends. The reader asks the
// reading's poll before every read and while it waits.
//
// What the source handed out before it failed is read first; then the read fails with the
// source's failure (code, detail and system error), recorded in the reading's context. An
// exception thrown below the source is thrown again by the read that comes to it.
class ThreadedSource : public ByteSource {
public:
    static constexpr std::size_t kBufferSize = 262144;
    static constexpr std::size_t kBufferCount = 3;

    explicit ThreadedSource(DecodeContext& context);
    ~ThreadedSource() override;
    ThreadedSource(const ThreadedSource&) = delete;
    ThreadedSource& operator=(const ThreadedSource&) = delete;

    DecodeContext& sourceContext() { return mSourceContext; }
    // For the decoder below to allocate its dictionary through, so that the reading thread
    // prepares its pages ahead of it.
    DictionaryPages& dictionaryPages() { return mPages; }
    void setSource(std::unique_ptr<ByteSource> source) { mSource = std::move(source); }

    bool read(uint8_t* buffer, std::size_t size, std::size_t& got) override;

private:
    struct Buffer {
        // Left unzeroed: a small folder fills a fraction of its buffers, whose other pages
        // are then never made present.
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t size = 0;
    };

    void start();
    void run();
    // Fills `buffer` from the source; false when the source ended or failed.
    bool fill(Buffer& buffer);
    // After the thread ended and every buffer was read: the source's end or its failure.
    bool finish();
    void stop();

    DecodeContext& mContext;
    std::atomic<bool> mStopping{false};
    DecodeContext mSourceContext;
    DictionaryPages mPages;
    std::unique_ptr<ByteSource> mSource;
    std::array<Buffer, kBufferCount> mBuffers;

    std::mutex mMutex;
    std::condition_variable mFilledOne;   // a buffer was filled, or the thread ended
    std::condition_variable mEmptiedOne;  // a buffer was read, or the thread is to stop
    std::size_t mFilled = 0;              // buffers filled and not yet read to their end
    bool mEnded = false;                  // the thread will fill no more buffers
    std::exception_ptr mThrown;

    // The reader's side.
    platform::JoinedThread mThread;  // "7z-decoder"
    bool mStarted = false;
    bool mInline = false;  // no thread could be had: the source is read directly
    std::size_t mReadIndex = 0;
    std::size_t mReadOffset = 0;
    uint64_t mBytesRead = 0;
};

}  // namespace sevenzip
