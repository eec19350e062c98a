/*
 * Builds log records as trees of shared values and renders them as text on demand. The value()
 * factories and the KeyValue constructors turn plain C++ arguments into value nodes, which Array
 * and Object collect. LogEntry starts an Object with the record's name, appends the caller's pairs
 * and notes the name in the thread's context store; LogEntryAction wraps an entry and adds two
 * more pairs. toString() walks down the tree, with joined() writing brackets and commas and
 * render() covering null members.
 */
#include "Core/StructuredLog.h"

#include "Base/StringUtils.h"
#include "Core/ExternalInputContextStore.h"

namespace StructuredLog {
namespace {

// Adds the surrounding quotes and puts a backslash before each inner one: a"b becomes "a\"b".
std::string quoted(const std::string& text) { return "\"" + StringUtils::replaceAll(text, "\"", "\\\"") + "\""; }

// A pair or array member may hold a null pointer handed in by a caller; it renders as null
// rather than bringing the process down in the middle of a log line.
std::string render(const ValuePtr& value) { return value ? value->toString() : "null"; }

// Shared by arrays and objects, which differ only in their brackets and in how an item is
// rendered. The comma goes before each item but the first, so there is no trailing one: 1 and a
// null pointer give [1,null], and no items give [].
template <typename Items, typename RenderItem>
std::string joined(char open, const Items& items, char close, RenderItem renderItem) {
    std::string text(1, open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += ',';
        text += renderItem(item);
        first = false;
    }
    text += close;
    return text;
}

}  // namespace

// --- Values ---------------------------------------------------------------------------

std::string Integral::toString() const { return std::to_string(mValue); }

String::String(const std::wstring& value) : Value(Kind::String), mValue(StringUtils::toString(value)) {}

std::string String::toString() const { return quoted(mValue); }

std::string Boolean::toString() const { return mValue ? "true" : "false"; }

// Quoted without escaping, which relies on the guid's text containing no double quote.
std::string Guid::toString() const { return "\"" + mValue.toString() + "\""; }

std::string SizeT::toString() const { return std::to_string(mValue); }

std::string TimeT::toString() const { return std::to_string(mValue); }

// The value is appended before shared_from_this() runs, so on an array without a shared owner the
// call throws with the value already added.
std::shared_ptr<Array> Array::add(ValuePtr value) {
    mValues.push_back(std::move(value));
    return shared_from_this();
}

std::shared_ptr<Array> Array::add(const Values& values) {
    mValues.insert(mValues.end(), values.begin(), values.end());
    return shared_from_this();
}

// Moves the pointers out one by one; the caller's vector keeps its size but is left holding null
// pointers.
std::shared_ptr<Array> Array::add(Values&& values) {
    mValues.insert(mValues.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    return shared_from_this();
}

// Rendering recurses into nested arrays and objects, so a container must never be added to itself,
// directly or through a member.
std::string Array::toString() const { return joined('[', mValues, ']', render); }

// The constructors and destructor are defined here because the header only forward-declares
// KeyValue ahead of Object, and a vector of it needs the complete type to be built or destroyed.
Object::Object() : Value(Kind::Object) {}

Object::Object(KeyValues pairs) : Value(Kind::Object), mPairs(std::move(pairs)) {}

Object::~Object() = default;

std::shared_ptr<Object> Object::add(const KeyValue& pair) {
    mPairs.push_back(pair);
    return shared_from_this();
}

std::shared_ptr<Object> Object::add(const KeyValues& pairs) {
    mPairs.insert(mPairs.end(), pairs.begin(), pairs.end());
    return shared_from_this();
}

std::shared_ptr<Object> Object::add(KeyValues&& pairs) {
    mPairs.insert(mPairs.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    return shared_from_this();
}

// The count is the total capacity wanted, including pairs already present, not the number still to
// come.
void Object::reserve(std::size_t count) { mPairs.reserve(count); }

std::string Object::toString() const {
    return joined('{', mPairs, '}', [](const KeyValue& pair) { return pair.toString(); });
}

// --- Factories ------------------------------------------------------------------------

ValuePtr value(int value) { return std::make_shared<Integral>(value); }
ValuePtr value(const std::string& value) { return std::make_shared<String>(value); }
ValuePtr value(const std::wstring& value) { return std::make_shared<String>(value); }
// Null becomes an empty string, since building a std::string from a null pointer is undefined.
// Without this overload a string literal would pick the bool one, as pointer to bool is a built-in
// conversion and is preferred to constructing a std::string.
ValuePtr value(const char* value) { return std::make_shared<String>(std::string(value == nullptr ? "" : value)); }
ValuePtr value(bool value) { return std::make_shared<Boolean>(value); }
ValuePtr value(const corlith::guid& value) { return std::make_shared<Guid>(value); }
ValuePtr value(unsigned long value) { return std::make_shared<SizeT>(value); }
ValuePtr value(long value) { return std::make_shared<TimeT>(value); }
// Widened to the 64 bits that SizeT stores, so no value is lost.
ValuePtr value(unsigned int value) { return std::make_shared<SizeT>(value); }
ValuePtr value(unsigned long long value) { return std::make_shared<SizeT>(value); }
ValuePtr value(long long value) { return std::make_shared<TimeT>(value); }
ValuePtr value(const Values& values) { return createArray(values); }
ValuePtr value(Values&& values) { return createArray(std::move(values)); }
ValuePtr value(const KeyValues& pairs) { return createObject(pairs); }
ValuePtr value(KeyValues&& pairs) { return createObject(std::move(pairs)); }

// Containers are created through make_shared because their add() methods call shared_from_this(),
// which needs an existing shared owner.
std::shared_ptr<Array> createArray() { return std::make_shared<Array>(); }
std::shared_ptr<Array> createArray(const Values& values) { return std::make_shared<Array>(values); }
std::shared_ptr<Array> createArray(Values&& values) { return std::make_shared<Array>(std::move(values)); }
std::shared_ptr<Object> createObject() { return std::make_shared<Object>(); }
std::shared_ptr<Object> createObject(const KeyValues& pairs) { return std::make_shared<Object>(pairs); }
std::shared_ptr<Object> createObject(KeyValues&& pairs) { return std::make_shared<Object>(std::move(pairs)); }

// --- KeyValue -------------------------------------------------------------------------

KeyValue::KeyValue(const std::string& key, int value) : mKey(key), mValue(StructuredLog::value(value)) {}
// The qualified name is required: inside these constructors the parameter called value hides the
// free factory function.
KeyValue::KeyValue(const std::string& key, bool value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, const std::string& value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, const std::wstring& value)
    : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, const char* value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, unsigned long value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, long value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, unsigned int value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, unsigned long long value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, long long value) : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, const corlith::guid& value)
    : mKey(key), mValue(StructuredLog::value(value)) {}
KeyValue::KeyValue(const std::string& key, const Values& values) : mKey(key), mValue(createArray(values)) {}
KeyValue::KeyValue(const std::string& key, Values&& values) : mKey(key), mValue(createArray(std::move(values))) {}
KeyValue::KeyValue(const std::string& key, ValuePtr value) : mKey(key), mValue(std::move(value)) {}

// The key is escaped like any string, while the value renders itself: key retries with the integer
// 2 gives "retries":2.
std::string KeyValue::toString() const { return quoted(mKey) + ":" + render(mValue); }

// --- Records --------------------------------------------------------------------------

namespace {

// Adds the name before anything else, which is what keeps "id" in front. A caller's own "id" pair
// does not replace it; both appear in the output.
std::shared_ptr<Object> startEntry(const std::string& name) {
    auto object = createObject();
    object->add(KeyValue("id", name));
    return object;
}

// The thread's store is held weakly and may be gone. Locking it yields either nothing, and the
// name is skipped, or a pointer that keeps the store alive during addEntry().
void recordInContextStore(const std::string& name) {
    if (auto store = corlith::external_input::context_store::getStore().lock()) {
        store->addEntry(name);
    }
}

}  // namespace

// The name is recorded last, so it is not noted if adding the pairs throws.
LogEntry::LogEntry(const std::string& name, const KeyValues& pairs) : mObject(startEntry(name)) {
    mObject->add(pairs);
    recordInContextStore(name);
}

LogEntry::LogEntry(const std::string& name, KeyValues&& pairs) : mObject(startEntry(name)) {
    mObject->add(std::move(pairs));
    recordInContextStore(name);
}

// Returns the entry itself so that calls can be chained. Copies of an entry share one Object, so a
// pair added through one copy shows up in the others.
LogEntry& LogEntry::add(const KeyValue& pair) {
    mObject->add(pair);
    return *this;
}

// The "id" member already takes one place: for 5 further pairs, reserve 6.
void LogEntry::reserve(std::size_t count) { mObject->reserve(count); }

std::string LogEntry::toString() const { return mObject->toString(); }

// Constructing mEntry already records the name in the context store, so nothing is recorded again
// here. The two extra pairs follow the caller's: name Open, call id 42 and a pair n=1 give
// {"id":"Open","n":1,"type":"action","callId":"42"}.
LogEntryAction::LogEntryAction(const std::string& name, const std::string& callId, const KeyValues& pairs)
    : mEntry(name, pairs) {
    mEntry.add(KeyValue("type", "action")).add(KeyValue("callId", callId));
}

LogEntryAction::LogEntryAction(const std::string& name, const std::string& callId, KeyValues&& pairs)
    : mEntry(name, std::move(pairs)) {
    mEntry.add(KeyValue("type", "action")).add(KeyValue("callId", callId));
}

std::string LogEntryAction::toString() const { return mEntry.toString(); }

// Renders the whole record into a temporary string first, so a stream's width or number format
// cannot affect single members.
std::ostream& operator<<(std::ostream& stream, const LogEntry& entry) { return stream << entry.toString(); }

std::ostream& operator<<(std::ostream& stream, const LogEntryAction& action) { return stream << action.toString(); }

}  // namespace StructuredLog
