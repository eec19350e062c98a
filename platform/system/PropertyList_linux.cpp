/*
 * Answers lookups in property lists parsed by libplist, either on a list the caller holds or
 * directly by file path and key. A list object owns the library's tree, and its getters return
 * copies, so results outlive it. Lookups by path go through one process-wide store: a file whose
 * identity still matches is answered from memory, otherwise it is read, parsed, asked once and
 * discarded, and just the answer stays. One mutex guards that store and is released while a file
 * is read, so threads may read the same file side by side.
 */
#include "platform/system/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/system/FileIdentity.h"
#include "platform/system/FileManager.h"

namespace platform {
namespace {

// The library's functions take non-const nodes even for reading, so const methods need this cast.
plist_t asPlist(const void* node) { return const_cast<plist_t>(node); }

// The library hands out an allocated copy that must be freed here. No text becomes an empty
// string, and text ends at its first NUL.
std::string takeString(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Folds ASCII capitals of `a` alone, so `b` must be given in lower case. Both must end together:
// "ye" against "yes" stops at i = 2 with 's' left over and fails.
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
    // The library takes a 32-bit length; a larger size would be cut by the cast below and parse
    // just part of the list.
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

// The answers last given from a few files, each with the identity of the file they were read
// from; never the rest of a file, which may hold secrets.
class KeptAnswers {
public:
    // What `lookup` answers of the list in the file now; `Answer` is std::optional of a text
    // or a switch.
    template <typename Answer>
    Answer answer(const std::string& path, const std::string& key,
                  const std::function<Answer(const PropertyList&)>& lookup) {
        return answer(path, key, FileIdentity::of(path), lookup);
    }

    // The same with the identity `path` has now, taken by the caller.
    template <typename Answer>
    Answer answer(const std::string& path, const std::string& key, const FileIdentity& now,
                  const std::function<Answer(const PropertyList&)>& lookup) {
        if (!now.regularFile) {
            // Gone or not a plain file: whatever fromFile makes of it, kept for nothing.
            std::optional<PropertyList> list = path.empty() ? std::nullopt : PropertyList::fromFile(path);
            return list ? lookup(*list) : Answer();
        }
        // The prefix keeps a text answer and a switch answer for one key apart: an integer 1 under
        // "A" is no text in "s:A" but true in "b:A".
        const std::string slot = kindOf<Answer>() + key;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mFiles.find(path);
            if (found != mFiles.end() && found->second.identity == now) {
                auto kept = found->second.answers.find(slot);
                // A kept "no answer" counts as a hit too, so a missing key does not cause the file
                // to be read again.
                if (kept != found->second.answers.end()) return fromKept<Answer>(kept->second);
            }
        }
        // The answer is stored under the identity of the file actually opened, not under `now`,
        // because the path may have been replaced in between.
        std::optional<FileIdentity> identity;
        std::optional<PropertyList> list = readThroughDescriptor(path, identity);
        const Answer answer = list ? lookup(*list) : Answer();
        // A failed read is not remembered, so the next call tries again. A file read whole that
        // does not parse does have an identity, and its empty answer is kept.
        if (!identity) return answer;
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mFiles.find(path);
        // Looked up afresh, since another thread may have changed the map while the lock was
        // released. A differing identity replaces the whole entry, dropping answers that belong to
        // the older content.
        if (found == mFiles.end() || !(found->second.identity == *identity)) {
            // A ninth path empties the map first; replacing a known path does not, as the map does
            // not grow.
            if (found == mFiles.end() && mFiles.size() >= kMostKept) mFiles.clear();
            found = mFiles.insert_or_assign(path, File{*identity, {}}).first;
        }
        found->second.answers[slot] = toKept(answer);
        return answer;
    }

private:
    static constexpr size_t kMostKept = 8;
    // A text, "1" or "0" for a switch; none for no answer.
    using Kept = std::optional<std::string>;
    struct File {
        FileIdentity identity;
        std::map<std::string, Kept> answers;
    };

    template <typename Answer>
    static std::string kindOf() {
        return std::is_same<Answer, std::optional<bool>>::value ? "b:" : "s:";
    }
    static Kept toKept(const std::optional<std::string>& answer) { return answer; }
    static Kept toKept(const std::optional<bool>& answer) { return answer ? Kept(*answer ? "1" : "0") : std::nullopt; }
    template <typename Answer>
    static Answer fromKept(const Kept& kept) {
        // Needs to be a compile-time choice: a kept text does not convert to an optional bool, so
        // the other branch would not compile for switches.
        if constexpr (std::is_same<Answer, std::optional<bool>>::value) {
            return kept ? Answer(*kept == "1") : std::nullopt;
        } else {
            return kept;
        }
    }

    // The list in the file and the identity of the file it came from; no identity when it
    // could not be read whole.
    static std::optional<PropertyList> readThroughDescriptor(const std::string& path,
                                                             std::optional<FileIdentity>& identity) {
        // The path may have become something else since its identity was taken. O_NONBLOCK keeps
        // the open from waiting for a named pipe's writer, and O_NOCTTY keeps a terminal from
        // becoming the controlling one.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        const FileIdentity read = FileIdentity::ofOpenFile(fd);
        std::string bytes;
        bool whole = read.regularFile;
        char buffer[16384];
        while (whole) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Zero is the end of the file; an error makes the bytes gathered so far worthless.
                whole = got == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
        if (!whole) return std::nullopt;
        identity = read;
        return PropertyList::fromBytes(bytes);
    }

    std::mutex mMutex;
    std::map<std::string, File> mFiles;
};

KeptAnswers& keptAnswers() {
    static KeptAnswers* const answers = new KeptAnswers();  // asked by any thread until exit
    return *answers;
}

}  // namespace

std::optional<std::string> PropertyList::stringInFile(const std::string& path, const std::string& key) {
    // The lambda may hold `key` by reference because it runs before this call returns.
    return keptAnswers().answer<std::optional<std::string>>(path, key,
                                                            [&](const PropertyList& list) { return list.string(key); });
}

// `now` decides just whether a kept answer is used, so an outdated one can bring back an answer
// from that older state.
std::optional<std::string> PropertyList::stringInFile(const std::string& path, const std::string& key,
                                                      const FileIdentity& now) {
    return keptAnswers().answer<std::optional<std::string>>(path, key, now,
                                                            [&](const PropertyList& list) { return list.string(key); });
}

std::optional<bool> PropertyList::booleanInFile(const std::string& path, const std::string& key) {
    return keptAnswers().answer<std::optional<bool>>(path, key,
                                                     [&](const PropertyList& list) { return list.boolean(key); });
}

PropertyList::PropertyList(Node* root) : mRoot(root) {}

PropertyList::PropertyList(PropertyList&& other) noexcept : mRoot(other.mRoot) { other.mRoot = nullptr; }

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    // Without this test a self-move would free the tree and lose the root.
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
    // The root is null after a move; such a list answers like one without the key.
    if (!mRoot || plist_get_node_type(asPlist(mRoot)) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(asPlist(mRoot), key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    return takeString(item);
}

// None means the key is missing or its type has no switch meaning; unrecognised text such as "no"
// is false instead.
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
            // Leading digits suffice: "12abc" gives true. "0.5" stops at the point and gives
            // false, though a real 0.5 gives true.
            return end != text.c_str() && number != 0;
        }
        default: return std::nullopt;
    }
}

// Items that are not text are skipped, so positions in the result can differ from those in the
// list. A root that is no array gives an empty result.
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
