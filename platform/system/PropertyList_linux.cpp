#include "platform/system/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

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

namespace {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    explicit FileIdentity(const struct stat& facts)
        : device(facts.st_dev),
          inode(facts.st_ino),
          size(facts.st_size),
          modified(facts.st_mtim),
          changed(facts.st_ctim) {}
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The lists last read from a few files, each with the identity of what was read. The mutex
// also covers every lookup in a kept list, which the parsing library does not promise to be
// safe from several threads at once.
class ReadLists {
public:
    using Lookup = std::function<void(const PropertyList*)>;

    void with(const std::string& path, const Lookup& lookup) {
        struct stat facts {};
        if (path.empty() || ::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
            // Gone or not a plain file: whatever fromFile makes of it, kept for nothing.
            std::optional<PropertyList> list = path.empty() ? std::nullopt : PropertyList::fromFile(path);
            lookup(list ? &*list : nullptr);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mLists.find(path);
            if (found != mLists.end() && found->second.identity == FileIdentity(facts)) {
                lookup(found->second.list.get());
                return;
            }
        }
        std::optional<FileIdentity> identity;
        std::shared_ptr<PropertyList> list = readThroughDescriptor(path, identity);
        std::lock_guard<std::mutex> lock(mMutex);
        if (identity) {
            if (mLists.size() >= kMostKept) mLists.clear();
            mLists.insert_or_assign(path, Entry{*identity, list});
        }
        lookup(list.get());
    }

private:
    static constexpr size_t kMostKept = 8;
    struct Entry {
        FileIdentity identity;
        std::shared_ptr<PropertyList> list;  // null: the file held no list
    };

    // The list in the file and the identity of the file it came from; none when it could not
    // be read whole.
    static std::shared_ptr<PropertyList> readThroughDescriptor(const std::string& path,
                                                               std::optional<FileIdentity>& identity) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return nullptr;
        struct stat facts {};
        std::string bytes;
        bool whole = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
        char buffer[16384];
        while (whole) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                whole = got == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
        if (!whole) return nullptr;
        identity = FileIdentity(facts);
        std::optional<PropertyList> list = PropertyList::fromBytes(bytes);
        return list ? std::make_shared<PropertyList>(std::move(*list)) : nullptr;
    }

    std::mutex mMutex;
    std::map<std::string, Entry> mLists;
};

ReadLists& readLists() {
    static ReadLists* const lists = new ReadLists();  // read by any thread until exit
    return *lists;
}

}  // namespace

std::optional<std::string> PropertyList::stringInFile(const std::string& path, const std::string& key) {
    std::optional<std::string> value;
    readLists().with(path, [&](const PropertyList* list) {
        if (list) value = list->string(key);
    });
    return value;
}

std::optional<bool> PropertyList::booleanInFile(const std::string& path, const std::string& key) {
    std::optional<bool> value;
    readLists().with(path, [&](const PropertyList* list) {
        if (list) value = list->boolean(key);
    });
    return value;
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
