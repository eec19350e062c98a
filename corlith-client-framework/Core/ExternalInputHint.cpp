/*
 * Keeps one id and name pair in thread-local storage and moves it between threads. Opening a hint
 * builds an id from a random number and the shared counter, then returns a guard that stores the
 * pair on construction and clears it on destruction. Getters return copies, so work that ends up
 * on another thread can carry one in its location and install it there with
 * copyThreadStorageIfNecessary.
 */
#include "Core/ExternalInputHint.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "Base/Random.h"
#include "Core/ExternalInputContextStore.h"
#include "Core/LogMacros.h"
#include "Core/SourceLocation.h"

namespace corlith {
namespace external_input {

thread_local hint::ThreadHint hint::threadExternalInputHint;

namespace {

// Hints opened by this process so far; its last three digits make ids opened close together
// on one thread distinct even when their random halves collide.
std::atomic<uint32_t> gOpenedHints{0};

// Iterates as unsigned char so that bytes from 0x80 up, such as UTF-8 sequences, pass through; as
// negative chars they would fall into the control-character branch.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

void hint::setThreadHint(const std::string& id, const std::string& name) {
    threadExternalInputHint.id = id;
    threadExternalInputHint.name = name;
}

void hint::setAsExternalInputHint() const { setThreadHint(id, name); }

scoped_hint hint::createExternalInputHint(const std::string& prefix) {
    const int random = corlith::rand(0, 999, false);
    const uint32_t count = gOpenedHints.fetch_add(1, std::memory_order_relaxed) + 1;
    // With random 42 and count 1007 the value is 42 * 1000 + 7 = 42007, which is padded to
    // "042007".
    const std::string id = formatHintIdString(random * 1000 + static_cast<int>(count % 1000));
    CORLITH_LOG_DEBUG("{\"id\":" << jsonString(id) << ",\"prefix\":" << jsonString(prefix) << "}");
    // The guard can be neither copied nor moved, so it has to be returned as a temporary, which
    // C++17 builds directly in the caller.
    return scoped_hint(id, prefix);
}

std::string hint::formatHintIdString(int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%06d", value);
    return text;
}

std::shared_ptr<const hint> hint::getExternalInputHint() {
    if (threadExternalInputHint.name.empty()) {
        return nullptr;
    }
    // The constructor takes the name first, while setThreadHint takes the id first; both are
    // strings, so a swap would still compile.
    return std::make_shared<const hint>(threadExternalInputHint.name, threadExternalInputHint.id);
}

std::string hint::getExternalInputHintId() {
    if (threadExternalInputHint.name.empty()) {
        return std::string();
    }
    return threadExternalInputHint.id;
}

std::string hint::getExternalInputHintName() { return threadExternalInputHint.name; }

void hint::clearExternalInputHint() { setThreadHint(std::string(), std::string()); }

void hint::copyThreadStorageIfNecessary(const source::location& location) {
    // A location without a hint leaves the thread's own in place.
    if (location.hint && location.hint->id != threadExternalInputHint.id) {
        CORLITH_LOG_TRACE("Copying hint " << location);
        location.hint->setAsExternalInputHint();
    }
    if (!location.store.expired()) {
        context_store::setStore(location.store);
    }
}

std::ostream& operator<<(std::ostream& os, const hint& value) { return os << value.name << ' ' << value.id; }

scoped_hint::scoped_hint(const std::string& id, const std::string& name) { hint::setThreadHint(id, name); }

scoped_hint::~scoped_hint() { hint::clearExternalInputHint(); }

}  // namespace external_input
}  // namespace corlith
