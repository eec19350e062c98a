#include "Core/ExternalInputContextStore.h"

#include <algorithm>

#include "Core/TimeUtils.h"

namespace corlith {
namespace external_input {

thread_local std::weak_ptr<context_store> context_store::threadContextStore;

std::shared_ptr<context_store> context_store::getOrCreateStore() {
    if (auto store = threadContextStore.lock()) {
        return store;
    }
    auto store = std::make_shared<context_store>();
    threadContextStore = store;
    return store;
}

std::weak_ptr<context_store> context_store::getStore() { return threadContextStore; }

void context_store::setStore(const std::weak_ptr<context_store>& store) { threadContextStore = store; }

void context_store::updateStore(bool isHeader, const std::string& text) {
    // A full store claims no slot, so the count stays near the capacity and can never wrap
    // round to a slot that is already written (or negative) however long the store lives.
    if (mCount.load() >= mCapacity) {
        return;
    }
    const int32_t slot = mCount.fetch_add(1);
    const int64_t now = TimeUtils::getNowUTC();
    if (slot >= mCapacity) {
        return;
    }
    entry& target = mEntries[static_cast<std::size_t>(slot)];
    target.isHeader = isHeader;
    target.time = now;
    target.text = text;
}

std::vector<context_store::entry> context_store::getEntries() const {
    const int32_t count = std::min(mCount.load(), mCapacity);
    return std::vector<entry>(mEntries.begin(), mEntries.begin() + count);
}

}  // namespace external_input
}  // namespace corlith
