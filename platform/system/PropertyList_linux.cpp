#include "platform/system/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>

#include "platform/system/FileManager.h"

namespace platform {
namespace {

plist_t asPlist(const void* node) { return const_cast<plist_t>(node); }

std::string takeString(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

// The library's root node; the struct only gives it a type of our own.
struct PropertyList::Node {};

std::optional<PropertyList> PropertyList::fromBytes(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return std::nullopt;
    return PropertyList(reinterpret_cast<Node*>(root));
}

std::optional<PropertyList> PropertyList::fromFile(const std::string& path) {
    std::string bytes;
    if (FileManager::readFile(path, bytes)) return std::nullopt;
    return fromBytes(bytes);
}

PropertyList::PropertyList(Node* root) : mRoot(root) {}

PropertyList::PropertyList(PropertyList&& other) noexcept : mRoot(other.mRoot) { other.mRoot = nullptr; }

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        if (mRoot) plist_free(asPlist(mRoot));
        mRoot = other.mRoot;
        other.mRoot = nullptr;
    }
    return *this;
}

PropertyList::~PropertyList() {
    if (mRoot) plist_free(asPlist(mRoot));
}

std::optional<std::string> PropertyList::string(const std::string& key) const {
    if (!mRoot || plist_get_node_type(asPlist(mRoot)) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(asPlist(mRoot), key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    return takeString(item);
}

std::optional<bool> PropertyList::boolean(const std::string& key) const {
    if (!mRoot || plist_get_node_type(asPlist(mRoot)) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(asPlist(mRoot), key.c_str());
    if (!item) return std::nullopt;
    switch (plist_get_node_type(item)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(item, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(item, &value);
            return value != 0;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(item, &value);
            return value != 0;
        }
        case PLIST_STRING: {
            std::string text = takeString(item);
            if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true")) return true;
            char* end = nullptr;
            long long number = std::strtoll(text.c_str(), &end, 10);
            return end != text.c_str() && number != 0;
        }
        default: return std::nullopt;
    }
}

std::vector<std::string> PropertyList::strings() const {
    std::vector<std::string> result;
    if (!mRoot || plist_get_node_type(asPlist(mRoot)) != PLIST_ARRAY) return result;
    uint32_t count = plist_array_get_size(asPlist(mRoot));
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(asPlist(mRoot), i);
        if (item && plist_get_node_type(item) == PLIST_STRING) result.push_back(takeString(item));
    }
    return result;
}

}  // namespace platform
