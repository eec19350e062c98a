#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace network {
namespace transport {

// A read of a connection handed to a caller's thread that waits for its answer
// (caller_reader). It is the caller's to run only while the caller sleeps in its wait; at any
// other time the I/O thread may take it back: when the socket becomes readable, at the
// exchange's time-out, at a cancel or a close. Whoever takes it runs it, exactly once.
class parked_read {
public:
    // `readable`: the socket may be read without waiting (or the read is to look anyway);
    // false when the caller stopped waiting and the I/O thread is to wait instead.
    using resume = std::function<void(bool readable)>;

    parked_read(int socket, resume go) : mSocket(socket), mGo(std::move(go)) {}

    int socket() const { return mSocket; }
    // The caller goes to sleep on the socket: false once someone took the read.
    bool sleep() {
        int state = Parked;
        return mState.compare_exchange_strong(state, Asleep, std::memory_order_acq_rel);
    }
    // The caller woke without the socket readable: true when readiness came meanwhile (heard by
    // the I/O thread while the caller slept), and the caller has taken the read to run it.
    bool wake() {
        int state = Asleep;
        if (mState.compare_exchange_strong(state, Parked, std::memory_order_acq_rel)) return false;
        return state == AsleepHeard && mState.compare_exchange_strong(state, Taken, std::memory_order_acq_rel);
    }
    // Takes the read whatever the caller does, unless someone took it first.
    bool take() {
        int state = mState.load(std::memory_order_acquire);
        while (state != Taken) {
            if (mState.compare_exchange_weak(state, Taken, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    // Readiness heard by the I/O thread: taken while the caller does not sleep on it, else
    // left to the caller, which learns of it as it wakes.
    bool take_unless_asleep() {
        int state = mState.load(std::memory_order_acquire);
        for (;;) {
            if (state == Taken || state == AsleepHeard) return false;
            const int next = state == Parked ? Taken : AsleepHeard;
            if (mState.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return next == Taken;
        }
    }
    // By whoever took it.
    void run(bool readable) {
        resume go = std::move(mGo);
        mGo = nullptr;
        go(readable);
    }

private:
    enum State { Parked, Asleep, AsleepHeard, Taken };
    std::atomic<int> mState{Parked};
    const int mSocket;
    resume mGo;
};

// A caller's thread that waits for the answers of requests it sent, and reads them itself: the
// wait for a socket's next bytes, which the I/O thread would otherwise sleep in, is handed to
// it, so an answer wakes the caller alone (Network/Interfaces/WaitingThread.h is the one). The
// I/O thread keeps everything else of the exchange, and takes a read back whenever the caller
// does not sleep on it (parked_read).
class caller_reader {
public:
    virtual ~caller_reader() = default;
    // Whether the thread waits for answers now, and so takes reads.
    virtual bool waits_for_reads() const = 0;
    // Takes the read, while waits_for_reads().
    virtual void take_read(std::shared_ptr<parked_read> read) = 0;
};

// The calling thread's reader while it waits for answers, else null: a read of a connection
// started on the thread may wait there (asio_connection::read_more_locked).
caller_reader* this_thread_caller_reader();
// Set and cleared by the reader on its own thread.
void set_this_thread_caller_reader(caller_reader* reader);

}  // namespace transport
}  // namespace network
