#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/FileIdentity.h"

// Errors: nothing here fails with an error code: what cannot be read or found answers empty.
namespace platform {

// A parsed property list (XML or binary), read-only. Lookups never throw; a key that is
// missing or holds another type gives an empty answer. An object is not shared between
// threads, but any number of them may be used at once.
class PropertyList {
public:
    // Empty when the file cannot be read or does not hold a property list.
    static std::optional<PropertyList> fromFile(const std::string& path);
    static std::optional<PropertyList> fromBytes(const std::string& bytes);
    // string(key) and boolean(key) of the list in the file, as fromFile would read it now, for
    // settings that are no secret: the answer is kept, with the identity of the file it was read
    // from (FileIdentity), and given again while the path names a file of that identity, so a
    // setting read for every request costs one stat; otherwise the file is read (the identity
    // kept is that of the descriptor read) and parsed again. Nothing else of the file is kept.
    // A write changes the identity: the times are the kernel's, fine-grained once the file was
    // looked at. A few files are kept; callable from any thread.
    static std::optional<std::string> stringInFile(const std::string& path, const std::string& key);
    static std::optional<bool> booleanInFile(const std::string& path, const std::string& key);
    // The same, for a caller that has just taken the file's identity itself (`now`, of `path`):
    // a setting's file judged for a change and read at every request is looked at once.
    static std::optional<std::string> stringInFile(const std::string& path, const std::string& key,
                                                   const FileIdentity& now);

    PropertyList(PropertyList&&) noexcept;
    PropertyList& operator=(PropertyList&&) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList();

    // A string value of the top-level dictionary.
    std::optional<std::string> string(const std::string& key) const;
    // A value of the top-level dictionary read as a switch, the way user defaults read
    // one: a boolean as it is, a number as "not zero", a string as "yes", "true" (any
    // case) or a non-zero integer. Empty when the key is missing or holds anything else.
    std::optional<bool> boolean(const std::string& key) const;
    // The strings of a top-level array, other elements skipped; empty when the top level is
    // not an array.
    std::vector<std::string> strings() const;

private:
    struct Node;
    explicit PropertyList(Node* root);
    Node* mRoot = nullptr;
};

}  // namespace platform
