#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace network {
namespace transport {

// Values kept beside objects of the HTTP library that have no room for them (a request's
// tracker, a response's proxy scheme), for as long as the object exists. Every copy of a
// library message shares its implementation object, so the value follows the message.
//
// An entry whose object is gone is swept out when the table has doubled since the last sweep,
// so the table never holds more than about twice the live objects. Callable from any thread.
template <typename Object, typename Value>
class SideTable {
public:
    void set(const std::shared_ptr<Object>& object, Value value) {
        if (!object) return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mEntries.size() >= mSweepAt) sweep();
        mEntries[object.get()] = Entry{object, std::move(value)};
    }

    void erase(const std::shared_ptr<Object>& object) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.erase(object.get());
    }

    // The object's value; an empty one when it has none.
    Value get(const std::shared_ptr<Object>& object) {
        if (!object) return Value();
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEntries.find(object.get());
        if (found == mEntries.end()) return Value();
        // An address can be reused by a later object once the first is gone.
        if (found->second.object.lock() != object) {
            mEntries.erase(found);
            return Value();
        }
        return found->second.value;
    }

private:
    struct Entry {
        std::weak_ptr<Object> object;
        Value value;
    };

    void sweep() {
        for (auto entry = mEntries.begin(); entry != mEntries.end();) {
            entry = entry->second.object.expired() ? mEntries.erase(entry) : std::next(entry);
        }
        mSweepAt = std::max<size_t>(kFirstSweep, mEntries.size() * 2);
    }

    static constexpr size_t kFirstSweep = 64;
    std::mutex mMutex;
    std::unordered_map<const void*, Entry> mEntries;
    size_t mSweepAt = kFirstSweep;
};

}  // namespace transport
}  // namespace network
