#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace corlith {
namespace source {
struct location;
}

namespace external_input {

class scoped_hint;

// A short correlation id with a name, held per thread. A hint is opened where outside input
// enters the system; every location made on that thread afterwards carries it, and a thread
// that runs work started from such a location takes it over (copyThreadStorageIfNecessary).
// The root logger writes the current thread's hint id into every line.
//
// A hint whose name is empty counts as no hint. The per-thread state needs no lock; the
// process-wide counter of opened hints is atomic. A hint shared through a location is never
// changed afterwards.
class hint {
public:
    hint() = default;
    hint(std::string name, std::string id) : name(std::move(name)), id(std::move(id)) {}

    const std::string& getHintId() const { return id; }
    const std::string& getHintName() const { return name; }
    // Makes this hint the calling thread's hint.
    void setAsExternalInputHint() const;

    // Opens a new hint named `prefix` on the calling thread: its id is six digits, three
    // random ones followed by the last three digits of the process-wide count of opened
    // hints. The returned guard clears the thread's hint when it ends.
    static scoped_hint createExternalInputHint(const std::string& prefix);
    // The number in decimal, padded with leading zeros to at least six digits.
    static std::string formatHintIdString(int value);
    // The thread's hint, or an empty pointer when its name is empty.
    static std::shared_ptr<const hint> getExternalInputHint();
    // The thread's hint id, or an empty text when its name is empty.
    static std::string getExternalInputHintId();
    static std::string getExternalInputHintName();
    static void clearExternalInputHint();
    // Gives the calling thread the hint (when its id differs from the thread's) and the live
    // context store that the location carries.
    static void copyThreadStorageIfNecessary(const source::location& location);

    std::string name;
    std::string id;

private:
    friend class scoped_hint;

    struct ThreadHint {
        std::string id;
        std::string name;
    };
    // The calling thread's current hint; both texts empty when it has none.
    static thread_local ThreadHint threadExternalInputHint;

    static void setThreadHint(const std::string& id, const std::string& name);
};

std::ostream& operator<<(std::ostream& os, const hint& value);

// Sets the calling thread's hint for the life of a scope. Its end clears the thread's hint;
// it does not put back a hint that was there before. Stays on the thread that made it.
class scoped_hint {
public:
    scoped_hint(const std::string& id, const std::string& name);
    ~scoped_hint();

    scoped_hint(const scoped_hint&) = delete;
    scoped_hint& operator=(const scoped_hint&) = delete;
    scoped_hint(scoped_hint&&) = delete;
    scoped_hint& operator=(scoped_hint&&) = delete;
};

}  // namespace external_input
}  // namespace corlith
