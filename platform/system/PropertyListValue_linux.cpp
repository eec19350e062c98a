#include "platform/system/PropertyListValue.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/system/FileManager.h"

namespace platform {

// Builds values from the library's nodes and back; a friend, so the value class keeps its
// fields private without exposing the library in its header.
struct PropertyListValueAccess {
    // Deeper trees are not taken apart: nothing we read nests like that, and the limit keeps
    // a hostile attribute from exhausting the stack.
    static constexpr int kMaxDepth = 64;

    static PropertyListValue fromNode(plist_t node, int depth) {
        PropertyListValue value;
        if (node == nullptr || depth > kMaxDepth) return value;
        switch (plist_get_node_type(node)) {
            case PLIST_STRING:
            case PLIST_KEY: {
                char* text = nullptr;
                if (plist_get_node_type(node) == PLIST_STRING)
                    plist_get_string_val(node, &text);
                else
                    plist_get_key_val(node, &text);
                value.mKind = PropertyListValue::Kind::String;
                value.mText = text ? text : "";
                std::free(text);
                break;
            }
            case PLIST_UINT: {
                uint64_t number = 0;
                plist_get_uint_val(node, &number);
                value.mKind = PropertyListValue::Kind::Integer;
                // Binary lists store negative numbers as 64-bit two's complement.
                value.mInteger = static_cast<int64_t>(number);
                break;
            }
            case PLIST_REAL: {
                value.mKind = PropertyListValue::Kind::Real;
                plist_get_real_val(node, &value.mReal);
                break;
            }
            case PLIST_BOOLEAN: {
                uint8_t flag = 0;
                plist_get_bool_val(node, &flag);
                value.mKind = PropertyListValue::Kind::Boolean;
                value.mInteger = flag ? 1 : 0;
                break;
            }
            case PLIST_DATE: {
                int32_t seconds = 0;
                int32_t microseconds = 0;
                plist_get_date_val(node, &seconds, &microseconds);
                value.mKind = PropertyListValue::Kind::Date;
                value.mReal = seconds + microseconds / 1e6;
                break;
            }
            case PLIST_DATA: {
                char* bytes = nullptr;
                uint64_t length = 0;
                plist_get_data_val(node, &bytes, &length);
                value.mKind = PropertyListValue::Kind::Data;
                if (bytes) value.mText.assign(bytes, static_cast<size_t>(length));
                std::free(bytes);
                break;
            }
            case PLIST_ARRAY: {
                value.mKind = PropertyListValue::Kind::Array;
                uint32_t count = plist_array_get_size(node);
                value.mItems.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    value.mItems.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
                }
                break;
            }
            case PLIST_DICT: {
                value.mKind = PropertyListValue::Kind::Dictionary;
                plist_dict_iter iterator = nullptr;
                plist_dict_new_iter(node, &iterator);
                if (!iterator) break;
                while (true) {
                    char* key = nullptr;
                    plist_t item = nullptr;
                    plist_dict_next_item(node, iterator, &key, &item);
                    if (!item) {
                        std::free(key);
                        break;
                    }
                    if (key) value.mEntries[key] = fromNode(item, depth + 1);
                    std::free(key);
                }
                std::free(iterator);
                break;
            }
            default: break;
        }
        return value;
    }

    // A new node owned by the caller, or null for what the binary format cannot hold here.
    static plist_t toNode(const PropertyListValue& value) {
        switch (value.mKind) {
            case PropertyListValue::Kind::String: return plist_new_string(value.mText.c_str());
            case PropertyListValue::Kind::Integer: return plist_new_uint(static_cast<uint64_t>(value.mInteger));
            case PropertyListValue::Kind::Real: return plist_new_real(value.mReal);
            case PropertyListValue::Kind::Boolean: return plist_new_bool(value.mInteger != 0);
            case PropertyListValue::Kind::Date: {
                auto seconds = static_cast<int32_t>(value.mReal);
                return plist_new_date(seconds, static_cast<int32_t>((value.mReal - seconds) * 1e6));
            }
            case PropertyListValue::Kind::Data: return plist_new_data(value.mText.data(), value.mText.size());
            case PropertyListValue::Kind::Array: {
                plist_t array = plist_new_array();
                for (const auto& item : value.mItems) {
                    plist_t child = toNode(item);
                    if (!child) {
                        plist_free(array);
                        return nullptr;
                    }
                    plist_array_append_item(array, child);
                }
                return array;
            }
            case PropertyListValue::Kind::Dictionary: {
                plist_t dictionary = plist_new_dict();
                for (const auto& [key, item] : value.mEntries) {
                    plist_t child = toNode(item);
                    if (!child) {
                        plist_free(dictionary);
                        return nullptr;
                    }
                    plist_dict_set_item(dictionary, key.c_str(), child);
                }
                return dictionary;
            }
            case PropertyListValue::Kind::Other: break;
        }
        return nullptr;
    }

    static PropertyListValue make(PropertyListValue::Kind kind) {
        PropertyListValue value;
        value.mKind = kind;
        return value;
    }
    static std::string& text(PropertyListValue& value) { return value.mText; }
    static int64_t& integer(PropertyListValue& value) { return value.mInteger; }
    static double& real(PropertyListValue& value) { return value.mReal; }
    static std::vector<PropertyListValue>& items(PropertyListValue& value) { return value.mItems; }
    static std::map<std::string, PropertyListValue>& entries(PropertyListValue& value) { return value.mEntries; }
};

namespace {
using Access = PropertyListValueAccess;
using Kind = PropertyListValue::Kind;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

// A big-endian number of `size` bytes (1 to 8) at `at`.
uint64_t readNumber(const std::string& bytes, uint64_t at, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

constexpr uint64_t kBinaryHeaderSize = 8;

// What a binary list's trailer says of its objects, checked against the list's size.
struct BinaryTrailer {
    unsigned offsetSize = 0;
    unsigned referenceSize = 0;
    uint64_t objectCount = 0;
    uint64_t topObject = 0;
    // Also the end of the object area.
    uint64_t offsetTable = 0;
};

// False when the list is too short for a trailer or a field of it does not fit the list.
bool readTrailer(const std::string& bytes, BinaryTrailer& fields) {
    constexpr uint64_t kTrailerSize = 32;
    const uint64_t size = bytes.size();
    if (size < kBinaryHeaderSize + 1 + kTrailerSize) return false;
    const uint64_t trailer = size - kTrailerSize;
    fields.offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    fields.referenceSize = static_cast<unsigned char>(bytes[trailer + 7]);
    fields.objectCount = readNumber(bytes, trailer + 8, 8);
    fields.topObject = readNumber(bytes, trailer + 16, 8);
    fields.offsetTable = readNumber(bytes, trailer + 24, 8);
    if (fields.offsetSize < 1 || fields.offsetSize > 8 || fields.referenceSize < 1 || fields.referenceSize > 8)
        return false;
    if (fields.offsetTable < kBinaryHeaderSize + 1 || fields.offsetTable > trailer) return false;
    // Every object takes at least its marker byte.
    if (fields.objectCount == 0 || fields.objectCount > fields.offsetTable - kBinaryHeaderSize ||
        fields.topObject >= fields.objectCount)
        return false;
    return fields.objectCount <= (trailer - fields.offsetTable) / fields.offsetSize;
}

// Marks the `count` objects that the references at `position` name in `referenced`; false
// when one lies past the last object or was referenced before.
bool markReferences(const std::string& bytes, const BinaryTrailer& fields, uint64_t position, uint64_t count,
                    std::vector<bool>& referenced) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t target = readNumber(bytes, position + i * fields.referenceSize, fields.referenceSize);
        if (target >= fields.objectCount || referenced[static_cast<size_t>(target)]) return false;
        referenced[static_cast<size_t>(target)] = true;
    }
    return true;
}

// The end of the object at `at` (its marker, count and content), its references marked in
// `referenced`; false when it passes the object area, has an unknown type or references an
// object it may not.
bool readObjectEnd(const std::string& bytes, const BinaryTrailer& fields, uint64_t at, std::vector<bool>& referenced,
                   uint64_t& end) {
    const uint64_t objectsEnd = fields.offsetTable;
    const unsigned marker = static_cast<unsigned char>(bytes[at]);
    const unsigned type = marker >> 4;
    const unsigned info = marker & 0x0F;
    uint64_t position = at + 1;
    // A count in the marker, or in an integer object after it.
    uint64_t count = info;
    if (info == 0x0F && type >= 0x4 && type != 0x8) {
        if (position >= objectsEnd) return false;
        const unsigned countMarker = static_cast<unsigned char>(bytes[position]);
        const uint64_t countSize = uint64_t{1} << (countMarker & 0x0F);
        if ((countMarker >> 4) != 0x1 || countSize > 8 || countSize > objectsEnd - position - 1) return false;
        count = readNumber(bytes, position + 1, static_cast<unsigned>(countSize));
        position += 1 + countSize;
    }
    const uint64_t room = objectsEnd - position;
    uint64_t length = 0;  // bytes after the marker and the count
    switch (type) {
        case 0x0: break;  // null, booleans, fill
        case 0x1:
        case 0x2: length = uint64_t{1} << (info & 0x7); break;  // integer, real
        case 0x3: length = 8; break;                            // date
        case 0x4:
        case 0x5:
        case 0x7: length = count; break;  // data, ASCII and UTF-8 text
        case 0x6:                         // UTF-16 text
            if (count > room / 2) return false;
            length = count * 2;
            break;
        case 0x8: length = info + 1; break;  // keyed-archive id
        case 0xA:
        case 0xB:
        case 0xC:
        case 0xD: {                                           // array, ordered set, set, dictionary
            const uint64_t references = type == 0xD ? 2 : 1;  // a dictionary lists its keys, then its values
            if (count > room / fields.referenceSize / references) return false;
            if (!markReferences(bytes, fields, position, count * references, referenced)) return false;
            length = count * references * fields.referenceSize;
            break;
        }
        default: return false;
    }
    if (length > room) return false;
    end = position + length;
    return true;
}

// Whether a binary list's objects form a plain tree: the trailer in bounds, the objects
// side by side in the object area without overlapping, and every object referenced at most
// once, the top one by the trailer alone. The library's reader makes a copy of an object for
// every reference to it (and of its bytes for every object that overlaps it) before anything
// can look at the tree, so only such a list reads into no more than its own size. Lists in a
// text form pass: they cannot refer to objects.
bool isPlainBinaryTree(const std::string& bytes) {
    static const char kMagic[] = "bplist";
    if (bytes.compare(0, sizeof kMagic - 1, kMagic) != 0) return true;
    BinaryTrailer fields;
    if (!readTrailer(bytes, fields)) return false;

    std::vector<bool> referenced(static_cast<size_t>(fields.objectCount), false);
    referenced[static_cast<size_t>(fields.topObject)] = true;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    extents.reserve(static_cast<size_t>(fields.objectCount));
    for (uint64_t object = 0; object < fields.objectCount; ++object) {
        const uint64_t at = readNumber(bytes, fields.offsetTable + object * fields.offsetSize, fields.offsetSize);
        if (at < kBinaryHeaderSize || at >= fields.offsetTable) return false;
        uint64_t end = 0;
        if (!readObjectEnd(bytes, fields, at, referenced, end)) return false;
        extents.emplace_back(at, end);
    }
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) return false;
    }
    return true;
}
}  // namespace

PropertyListValue PropertyListValue::string(std::string text) {
    auto value = Access::make(Kind::String);
    Access::text(value) = std::move(text);
    return value;
}

PropertyListValue PropertyListValue::integer(int64_t number) {
    auto value = Access::make(Kind::Integer);
    Access::integer(value) = number;
    return value;
}

PropertyListValue PropertyListValue::real(double number) {
    auto value = Access::make(Kind::Real);
    Access::real(value) = number;
    return value;
}

PropertyListValue PropertyListValue::boolean(bool flag) {
    auto value = Access::make(Kind::Boolean);
    Access::integer(value) = flag ? 1 : 0;
    return value;
}

PropertyListValue PropertyListValue::data(std::string bytes) {
    auto value = Access::make(Kind::Data);
    Access::text(value) = std::move(bytes);
    return value;
}

PropertyListValue PropertyListValue::array(std::vector<PropertyListValue> items) {
    auto value = Access::make(Kind::Array);
    Access::items(value) = std::move(items);
    return value;
}

PropertyListValue PropertyListValue::dictionary(std::map<std::string, PropertyListValue> entries) {
    auto value = Access::make(Kind::Dictionary);
    Access::entries(value) = std::move(entries);
    return value;
}

std::optional<PropertyListValue> PropertyListValue::parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return std::nullopt;
    NodePtr owner(root);
    return Access::fromNode(root, 0);
}

std::optional<PropertyListValue> PropertyListValue::parseUntrusted(const std::string& bytes) {
    if (!isPlainBinaryTree(bytes)) return std::nullopt;
    return parse(bytes);
}

std::optional<PropertyListValue> PropertyListValue::fromFile(const std::string& path) {
    std::string bytes;
    if (FileManager::readFile(path, bytes)) return std::nullopt;
    return parse(bytes);
}

std::optional<std::string> PropertyListValue::toBinary() const {
    NodePtr node(Access::toNode(*this));
    if (!node) return std::nullopt;
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    if (!bytes) return std::nullopt;
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    return result;
}

const PropertyListValue* PropertyListValue::find(const std::string& key) const {
    if (mKind != Kind::Dictionary) return nullptr;
    auto found = mEntries.find(key);
    return found == mEntries.end() ? nullptr : &found->second;
}

}  // namespace platform
