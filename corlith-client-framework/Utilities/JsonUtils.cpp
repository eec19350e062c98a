/*
 * Builds JSON values from C++ types and reads typed members back without throwing on unexpected
 * input. Lookups go through findMember, which tests for an Object first; the readers then test the
 * member's kind before converting it. The static extract functions work on a caller's value, while
 * Json wraps a shared immutable JsonImpl and treats a Null member as missing. Nested objects are
 * handed out as new Json handles over their own copies, so they do not depend on the parent
 * handle.
 */
#include "Utilities/JsonUtils.h"

#include <cmath>

#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/TimeUtils.h"

namespace {

// The member of that name, or null when there is none or `object` is not an Object.
const web::json::value* findMember(const web::json::value& object, const std::string& key) {
    // as_object() throws for any other kind, so this test keeps the readers from throwing.
    if (!object.is_object()) return nullptr;
    const auto& members = object.as_object();
    const auto found = members.find(StringUtils::toCorlithString(key));
    // Points into `object`, so it is good only while that value lives and is not changed.
    return found == members.end() ? nullptr : &found->second;
}

}  // namespace

// A null pointer becomes the empty string, not a JSON Null.
web::json::value JsonUtils::make_json_value(const char* text) {
    return web::json::value::string(StringUtils::toCorlithString(text ? std::string(text) : std::string()));
}

web::json::value JsonUtils::make_json_value(const std::string& text) {
    return web::json::value::string(StringUtils::toCorlithString(text));
}

web::json::value JsonUtils::make_json_value(const corlith::guid& id) {
    return web::json::value::string(id.toCorlithString());
}

web::json::value JsonUtils::make_json_value(int number) { return web::json::value(static_cast<int32_t>(number)); }

web::json::value JsonUtils::make_json_value(unsigned int number) {
    return web::json::value(static_cast<uint32_t>(number));
}

web::json::value JsonUtils::make_json_value(long number) { return web::json::value(static_cast<int64_t>(number)); }

// The library's constructors take fixed-width integers. Where int64_t is long, a long long matches
// none of them exactly, and the call would be ambiguous without the cast.
web::json::value JsonUtils::make_json_value(long long number) { return web::json::value(static_cast<int64_t>(number)); }

web::json::value JsonUtils::make_json_value(unsigned long number) {
    return web::json::value(static_cast<uint64_t>(number));
}

web::json::value JsonUtils::make_json_value(unsigned long long number) {
    return web::json::value(static_cast<uint64_t>(number));
}

web::json::value JsonUtils::make_json_value(double number) { return web::json::value(number); }

web::json::value JsonUtils::make_json_value(bool flag) { return web::json::value::boolean(flag); }

web::json::value JsonUtils::make_json_value(web::json::value value) { return value; }

// Overwrites a member that already exists. make_json_object relies on this: it sets its pairs from
// last to first, so for ("a", 1, "a", 2) the 2 is written first and then replaced by 1.
void JsonUtils::setMember(web::json::value& object, const char* key, web::json::value value) {
    // A Null value becomes an Object when its first member is set.
    object[StringUtils::toCorlithString(key ? std::string(key) : std::string())] = std::move(value);
}

bool JsonUtils::extract(const web::json::value& object, const std::string& key, std::string& out) {
    const web::json::value* found = findMember(object, key);
    if (found == nullptr || !found->is_string()) return false;
    out = StringUtils::fromCorlithString(found->as_string());
    return true;
}

bool JsonUtils::extract(const web::json::value& object, const std::string& key, bool& out) {
    const web::json::value* found = findMember(object, key);
    if (found == nullptr || !found->is_boolean()) return false;
    out = found->as_bool();
    return true;
}

// Unlike the Json readers, this form counts a Null member as found and copies it out.
bool JsonUtils::extract(const web::json::value& object, const std::string& key, web::json::value& out) {
    const web::json::value* found = findMember(object, key);
    if (found == nullptr) return false;
    out = *found;
    return true;
}

std::shared_ptr<JsonUtils::JsonImpl> JsonUtils::JsonImpl::fromText(const std::string& text) {
    // The error code is not needed: a text that does not parse leaves Null.
    std::error_code ignored;
    // The overload with an error code reports bad text through that argument instead of throwing.
    return std::make_shared<JsonImpl>(web::json::value::parse(StringUtils::toCorlithString(text), ignored));
}

// Copies the whole value with everything nested in it, so the result outlives its source, at a
// cost that grows with the subtree.
std::shared_ptr<JsonUtils::JsonImpl> JsonUtils::JsonImpl::fromValue(const web::json::value& value) {
    return std::make_shared<JsonImpl>(value);
}

std::shared_ptr<JsonUtils::Json> JsonUtils::Json::parse(const std::string& text) {
    auto impl = JsonImpl::fromText(text);
    // Bad text and the literal null both arrive here as Null and cannot be told apart.
    if (impl->value().is_null()) return nullptr;
    return std::make_shared<Json>(std::move(impl));
}

// The one lookup behind every Json reader; it folds Null into missing. The pointer stays valid as
// long as mImpl holds the value.
const web::json::value* JsonUtils::Json::member(const std::string& key) const {
    const web::json::value* found = findMember(mImpl->value(), key);
    return found == nullptr || found->is_null() ? nullptr : found;
}

std::optional<std::string> JsonUtils::Json::extractString(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return StringUtils::fromCorlithString(found->as_string());
}

std::optional<bool> JsonUtils::Json::extractBool(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_boolean()) return std::nullopt;
    return found->as_bool();
}

std::optional<int> JsonUtils::Json::extractInt(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_integer()) return std::nullopt;
    // Going through unsigned keeps the low 32 bits: 4294967297 gives 1, and -1 becomes all ones
    // and comes back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(found->as_number().to_uint64()));
}

std::optional<double> JsonUtils::Json::extractDouble(const std::string& key) const {
    const web::json::value* found = member(key);
    // Integers do not count as doubles here: 5.5 is read, but a member stored as 5 is absent.
    if (found == nullptr || !found->is_double()) return std::nullopt;
    return found->as_double();
}

// The kind of the member picks the path: text is parsed as a date, an integer is taken unchanged,
// and a double is truncated after a range check.
std::optional<uint64_t> JsonUtils::Json::extractTime(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr) return std::nullopt;
    if (found->is_string()) {
        // -1 means the text is not a date; no earlier time fits the unsigned result either.
        const int64_t milliseconds = TimeUtils::toUnixEpoch(StringUtils::fromCorlithString(found->as_string()));
        if (milliseconds < 0) return std::nullopt;
        return static_cast<uint64_t>(milliseconds);
    }
    if (!found->is_number()) return std::nullopt;
    const web::json::number& number = found->as_number();
    if (number.is_integral()) {
        // Fails for a negative integer, which to_uint64() would otherwise turn into a huge time.
        if (!number.is_uint64()) return std::nullopt;
        return number.to_uint64();
    }
    // Converting a double outside the range of uint64_t is undefined behaviour.
    const double value = std::trunc(number.to_double());
    // The upper bound is 2 to the power 64, itself excluded. Written as a negated test so that
    // NaN, which fails every comparison, is refused too. Truncation comes first, so 1500.9 gives
    // 1500 and -0.5 gives 0.
    if (!(value >= 0.0 && value < 18446744073709551616.0)) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<std::shared_ptr<JsonUtils::Json>> JsonUtils::Json::extractObject(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_object()) return std::nullopt;
    return std::make_shared<Json>(JsonImpl::fromValue(*found));
}

std::optional<std::vector<std::shared_ptr<JsonUtils::Json>>> JsonUtils::Json::extractObjectArray(
    const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_array()) return std::nullopt;
    std::vector<std::shared_ptr<Json>> handles;
    // Elements of other kinds are dropped, so an index in the result need not match the index in
    // the array.
    for (const auto& element : found->as_array())
        if (element.is_object()) handles.push_back(std::make_shared<Json>(JsonImpl::fromValue(element)));
    // An empty array and one without any Object both answer absent, unlike
    // extractArrayAsStringArray, which returns an empty list.
    if (handles.empty()) return std::nullopt;
    return handles;
}

std::optional<std::vector<std::string>> JsonUtils::Json::extractArrayAsStringArray(const std::string& key) const {
    const web::json::value* found = member(key);
    if (found == nullptr || !found->is_array()) return std::nullopt;
    const auto& elements = found->as_array();
    std::vector<std::string> texts;
    texts.reserve(elements.size());
    for (const auto& element : elements) {
        // Skipped before serialising, which would give the text "null". For example, ["a", null,
        // 1] yields "a" and "1", so the number 1 and the string "1" look alike to the caller.
        if (element.is_null()) continue;
        texts.push_back(
            StringUtils::fromCorlithString(element.is_string() ? element.as_string() : element.serialize()));
    }
    return texts;
}
