/*
 * Keeps a node's attributes in a map from key to typed value, guarded by one mutex per node. The
 * attach methods for single values build a fresh entry and swap it in whole, while those for lists
 * edit the stored entry in place so that earlier elements survive. The typed getters look up by
 * key and expected type, so a wrong type reads the same as a missing key.
 */
#include "Services/TelemetryService/TelemetryEventNode.h"

#include <utility>

#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Core/TimeUtils.h"
#include "Utilities/Utf8Utils.h"

namespace model {

// Assigns the entry as a whole, so list elements, the array flag and the sample count of an
// earlier value go with it. Callers fill in the entry first, and the lock covers just the map
// change.
void TelemetryEventNode::replace(const std::string& key, Value value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key] = std::move(value);
}

void TelemetryEventNode::attachInteger(const std::string& key, int64_t value) {
    Value entry;
    entry.mType = ValueType::Integer;
    entry.mInteger = value;
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachString(const std::string& key, const std::string& value) {
    Value entry;
    entry.mType = ValueType::String;
    // The result is a view that owns no text, so it is copied into the entry below. A view shorter
    // than the input is the sign that something was cut.
    const std::string_view valid = Utf8Utils::truncateToValidUtf8(value);
    if (valid.size() != value.size()) {
        CORLITH_LOG_DEBUG("Invalid UTF-8 character detected. Truncate value for key=" << key);
    }
    entry.mString.assign(valid.data(), valid.size());
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachBoolean(const std::string& key, bool value) {
    Value entry;
    entry.mType = ValueType::Boolean;
    entry.mBoolean = value;
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachDouble(const std::string& key, double value) {
    Value entry;
    entry.mType = ValueType::Double;
    entry.mDouble = value;
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachJson(const std::string& key, const std::string& json) {
    Value entry;
    entry.mType = ValueType::Json;
    entry.mJson = json;
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachTime(const std::string& key, int64_t utcMilliseconds) {
    Value entry;
    entry.mType = ValueType::String;
    entry.mString = TimeUtils::fromUnixEpochToZulu(utcMilliseconds);
    replace(key, std::move(entry));
}

void TelemetryEventNode::attachNode(const std::string& key, const std::shared_ptr<TelemetryEventNode>& node) {
    Value entry;
    entry.mType = ValueType::Node;
    entry.mNodeArray.push_back(node);
    replace(key, std::move(entry));
}

// Creates the entry if the key is new, otherwise changes its type and adds to the nodes already
// there. A single node becomes the first element: attachNode with a, then attachNodes with b and
// c, leaves the list a, b, c. The array flag belongs to the whole list, so the latest call decides
// it for earlier elements too.
void TelemetryEventNode::appendNodes(const std::string& key, std::vector<std::shared_ptr<TelemetryEventNode>> nodes,
                                     int32_t serializeAsArray) {
    std::lock_guard<std::mutex> lock(mMutex);
    Value& entry = mValues[key];
    entry.mType = ValueType::NodeList;
    entry.mSerializeAsArray = serializeAsArray;
    entry.mNodeArray.insert(entry.mNodeArray.end(), std::make_move_iterator(nodes.begin()),
                            std::make_move_iterator(nodes.end()));
}

void TelemetryEventNode::attachNodes(const std::string& key, std::vector<std::shared_ptr<TelemetryEventNode>> nodes) {
    appendNodes(key, std::move(nodes), 0);
}

void TelemetryEventNode::attachNodes_SerializeAsArray(const std::string& key,
                                                      std::vector<std::shared_ptr<TelemetryEventNode>> nodes) {
    appendNodes(key, std::move(nodes), 1);
}

void TelemetryEventNode::attachJsonArray(const std::string& key, const std::vector<std::string>& jsons) {
    std::lock_guard<std::mutex> lock(mMutex);
    Value& entry = mValues[key];
    entry.mType = ValueType::JsonArray;
    entry.mJsonArray.insert(entry.mJsonArray.end(), jsons.begin(), jsons.end());
}

// The mean and a count are enough to fold in a sample, so no sample list is kept. After
// attachDouble with 10, a sample of 20 gives samples = 1 and (1 * 10 + 20) / 2 = 15; a further 30
// gives samples = 2 and (2 * 15 + 30) / 3 = 20.
void TelemetryEventNode::attachDoubleAverage(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mValues.find(key);
    if (found == mValues.end()) return;
    Value& entry = found->second;
    const double samples = static_cast<double>(entry.mInteger) + 1.0;
    entry.mInteger += 1;
    entry.mDouble = (samples * entry.mDouble + value) / (samples + 1.0);
}

// The caller must hold mMutex while it uses the result, since the pointer leads into the map. The
// mutex is not recursive, so this method must not lock it again.
const TelemetryEventNode::Value* TelemetryEventNode::find(const std::string& key, ValueType type) const {
    auto found = mValues.find(key);
    if (found == mValues.end() || found->second.mType != type) return nullptr;
    return &found->second;
}

std::optional<int64_t> TelemetryEventNode::getInteger(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::Integer);
    if (!entry) return std::nullopt;
    return entry->mInteger;
}

std::optional<bool> TelemetryEventNode::getBoolean(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::Boolean);
    if (!entry) return std::nullopt;
    return entry->mBoolean;
}

std::optional<double> TelemetryEventNode::getDouble(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::Double);
    if (!entry) return std::nullopt;
    return entry->mDouble;
}

std::optional<std::string> TelemetryEventNode::getString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::String);
    if (!entry) return std::nullopt;
    return entry->mString;
}

std::optional<std::string_view> TelemetryEventNode::getStringView(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::String);
    if (!entry) return std::nullopt;
    return std::string_view(entry->mString);
}

std::optional<std::vector<std::string>> TelemetryEventNode::getJsonArray(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::JsonArray);
    if (!entry) return std::nullopt;
    return entry->mJsonArray;
}

// Takes no lock itself, because getString does and one thread cannot take mMutex twice. The
// parsing then works on a copy, outside the lock.
std::optional<int64_t> TelemetryEventNode::getTime(const std::string& key) const {
    std::optional<std::string> text = getString(key);
    if (!text) return std::nullopt;
    return TimeUtils::toUnixEpoch(*text);
}

std::optional<std::shared_ptr<TelemetryEventNode>> TelemetryEventNode::getNode(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Value* entry = find(key, ValueType::Node);
    if (!entry) return std::nullopt;
    // attachNode always stores exactly one node; an empty array would be a broken entry,
    // reported and answered as missing rather than read past its end.
    CORLITH_ASSERT_MSG(!entry->mNodeArray.empty(), std::string());
    if (entry->mNodeArray.empty()) return std::nullopt;
    // The stored pointer is null if attachNode was given null, so a filled optional does not yet
    // promise a usable node.
    return entry->mNodeArray.front();
}

// Returns a snapshot that can be walked without the lock. Child nodes are shared rather than
// cloned, so later changes inside a child show through it.
std::map<std::string, TelemetryEventNode::Value> TelemetryEventNode::getValues() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues;
}

bool TelemetryEventNode::empty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues.empty();
}

void TelemetryEventNode::setEnvironmentSessionId(const corlith::guid& id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnvironmentSessionId = id;
}

corlith::guid TelemetryEventNode::getEnvironmentSessionId() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnvironmentSessionId;
}

}  // namespace model
