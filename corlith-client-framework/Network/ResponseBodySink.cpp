/*
 * Passes each write of the HTTP library to a receiver, or holds it until there is one. A write
 * looks up the state under the mutex: while waiting, its pointer is kept and its task is completed
 * later by open or discard; once open, the receiver runs on the writing thread; once discarded,
 * the bytes are reported as written. Receivers and completion events run outside the mutex, so a
 * receiver may itself call discard.
 */
#include "Network/ResponseBodySink.h"

#include <stdexcept>

namespace network {

std::shared_ptr<ResponseBodySink> ResponseBodySink::create() {
    return std::shared_ptr<ResponseBodySink>(new ResponseBodySink());
}

Concurrency::streams::ostream ResponseBodySink::stream() {
    return Concurrency::streams::streambuf<uint8_t>(
               std::static_pointer_cast<Concurrency::streams::details::basic_streambuf<uint8_t>>(shared_from_this()))
        .create_ostream();
}

pplx::task<size_t> ResponseBodySink::pass(const Receiver& receiver, const uint8_t* data, size_t size) {
    bool taken = false;
    try {
        taken = receiver(data, size);
    } catch (...) {
        return pplx::task_from_exception<size_t>(std::current_exception());
    }
    if (!taken) return pplx::task_from_exception<size_t>(std::runtime_error("The receiver stopped the response body"));
    return pplx::task_from_result(size);
}

void ResponseBodySink::open(Receiver receiver) {
    std::unique_ptr<Held> held;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second open, or one after discard, changes nothing.
        if (mState != State::Waiting) return;
        mState = State::Open;
        mReceiver = receiver;
        held = std::move(mHeld);
    }
    if (!held) return;
    // pass returns finished tasks, so get does not wait; it throws the receiver's failure, which
    // then fails the held write.
    pplx::task<size_t> passed = pass(receiver, held->data, held->size);
    try {
        held->done.set(passed.get());
    } catch (...) {
        held->done.set_exception(std::current_exception());
    }
}

void ResponseBodySink::discard() {
    std::unique_ptr<Held> held;
    Receiver released;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = State::Discarded;
        // Swapped out so that the receiver is destroyed after the mutex is released.
        released.swap(mReceiver);
        held = std::move(mHeld);
    }
    if (held) held->done.set(held->size);
}

pplx::task<ResponseBodySink::int_type> ResponseBodySink::_putc(uint8_t ch) {
    // A waiting write keeps the pointer, so the byte must live until the task ends.
    auto byte = std::make_shared<uint8_t>(ch);
    return _putn(byte.get(), 1).then([byte](size_t written) {
        return written == 1 ? static_cast<int_type>(*byte) : traits::eof();
    });
}

pplx::task<size_t> ResponseBodySink::_putn(const uint8_t* ptr, size_t count) {
    Receiver receiver;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        switch (mState) {
            case State::Discarded:
                return pplx::task_from_result(count);
            case State::Waiting: {
                // The transport waits for this write before it reads on, so at most one is held.
                mHeld = std::make_unique<Held>();
                mHeld->data = ptr;
                mHeld->size = count;
                return pplx::create_task(mHeld->done);
            }
            case State::Open:
                receiver = mReceiver;
                break;
        }
    }
    return pass(receiver, ptr, count);
}

}  // namespace network
