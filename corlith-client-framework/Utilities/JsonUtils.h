#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>

namespace corlith {
class guid;
}

// Small helpers around web::json::value: value and object makers, typed field readers, and a
// read-only document handle.
//
// Objects keep their members sorted by key byte-wise (the library's default, which the
// process never changes), so a serialised object does not depend on insertion order.
// Nothing here throws for malformed or unexpected input: a missing, null or differently
// typed member is simply absent. Stateless; any thread.
class JsonUtils {
public:
    static web::json::value make_json_value(const char* text);
    static web::json::value make_json_value(const std::string& text);
    // The guid's 36-character text.
    static web::json::value make_json_value(const corlith::guid& id);
    static web::json::value make_json_value(int number);
    static web::json::value make_json_value(unsigned int number);
    // int64_t is long on this platform, long long elsewhere: both are signed 64-bit numbers.
    static web::json::value make_json_value(long number);
    static web::json::value make_json_value(long long number);
    static web::json::value make_json_value(unsigned long number);
    static web::json::value make_json_value(unsigned long long number);
    static web::json::value make_json_value(double number);
    static web::json::value make_json_value(bool flag);
    static web::json::value make_json_value(web::json::value value);

    // An Object from alternating keys (C strings) and values (anything make_json_value takes).
    // When a key repeats, the value given first wins.
    template <typename Value>
    static web::json::value make_json_object(const char* key, Value&& value) {
        web::json::value object;
        setMember(object, key, make_json_value(std::forward<Value>(value)));
        return object;
    }

    template <typename Value, typename... Rest>
    static web::json::value make_json_object(const char* key, Value&& value, Rest&&... rest) {
        static_assert(sizeof...(Rest) % 2 == 0, "make_json_object takes key/value pairs");
        web::json::value object = make_json_object(std::forward<Rest>(rest)...);
        setMember(object, key, make_json_value(std::forward<Value>(value)));
        return object;
    }

    // True, with the member copied out, when `object` has `key` of the right kind (any kind,
    // Null included, for the json::value form); false leaves `out` as it was.
    static bool extract(const web::json::value& object, const std::string& key, std::string& out);
    static bool extract(const web::json::value& object, const std::string& key, bool& out);
    static bool extract(const web::json::value& object, const std::string& key, web::json::value& out);

    // Exactly one immutable value, made by parsing a text or by copying.
    class JsonImpl {
    public:
        // Null when the text is not JSON.
        static std::shared_ptr<JsonImpl> fromText(const std::string& text);
        static std::shared_ptr<JsonImpl> fromValue(const web::json::value& value);

        explicit JsonImpl(web::json::value value) : mValue(std::move(value)) {}
        const web::json::value& value() const { return mValue; }

    private:
        const web::json::value mValue;
    };

    // A read-only document. Copies share one value that nothing changes, so handles may be
    // read from several threads at once. Every reader answers absent for a missing member, a
    // Null member or one of another kind.
    class Json {
    public:
        explicit Json(std::shared_ptr<const JsonImpl> impl) : mImpl(std::move(impl)) {}

        // Empty when the text does not parse or is the literal null.
        static std::shared_ptr<Json> parse(const std::string& text);

        std::optional<std::string> extractString(const std::string& key) const;
        std::optional<bool> extractBool(const std::string& key) const;
        // A number stored as an integer, cut to its low 32 bits.
        std::optional<int> extractInt(const std::string& key) const;
        // A number stored as a double.
        std::optional<double> extractDouble(const std::string& key) const;
        // Milliseconds since the epoch: an ISO 8601 text, an integer as it is, a double
        // truncated. A text that is not a date, or a time before the epoch, is absent.
        std::optional<uint64_t> extractTime(const std::string& key) const;
        std::optional<std::shared_ptr<Json>> extractObject(const std::string& key) const;
        // The Object elements of an Array member, in order; absent when there are none.
        std::optional<std::vector<std::shared_ptr<Json>>> extractObjectArray(const std::string& key) const;
        // The elements of an Array member as texts (Strings as they are, others as compact
        // JSON), Null elements skipped; present even when empty.
        std::optional<std::vector<std::string>> extractArrayAsStringArray(const std::string& key) const;

    private:
        const web::json::value* member(const std::string& key) const;

        std::shared_ptr<const JsonImpl> mImpl;
    };

private:
    static void setMember(web::json::value& object, const char* key, web::json::value value);
};
