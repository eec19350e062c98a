/*
 * Stores typed attributes by key and hands back copies, so no caller holds a reference into the
 * guarded map.
 */
#include "Core/TelemetryEventNode.h"

namespace model {

void TelemetryEventNode::attachInteger(const std::string& key, long long value) {
    // The entry is built before locking and replaces the whole old Value, so no text from an
    // earlier string attribute stays behind.
    Value entry;
    entry.mType = ValueType::Integer;
    entry.mInteger = value;
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key] = std::move(entry);
}

void TelemetryEventNode::attachString(const std::string& key, const std::string& value) {
    Value entry;
    entry.mType = ValueType::String;
    entry.mString = value;
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key] = std::move(entry);
}

std::optional<int64_t> TelemetryEventNode::getInteger(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mValues.find(key);
    // The type check keeps a string attribute from being read as its unused mInteger, which is 0.
    if (it == mValues.end() || it->second.mType != ValueType::Integer) return std::nullopt;
    return it->second.mInteger;
}

std::optional<std::string> TelemetryEventNode::getString(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mValues.find(key);
    if (it == mValues.end() || it->second.mType != ValueType::String) return std::nullopt;
    return it->second.mString;
}

// Gives a snapshot; later attaches don't show in it.
std::map<std::string, TelemetryEventNode::Value> TelemetryEventNode::getValues() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues;
}

}  // namespace model
