#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace model {

// A set of named, typed attributes of one telemetry event or record. Every operation
// takes the node's mutex for its whole run, so owners on several threads may attach to
// one node.
class TelemetryEventNode {
public:
    enum class ValueType : int32_t {
        None = 0,
        Node = 1,
        NodeList = 2,
        Integer = 3,
        String = 4,
        Boolean = 5,
        Double = 6,
        Json = 7,
        JsonArray = 8,
    };

    struct Value {
        ValueType mType = ValueType::None;
        int64_t mInteger = 0;
        std::string mString;
    };

    TelemetryEventNode() = default;
    TelemetryEventNode(const TelemetryEventNode&) = delete;
    TelemetryEventNode& operator=(const TelemetryEventNode&) = delete;

    // Each replaces whatever the key held before.
    void attachInteger(const std::string& key, long long value);
    void attachString(const std::string& key, const std::string& value);

    // Empty when the key is missing or holds another type.
    std::optional<int64_t> getInteger(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    std::map<std::string, Value> getValues() const;

private:
    std::map<std::string, Value> mValues;
    mutable std::mutex mMutex;
};

}  // namespace model
