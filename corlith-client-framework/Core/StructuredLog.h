#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Core/Guid.h"

// Typed values that describe one log record and render it as one line of JSON-like text,
// which the caller then logs as an ordinary message:
//   LogEntry("HttpRequest", {{"uri", uri}, {"retries", retries}}).toString()
//   -> {"id":"HttpRequest","uri":"https://...","retries":2}
//
// The text is not full JSON: strings and keys escape only the double quote; backslashes,
// control characters and other bytes are written as they are. No blanks are written.
//
// Values live in shared storage (the factories below make them so) and are rendered on
// demand. Rendering may run on several threads at once; adding to an Array, Object or
// LogEntry must not overlap any other use of it.
namespace StructuredLog {

class KeyValue;

class Value {
public:
    // The numbers are part of the record format; they never change.
    enum class Kind : int {
        Integral = 0,
        String = 1,
        Boolean = 2,
        Guid = 4,
        SizeT = 5,
        TimeT = 6,
        Object = 7,
        Array = 8,
    };

    virtual std::string toString() const = 0;
    virtual ~Value() = default;

    Kind kind() const { return mKind; }

protected:
    explicit Value(Kind kind) : mKind(kind) {}

private:
    Kind mKind;
};

using ValuePtr = std::shared_ptr<Value>;
using Values = std::vector<ValuePtr>;
using KeyValues = std::vector<KeyValue>;

class Integral : public Value, public std::enable_shared_from_this<Integral> {
public:
    explicit Integral(int value) : Value(Kind::Integral), mValue(value) {}
    std::string toString() const override;

private:
    int mValue;
};

class String : public Value, public std::enable_shared_from_this<String> {
public:
    explicit String(std::string value) : Value(Kind::String), mValue(std::move(value)) {}
    // Converted to UTF-8 here; an unpaired surrogate throws std::range_error.
    explicit String(const std::wstring& value);
    std::string toString() const override;

private:
    std::string mValue;
};

class Boolean : public Value, public std::enable_shared_from_this<Boolean> {
public:
    explicit Boolean(bool value) : Value(Kind::Boolean), mValue(value) {}
    std::string toString() const override;

private:
    bool mValue;
};

class Guid : public Value, public std::enable_shared_from_this<Guid> {
public:
    explicit Guid(const corlith::guid& value) : Value(Kind::Guid), mValue(value) {}
    std::string toString() const override;

private:
    corlith::guid mValue;
};

class SizeT : public Value, public std::enable_shared_from_this<SizeT> {
public:
    explicit SizeT(uint64_t value) : Value(Kind::SizeT), mValue(value) {}
    std::string toString() const override;

private:
    uint64_t mValue;
};

// A time or duration, written as the plain number.
class TimeT : public Value, public std::enable_shared_from_this<TimeT> {
public:
    explicit TimeT(int64_t value) : Value(Kind::TimeT), mValue(value) {}
    std::string toString() const override;

private:
    int64_t mValue;
};

class Array : public Value, public std::enable_shared_from_this<Array> {
public:
    Array() : Value(Kind::Array) {}
    explicit Array(Values values) : Value(Kind::Array), mValues(std::move(values)) {}

    // Each add returns this array's own pointer; on an array not held by a shared_ptr it
    // throws std::bad_weak_ptr.
    std::shared_ptr<Array> add(ValuePtr value);
    std::shared_ptr<Array> add(const Values& values);
    std::shared_ptr<Array> add(Values&& values);

    std::size_t size() const { return mValues.size(); }
    bool empty() const { return mValues.empty(); }
    // The first value; the array must not be empty.
    const ValuePtr& front() const { return mValues.front(); }

    std::string toString() const override;

private:
    Values mValues;
};

// Pairs in the order added; a key may occur more than once.
class Object : public Value, public std::enable_shared_from_this<Object> {
public:
    Object();
    explicit Object(KeyValues pairs);
    ~Object() override;

    // Each add returns this object's own pointer; on an object not held by a shared_ptr it
    // throws std::bad_weak_ptr.
    std::shared_ptr<Object> add(const KeyValue& pair);
    std::shared_ptr<Object> add(const KeyValues& pairs);
    std::shared_ptr<Object> add(KeyValues&& pairs);
    void reserve(std::size_t count);

    std::string toString() const override;

private:
    KeyValues mPairs;
};

// Factories: each makes the value kind that its argument names.
ValuePtr value(int value);
ValuePtr value(const std::string& value);
ValuePtr value(const std::wstring& value);
ValuePtr value(const char* value);
ValuePtr value(bool value);
ValuePtr value(const corlith::guid& value);
ValuePtr value(unsigned long value);
ValuePtr value(long value);
// Beside the fixed-width aliases these keep calls from being ambiguous.
ValuePtr value(unsigned int value);
ValuePtr value(unsigned long long value);
ValuePtr value(long long value);
ValuePtr value(const Values& values);
ValuePtr value(Values&& values);
ValuePtr value(const KeyValues& pairs);
ValuePtr value(KeyValues&& pairs);

std::shared_ptr<Array> createArray();
std::shared_ptr<Array> createArray(const Values& values);
std::shared_ptr<Array> createArray(Values&& values);
std::shared_ptr<Object> createObject();
std::shared_ptr<Object> createObject(const KeyValues& pairs);
std::shared_ptr<Object> createObject(KeyValues&& pairs);

namespace detail {
template <typename T, typename U>
U unchanged(const T& element) {
    return element;
}
}  // namespace detail

// The elements of `elements`, each passed through `transform`, as an Array of at most
// `Limit` values; when elements were left out, a last String "... and <n> more" says how
// many.
template <std::size_t Limit, typename T, typename F>
std::shared_ptr<Array> boundedArray(const std::vector<T>& elements, F transform) {
    auto array = createArray();
    const std::size_t shown = elements.size() < Limit ? elements.size() : Limit;
    for (std::size_t i = 0; i < shown; ++i) {
        array->add(value(transform(elements[i])));
    }
    if (elements.size() > Limit) {
        array->add(value("... and " + std::to_string(elements.size() - Limit) + " more"));
    }
    return array;
}

// One member of an Object: a key and its value.
class KeyValue {
public:
    static constexpr std::size_t kDefaultListLimit = 100;

    KeyValue(const std::string& key, int value);
    KeyValue(const std::string& key, bool value);
    KeyValue(const std::string& key, const std::string& value);
    KeyValue(const std::string& key, const std::wstring& value);
    KeyValue(const std::string& key, const char* value);
    KeyValue(const std::string& key, unsigned long value);
    KeyValue(const std::string& key, long value);
    KeyValue(const std::string& key, unsigned int value);
    KeyValue(const std::string& key, unsigned long long value);
    KeyValue(const std::string& key, long long value);
    KeyValue(const std::string& key, const corlith::guid& value);
    KeyValue(const std::string& key, const Values& values);
    KeyValue(const std::string& key, Values&& values);
    // Held as it is; a null value renders as null.
    KeyValue(const std::string& key, ValuePtr value);

    // A list of at most kDefaultListLimit transformed elements (see boundedArray).
    template <typename T, typename U = T, typename F = U (*)(const T&), std::size_t N = kDefaultListLimit>
    KeyValue(const std::string& key, const std::vector<T>& elements, F transform = &detail::unchanged<T, U>)
        : mKey(key), mValue(boundedArray<N>(elements, transform)) {}

    std::string key() const { return mKey; }
    ValuePtr value() const { return mValue; }
    std::string toString() const;

private:
    std::string mKey;
    ValuePtr mValue;
};

// A record: an Object whose first member is "id" holding the record's name, then the
// caller's pairs. Making one also records its name in the calling thread's external-input
// context store, when the thread has a live one.
class LogEntry {
public:
    explicit LogEntry(const std::string& name, const KeyValues& pairs = {});
    LogEntry(const std::string& name, KeyValues&& pairs);

    LogEntry& add(const KeyValue& pair);
    void reserve(std::size_t count);
    std::string toString() const;

private:
    std::shared_ptr<Object> mObject;
};

// A record of a user action: the entry, then "type":"action" and "callId".
class LogEntryAction {
public:
    LogEntryAction(const std::string& name, const std::string& callId, const KeyValues& pairs = {});
    LogEntryAction(const std::string& name, const std::string& callId, KeyValues&& pairs);

    std::string toString() const;

private:
    LogEntry mEntry;
};

std::ostream& operator<<(std::ostream& stream, const LogEntry& entry);
std::ostream& operator<<(std::ostream& stream, const LogEntryAction& action);

}  // namespace StructuredLog
