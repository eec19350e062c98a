#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Guid.h"

namespace model {

// A set of named, typed attributes of one telemetry event or record; attributes may hold
// further nodes, so an event is a tree. Held through shared pointers. Every operation takes
// the node's mutex for its whole run, so owners on several threads may attach to one node.
// Nothing here throws except on allocation failure.
class TelemetryEventNode {
public:
    enum class ValueType : int32_t {
        None = 0,
        Node = 1,
        NodeList = 2,
        Integer = 3,
        String = 4,  // also a time, as Zulu text
        Boolean = 5,
        Double = 6,
        Json = 7,
        JsonArray = 8,
    };

    // One attribute. Only the fields of its type mean anything, except that a node list keeps
    // the integer of what the key held before (see attachNodes).
    struct Value {
        ValueType mType = ValueType::None;
        // 1 when a node list is to be written as an array; 0 otherwise.
        int32_t mSerializeAsArray = 0;
        // An integer; for a double, the number of samples averaged into it minus one.
        int64_t mInteger = 0;
        std::string mString;
        bool mBoolean = false;
        double mDouble = 0.0;
        std::string mJson;
        // A node's one element, or a node list.
        std::vector<std::shared_ptr<TelemetryEventNode>> mNodeArray;
        std::vector<std::string> mJsonArray;
    };

    TelemetryEventNode() = default;
    TelemetryEventNode(const TelemetryEventNode&) = delete;
    TelemetryEventNode& operator=(const TelemetryEventNode&) = delete;

    // Each of these replaces whatever the key held before, list and average count included.
    void attachInteger(const std::string& key, int64_t value);
    // Text that is not valid UTF-8 is cut before its first invalid byte (with a Debug line
    // naming the key, never the value).
    void attachString(const std::string& key, const std::string& value);
    void attachBoolean(const std::string& key, bool value);
    void attachDouble(const std::string& key, double value);
    void attachJson(const std::string& key, const std::string& json);
    // Milliseconds since the epoch, kept as Zulu text with milliseconds.
    void attachTime(const std::string& key, int64_t utcMilliseconds);
    void attachNode(const std::string& key, const std::shared_ptr<TelemetryEventNode>& node);

    // These append to what the key holds: the key becomes a node list (or JSON array) and
    // keeps the elements attached earlier; its other fields stay as they were.
    void attachNodes(const std::string& key, std::vector<std::shared_ptr<TelemetryEventNode>> nodes);
    void attachNodes_SerializeAsArray(const std::string& key, std::vector<std::shared_ptr<TelemetryEventNode>> nodes);
    void attachJsonArray(const std::string& key, const std::vector<std::string>& jsons);

    // Folds one more sample into the mean of a double attached earlier: after attachDouble and
    // k averages the value is the mean of the k + 1 samples. Nothing when the key is absent.
    void attachDoubleAverage(const std::string& key, double value);

    // Empty when the key is missing or holds another type.
    std::optional<int64_t> getInteger(const std::string& key) const;
    std::optional<bool> getBoolean(const std::string& key) const;
    std::optional<double> getDouble(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    // A view of the stored text: valid only until the key is attached to again or the node
    // goes. Prefer getString where another thread may attach meanwhile.
    std::optional<std::string_view> getStringView(const std::string& key) const;
    std::optional<std::vector<std::string>> getJsonArray(const std::string& key) const;
    // The milliseconds of a time (or of any string in ISO-8601 form).
    std::optional<int64_t> getTime(const std::string& key) const;
    // A single node; node lists are not returned.
    std::optional<std::shared_ptr<TelemetryEventNode>> getNode(const std::string& key) const;
    std::map<std::string, Value> getValues() const;
    bool empty() const;

    void setEnvironmentSessionId(const corlith::guid& id);
    corlith::guid getEnvironmentSessionId() const;

private:
    void replace(const std::string& key, Value value);
    void appendNodes(const std::string& key, std::vector<std::shared_ptr<TelemetryEventNode>> nodes,
                     int32_t serializeAsArray);
    const Value* find(const std::string& key, ValueType type) const;

    std::map<std::string, Value> mValues;
    corlith::guid mEnvironmentSessionId;
    mutable std::mutex mMutex;
};

}  // namespace model
