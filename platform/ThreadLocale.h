#pragma once

// Switches the calling thread to the UTF-8 "C" locale for the life of the object and back
// to what it had before, so libraries that convert text through the current locale (names
// read from archives, for one) see UTF-8 whatever the process's locale is. Other threads
// keep theirs. The locale is loaded once per process and kept.
namespace platform {

class ScopedUtf8Locale {
public:
    ScopedUtf8Locale();
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

    // False when the system has no UTF-8 "C" locale; the thread then keeps its own.
    bool active() const { return mPrevious != nullptr; }

private:
    void* mPrevious = nullptr;
};

}  // namespace platform
