#include "Network/Transfers/ResponseBodyPipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "HttpTransport/BodyLender.h"
#include "HttpTransport/ByteStreamBufferBase.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {

namespace {

std::exception_ptr noLongerRead() {
    return std::make_exception_ptr(std::runtime_error("The response body is no longer read"));
}

std::exception_ptr bodyEnded() { return std::make_exception_ptr(std::runtime_error("The response body has ended")); }

std::exception_ptr oneAtATime() {
    return std::make_exception_ptr(std::logic_error("The response body pipe takes one receive or write at a time"));
}

// Whole pieces' memory that pipes gave up, for the next pipes to receive into. A vector's
// memory is new to the process each time (glibc gives heap it has trimmed back to the system,
// or a fresh arena's), so each piece cost the system's page faults and a zero-fill of 64 KiB
// before the first byte went in; with a thousand transfers at once that was a tenth of their
// processor time. At most kMostKept pieces wait here; only whole pieces of the transfers'
// size, the only size a run of transfers makes again and again.
class KeptPieces {
public:
    static constexpr size_t kPieceSize = ChunkLoopRunner::kTransferChunkSize;
    static constexpr size_t kMostKept = 64;

    // A vector of kPieceSize bytes, kept or new (new ones zero-filled).
    static std::vector<uint8_t> take() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            auto& kept = pieces();
            if (!kept.empty()) {
                std::vector<uint8_t> piece = std::move(kept.back());
                kept.pop_back();
                return piece;
            }
        }
        return std::vector<uint8_t>(kPieceSize);
    }

    // Keeps the memory of a vector made for a whole piece, while there is room.
    static void give(std::vector<uint8_t>&& piece) {
        if (piece.capacity() != kPieceSize) return;
        // Sized back to a whole piece: only the bytes past the last one received are filled.
        piece.resize(kPieceSize);
        std::lock_guard<std::mutex> lock(mutex());
        auto& kept = pieces();
        if (kept.size() < kMostKept) kept.push_back(std::move(piece));
    }

private:
    // Never destroyed: pipes may go during the process's exit.
    static std::mutex& mutex() {
        static auto* const made = new std::mutex();
        return *made;
    }
    static std::vector<std::vector<uint8_t>>& pieces() {
        static auto* const made = new std::vector<std::vector<uint8_t>>();
        return *made;
    }
};

}  // namespace

// What the two ends share: the pieces, each in one place at a time: free, lent to the client
// (the loan), filling (received into, neither full nor taken: the next loan starts in it),
// ready for the reader in order, or held by the reader. At most one loan or one waiting write,
// and one waiting take, at a time: the client receives one block after another, and the loop
// takes one piece after another.
class PipeCore {
public:
    PipeCore(size_t readAhead, size_t pieceSize)
        : mPieceSize(std::max<size_t>(pieceSize, 1)), mMostPieces(std::max<size_t>(2, readAhead / mPieceSize)) {}

    // --- The client's side ---

    pplx::task<size_t> lend(size_t most) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReaderGone) return pplx::task_from_exception<size_t>(noLongerRead());
        if (mWriterClosed) return pplx::task_from_exception<size_t>(mWriterError ? mWriterError : bodyEnded());
        if (mLent || mWriteWaiting || mLendWaiting || most == 0) {
            return pplx::task_from_exception<size_t>(oneAtATime());
        }
        const size_t room = roomLocked();
        if (room > 0) {
            startLoanLocked(std::min(most, room));
            return pplx::task_from_result(mLoanRoom);
        }
        mLendWaiting = true;
        mLendWanted = most;
        mLendDone = pplx::task_completion_event<size_t>();
        return pplx::create_task(mLendDone);
    }

    boost::asio::mutable_buffer prepare(size_t most) {
        std::lock_guard<std::mutex> lock(mMutex);
        return prepareLocked(most);
    }

    void commit(size_t count) {
        std::lock_guard<std::mutex> lock(mMutex);
        commitLocked(count);
    }

    size_t repay() {
        Completions done;
        size_t carried = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mLent) return 0;
            carried = mLoanCarried;
            endLoanLocked();
            settleReadLocked(done);
        }
        done.run();
        return carried;
    }

    // The bytes the client writes instead of receiving them into a loan: copied into the
    // pieces through a loan of the pipe's own.
    pplx::task<size_t> write(const uint8_t* data, size_t size) {
        Completions done;
        pplx::task<size_t> result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReaderGone) return pplx::task_from_exception<size_t>(noLongerRead());
            if (mWriterClosed || mLent || mWriteWaiting || mLendWaiting) {
                return pplx::task_from_exception<size_t>(oneAtATime());
            }
            const size_t copied = copyInLocked(data, size);
            if (copied == size) {
                result = pplx::task_from_result(size);
            } else {
                mWriteWaiting = true;
                mWriteData = data;
                mWriteSize = size;
                mWriteTaken = copied;
                mWriteDone = pplx::task_completion_event<size_t>();
                result = pplx::create_task(mWriteDone);
            }
            settleReadLocked(done);
        }
        done.run();
        return result;
    }

    // The end of the body, or the client's failure (`error` set). A loan still out is ended by
    // its repay; what it carries after this goes nowhere.
    void closeWriter(std::exception_ptr error) {
        Completions done;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mWriterClosed) return;
            mWriterClosed = true;
            mWriterError = error;
            failWaitingLocked(done, error ? error : bodyEnded());
            // A loan holds the filling piece while it runs, and seals it when it ends.
            sealFillingLocked();
            settleReadLocked(done);
        }
        done.run();
    }

    // The client's writing end went without a word: no receive can still be writing into a
    // loan (the client held the end for as long as one ran).
    void writerGone() {
        closeWriter(std::make_exception_ptr(std::runtime_error("The response ended early")));
        repay();
    }

    // --- The reader's side ---

    pplx::task<const std::vector<uint8_t>*> next(bool whatArrived) {
        Completions done;
        pplx::task<const std::vector<uint8_t>*> result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReadWaiting) {
                return pplx::task_from_exception<const std::vector<uint8_t>*>(
                    std::logic_error("The response body pipe takes one read at a time"));
            }
            if (mReaderGone) return pplx::task_from_result<const std::vector<uint8_t>*>(nullptr);
            giveBackLocked(done);
            mReadWaiting = true;
            mReadWhatArrived = whatArrived;
            mReadDone = pplx::task_completion_event<const std::vector<uint8_t>*>();
            result = pplx::create_task(mReadDone);
            settleReadLocked(done);
        }
        done.run();
        return result;
    }

    void closeReader() {
        Completions done;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReaderGone) return;
            mReaderGone = true;
            // The piece the reader holds stays as it is: a close from another thread (a cancel)
            // may come while the reader still reads it.
            for (Piece* piece : mReady) mFree.push_back(piece);
            mReady.clear();
            if (mFilling) {
                mFilling->size = 0;
                mFree.push_back(mFilling);
                mFilling = nullptr;
            }
            dropFreeLocked();
            failWaitingLocked(done, noLongerRead());
            if (mReadWaiting) {
                mReadWaiting = false;
                done.read(mReadDone, nullptr);
            }
        }
        done.run();
    }

    size_t capacity() const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t total = 0;
        for (const auto& piece : mPieces) total += piece->room;
        return total;
    }

private:
    struct Piece {
        Piece() = default;
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;
        ~Piece() { KeptPieces::give(std::move(bytes)); }

        // Sized to `room` (what the piece was made or grown to hold), except while the reader
        // holds it: then to the bytes it carries.
        std::vector<uint8_t> bytes;
        size_t room = 0;
        // The bytes received into it.
        size_t size = 0;
    };

    // The tasks to complete once the lock is let go: their continuations may come back here.
    class Completions {
    public:
        void read(const pplx::task_completion_event<const std::vector<uint8_t>*>& event,
                  const std::vector<uint8_t>* piece) {
            mRead = event;
            mHasRead = true;
            mPiece = piece;
        }
        void readFailure(const pplx::task_completion_event<const std::vector<uint8_t>*>& event,
                         std::exception_ptr failure) {
            mRead = event;
            mHasRead = true;
            mReadFailure = failure;
        }
        void sized(const pplx::task_completion_event<size_t>& event, size_t count, std::exception_ptr failure) {
            mSized.push_back({event, count, failure});
        }
        void run() {
            for (const Sized& sized : mSized) {
                if (sized.failure) {
                    sized.event.set_exception(sized.failure);
                } else {
                    sized.event.set(sized.count);
                }
            }
            if (!mHasRead) return;
            if (mReadFailure) {
                mRead.set_exception(mReadFailure);
            } else {
                mRead.set(mPiece);
            }
        }

    private:
        struct Sized {
            pplx::task_completion_event<size_t> event;
            size_t count;
            std::exception_ptr failure;
        };
        std::vector<Sized> mSized;
        bool mHasRead = false;
        pplx::task_completion_event<const std::vector<uint8_t>*> mRead;
        const std::vector<uint8_t>* mPiece = nullptr;
        std::exception_ptr mReadFailure;
    };

    // How many bytes a loan could take now: the rest of the filling piece, and the pieces free
    // or still to be made.
    size_t roomLocked() const {
        if (mReaderGone) return 0;
        const size_t pieces = mFree.size() + (mMostPieces - mPieces.size());
        return (mFilling ? mPieceSize - mFilling->size : 0) + pieces * mPieceSize;
    }

    void startLoanLocked(size_t room) {
        mLent = true;
        mLoanRoom = room;
        mLoanCarried = 0;
        mLoanPieces.clear();
        // The loan goes on where the last one ended.
        if (mFilling) {
            mLoanPieces.push_back(mFilling);
            mFilling = nullptr;
        }
    }

    boost::asio::mutable_buffer prepareLocked(size_t most) {
        if (!mLent || mLoanRoom == 0 || most == 0) return boost::asio::mutable_buffer();
        Piece* piece = mLoanPieces.empty() ? nullptr : mLoanPieces.back();
        if (!piece || piece->size == mPieceSize) {
            piece = freePieceLocked();
            mLoanPieces.push_back(piece);
        }
        const size_t span = std::min({most, mLoanRoom, mPieceSize - piece->size});
        if (piece->room < piece->size + span) {
            // A piece made for a small body grows (by doubling, up to a whole piece) only when the
            // body goes on: the bytes it held are copied once each time.
            piece->room = std::min(mPieceSize, std::max(piece->size + span, 2 * piece->room));
            if (piece->room == KeptPieces::kPieceSize) {
                std::vector<uint8_t> whole = KeptPieces::take();
                std::copy_n(piece->bytes.data(), piece->size, whole.data());
                piece->bytes.swap(whole);
            } else {
                piece->bytes.resize(piece->room);
            }
        }
        return boost::asio::mutable_buffer(piece->bytes.data() + piece->size, span);
    }

    void commitLocked(size_t count) {
        if (!mLent || mLoanPieces.empty()) return;
        count = std::min(count, mLoanRoom);
        mLoanRoom -= count;
        // What comes after the end or the failure goes nowhere: the reader has heard of it.
        if (mWriterClosed) return;
        mLoanPieces.back()->size += count;
        mLoanCarried += count;
    }

    // Full pieces go to the reader in order; a part-filled last one is where the next loan
    // starts; the pieces the loan did not reach are free again.
    void endLoanLocked() {
        mLent = false;
        for (Piece* piece : mLoanPieces) {
            if (mReaderGone || piece->size == 0) {
                piece->size = 0;
                mFree.push_back(piece);
            } else if (piece->size == mPieceSize) {
                mReady.push_back(piece);
            } else {
                mFilling = piece;
            }
        }
        mLoanPieces.clear();
        if (mReaderGone) dropFreeLocked();
        if (mWriterClosed) sealFillingLocked();
    }

    Piece* freePieceLocked() {
        if (!mFree.empty()) {
            Piece* piece = mFree.back();
            mFree.pop_back();
            return piece;
        }
        mPieces.push_back(std::make_unique<Piece>());
        return mPieces.back().get();
    }

    // The memory of the free pieces goes once the reader is gone.
    void dropFreeLocked() {
        for (Piece* piece : mFree) {
            mPieces.erase(std::find_if(mPieces.begin(), mPieces.end(),
                                       [piece](const std::unique_ptr<Piece>& made) { return made.get() == piece; }));
        }
        mFree.clear();
    }

    size_t copyInLocked(const uint8_t* data, size_t size) {
        const size_t room = roomLocked();
        if (room == 0 || size == 0) return 0;
        startLoanLocked(std::min(size, room));
        size_t copied = 0;
        for (boost::asio::mutable_buffer space = prepareLocked(size); space.size() > 0;
             space = prepareLocked(size - copied)) {
            std::memcpy(space.data(), data + copied, space.size());
            commitLocked(space.size());
            copied += space.size();
        }
        endLoanLocked();
        return copied;
    }

    void sealFillingLocked() {
        if (!mFilling) return;
        mReady.push_back(mFilling);
        mFilling = nullptr;
    }

    // The piece the reader held is free again, and whoever waits for room goes on.
    void giveBackLocked(Completions& done) {
        if (!mHeld) return;
        Piece* piece = mHeld;
        mHeld = nullptr;
        piece->size = 0;
        piece->bytes.resize(piece->room);
        mFree.push_back(piece);
        if (mReaderGone) return;
        if (mLendWaiting) {
            mLendWaiting = false;
            startLoanLocked(std::min(mLendWanted, roomLocked()));
            done.sized(mLendDone, mLoanRoom, nullptr);
        } else if (mWriteWaiting) {
            mWriteTaken += copyInLocked(mWriteData + mWriteTaken, mWriteSize - mWriteTaken);
            if (mWriteTaken == mWriteSize) {
                mWriteWaiting = false;
                done.sized(mWriteDone, mWriteSize, nullptr);
            }
        }
    }

    void failWaitingLocked(Completions& done, std::exception_ptr failure) {
        if (mLendWaiting) {
            mLendWaiting = false;
            done.sized(mLendDone, 0, failure);
        }
        if (mWriteWaiting) {
            mWriteWaiting = false;
            done.sized(mWriteDone, 0, failure);
        }
    }

    // A waiting take gets the next ready piece (or, in its "what arrived" mode or after the
    // end, the filling one while no loan holds it), or the end or the failure once nothing more
    // can come.
    void settleReadLocked(Completions& done) {
        if (!mReadWaiting) return;
        Piece* piece = nullptr;
        if (!mReady.empty()) {
            piece = mReady.front();
            mReady.pop_front();
        } else if (mFilling && (mReadWhatArrived || mWriterClosed)) {
            piece = mFilling;
            mFilling = nullptr;
        }
        if (piece) {
            mReadWaiting = false;
            mHeld = piece;
            piece->bytes.resize(piece->size);
            done.read(mReadDone, &piece->bytes);
            return;
        }
        if (!mWriterClosed || mLent) return;
        mReadWaiting = false;
        if (mWriterError) {
            done.readFailure(mReadDone, mWriterError);
        } else {
            done.read(mReadDone, nullptr);
        }
    }

    mutable std::mutex mMutex;
    const size_t mPieceSize;
    const size_t mMostPieces;
    std::vector<std::unique_ptr<Piece>> mPieces;
    std::vector<Piece*> mFree;
    Piece* mFilling = nullptr;
    std::deque<Piece*> mReady;
    Piece* mHeld = nullptr;

    bool mLent = false;
    std::vector<Piece*> mLoanPieces;
    // Room the loan still owes, and the bytes it carried.
    size_t mLoanRoom = 0;
    size_t mLoanCarried = 0;
    bool mLendWaiting = false;
    size_t mLendWanted = 0;
    pplx::task_completion_event<size_t> mLendDone;

    bool mWriteWaiting = false;
    const uint8_t* mWriteData = nullptr;
    size_t mWriteSize = 0;
    size_t mWriteTaken = 0;
    pplx::task_completion_event<size_t> mWriteDone;

    bool mReadWaiting = false;
    bool mReadWhatArrived = false;
    pplx::task_completion_event<const std::vector<uint8_t>*> mReadDone;

    bool mWriterClosed = false;
    std::exception_ptr mWriterError;
    bool mReaderGone = false;
};

namespace {

// What the HTTP library's stream buffer does after each write of `done` (a failure kept and
// the buffer closed with it); the count, or throws.
size_t checkWritten(ByteStreamBufferBase& buffer, pplx::task<size_t>& done) {
    try {
        return done.get();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        dropOutcomeWhenDone(buffer.close(std::ios_base::in | std::ios_base::out, failure));
        const std::exception_ptr kept = buffer.exception();
        std::rethrow_exception(kept ? kept : failure);
    }
}

// The pipe's writing end: the client's receives into the pipe's own memory (body_lender), and
// the writes of what it has to copy. The library runs its own check of a write that did not
// complete at once as a continuation on its pool, and the writer's continuation only after
// that: every write that waited took two thread hand-offs. The check here waits for nothing,
// so it runs inside the pipe's completion.
class PipeWriter : public ByteStreamBufferBase, public transport::body_lender {
public:
    explicit PipeWriter(std::shared_ptr<PipeCore> core)
        : ByteStreamBufferBase(std::ios_base::out), mCore(std::move(core)) {}
    // A writer that goes without ending the body leaves the reader a failure, not an end.
    ~PipeWriter() override { mCore->writerGone(); }

    // The reader learns of the client's error through the pipe, which keeps it under its own
    // lock; the writer keeps it too, for the library's checks of its own writes.
    pplx::task<void> close(std::ios_base::openmode mode, std::exception_ptr error) override {
        if (mode & std::ios_base::out) mCore->closeWriter(error);
        return Base::close(mode, error);
    }
    using Base::close;

    pplx::task<size_t> putn_nocopy(const uint8_t* ptr, size_t count) override {
        if (!can_write() || count == 0) return Base::putn_nocopy(ptr, count);
        pplx::task<size_t> written = mCore->write(ptr, count);
        if (written.is_done()) {
            try {
                checkWritten(*this, written);
                return written;
            } catch (...) {
                return pplx::task_from_exception<size_t>(std::current_exception());
            }
        }
        auto self = std::static_pointer_cast<PipeWriter>(shared_from_this());
        return whenDoneInside(written, [self](pplx::task<size_t> done) { return checkWritten(*self, done); });
    }

    pplx::task<size_t> lend(size_t most) override { return mCore->lend(most); }
    boost::asio::mutable_buffer prepare(size_t most) override { return mCore->prepare(most); }
    void commit(size_t count) override { mCore->commit(count); }
    size_t repay() override { return mCore->repay(); }

protected:
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override { return mCore->write(ptr, count); }
    pplx::task<void> _close_write() override {
        mCore->closeWriter(nullptr);
        return Base::_close_write();
    }

private:
    std::shared_ptr<PipeCore> mCore;
};

}  // namespace

// The reading end's copies share one of these: the last one to go stops the reader.
class PipeReaderEnd {
public:
    explicit PipeReaderEnd(std::shared_ptr<PipeCore> core) : mCore(std::move(core)) {}
    ~PipeReaderEnd() { mCore->closeReader(); }
    PipeReaderEnd(const PipeReaderEnd&) = delete;
    PipeReaderEnd& operator=(const PipeReaderEnd&) = delete;

    PipeCore& core() const { return *mCore; }

private:
    const std::shared_ptr<PipeCore> mCore;
};

pplx::task<const std::vector<uint8_t>*> ResponseBodyReader::next(bool whatArrived) const {
    if (!mEnd) return pplx::task_from_result<const std::vector<uint8_t>*>(nullptr);
    return mEnd->core().next(whatArrived);
}

void ResponseBodyReader::close() const {
    if (mEnd) mEnd->core().closeReader();
}

ResponseBodyPipe::ResponseBodyPipe(size_t readAhead, size_t pieceSize)
    : mCore(std::make_shared<PipeCore>(readAhead, pieceSize)) {
    mOutput =
        Concurrency::streams::ostream(Concurrency::streams::streambuf<uint8_t>(std::make_shared<PipeWriter>(mCore)));
    mInput.mEnd = std::make_shared<PipeReaderEnd>(mCore);
}

size_t ResponseBodyPipe::capacity() const { return mCore->capacity(); }

void ResponseBodyPipe::endWhenComplete(const web::http::http_response& response) const {
    Concurrency::streams::ostream output = mOutput;
    // The reader learns of the end (or the failure) inside close itself: what close returns is
    // not waited for (see dropOutcomeWhenDone). The body's end is the transport's own event:
    // content_ready() would end only once the HTTP library's pool ran a continuation of it.
    // Passed on served first: a body's failure (its time-out among them) is what ends a transfer
    // that waits for its next piece, and must not wait behind callers' held callbacks.
    whenEnded(pplx::create_task(response._get_impl()->_get_data_available()),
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
