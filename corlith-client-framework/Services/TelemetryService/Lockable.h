#pragma once

#include <mutex>
#include <stdexcept>
#include <utility>

namespace model {

// A value reached only through a pointer that holds the value's lock while it lives.
template <typename T, typename Mutex = std::mutex>
class Lockable {
public:
    class Ptr {
    public:
        Ptr() = default;
        Ptr(Mutex& mutex, T& value) : mLock(mutex), mValue(&value) {}

        // Throws std::logic_error on a pointer that holds nothing.
        T& operator*() const { return checked(); }
        T* operator->() const { return &checked(); }
        explicit operator bool() const { return mValue != nullptr; }
        // Lets the lock go; the pointer holds nothing afterwards.
        void release() {
            mValue = nullptr;
            if (mLock.owns_lock()) mLock.unlock();
        }

    private:
        T& checked() const {
            if (!mValue) throw std::logic_error("Attempt to dereference a detached Lockable::Ptr");
            return *mValue;
        }

        std::unique_lock<Mutex> mLock;
        T* mValue = nullptr;
    };

    Ptr lock() { return Ptr(mMutex, mValue); }

private:
    Mutex mMutex;
    T mValue;
};

}  // namespace model
