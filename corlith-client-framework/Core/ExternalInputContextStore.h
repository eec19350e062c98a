#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corlith {
namespace external_input {

// Collects up to 100 texts (structured log entries and headers) made on the threads that
// share it. Threads and locations hold a store only weakly: it lives as long as somebody
// keeps the shared pointer that getOrCreateStore returned.
//
// Recording is lock-free: each call claims a slot with one atomic increment and writes only
// that slot; calls beyond the capacity are dropped. getEntries takes no lock either: read
// the entries only after the writers have finished.
class context_store : public std::enable_shared_from_this<context_store> {
public:
    struct entry {
        bool isHeader = false;
        // UTC milliseconds since the Unix epoch when the entry was recorded.
        int64_t time = 0;
        std::string text;
    };

    static constexpr int32_t kCapacity = 100;

    // The thread's store while it is alive; otherwise a new store that becomes the thread's.
    static std::shared_ptr<context_store> getOrCreateStore();
    // The thread's weak pointer, live or not.
    static std::weak_ptr<context_store> getStore();
    // Makes `store` the calling thread's store (held weakly).
    static void setStore(const std::weak_ptr<context_store>& store);

    void addEntry(const std::string& text) { updateStore(false, text); }
    void addHeader(const std::string& text) { updateStore(true, text); }
    void updateStore(bool isHeader, const std::string& text);
    // Copies of the recorded entries in order of their slots, at most kCapacity.
    std::vector<entry> getEntries() const;

private:
    static thread_local std::weak_ptr<context_store> threadContextStore;

    // Entries requested so far; may exceed the capacity.
    std::atomic<int32_t> mCount{0};
    const int32_t mCapacity = kCapacity;
    std::array<entry, kCapacity> mEntries;
};

}  // namespace external_input
}  // namespace corlith
