#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Errors: nothing here fails with an error code: what cannot be read or written answers empty.
namespace platform {

// A whole property list as a value tree: what the system's property-list reader gives a
// program that must look at the types of what it reads (an attribute that may hold an
// array, a text or a dictionary). Values are plain data: copy them freely, use them from any
// thread. Reading and writing never throw.
class PropertyListValue {
public:
    enum class Kind {
        String,
        Integer,
        Real,
        Boolean,
        Date,  // seconds since 2001-01-01 UTC, kept in `real`
        Data,  // bytes, kept in `text`
        Array,
        Dictionary,
        Other,  // a type this reader does not take apart (keyed-archive ids, ...)
    };

    PropertyListValue() = default;
    static PropertyListValue string(std::string text);
    static PropertyListValue integer(int64_t value);
    static PropertyListValue real(double value);
    static PropertyListValue boolean(bool value);
    static PropertyListValue data(std::string bytes);
    static PropertyListValue array(std::vector<PropertyListValue> items);
    static PropertyListValue dictionary(std::map<std::string, PropertyListValue> entries);

    // Parses an XML or binary property list; empty when the bytes hold none.
    static std::optional<PropertyListValue> parse(const std::string& bytes);
    // Parses a value that a stranger may have written (a downloaded file's attributes), as
    // parse() does, but refuses a binary list whose objects are shared: one referenced more
    // than once, or more objects than its size can hold. The reader would copy a shared
    // object for every reference, so a few hundred bytes could expand into gigabytes; a
    // plain tree of values never needs sharing. Text forms have no references and are read
    // as by parse().
    static std::optional<PropertyListValue> parseUntrusted(const std::string& bytes);
    // Reads and parses a whole file; empty when it cannot be read or holds no property list.
    static std::optional<PropertyListValue> fromFile(const std::string& path);
    // The value in the binary format (the one extended attributes carry); empty when the
    // value cannot be written (an Other node).
    std::optional<std::string> toBinary() const;

    Kind kind() const { return mKind; }
    bool isString() const { return mKind == Kind::String; }
    bool isArray() const { return mKind == Kind::Array; }
    bool isDictionary() const { return mKind == Kind::Dictionary; }

    // The text of a String, the bytes of a Data; empty otherwise.
    const std::string& text() const { return mText; }
    int64_t integerValue() const { return mInteger; }
    double realValue() const { return mReal; }
    bool booleanValue() const { return mInteger != 0; }
    // The items of an Array; empty otherwise.
    const std::vector<PropertyListValue>& items() const { return mItems; }
    // The entries of a Dictionary, ordered by key; empty otherwise.
    const std::map<std::string, PropertyListValue>& entries() const { return mEntries; }
    // An entry of a Dictionary; null when it is none or has no such key.
    const PropertyListValue* find(const std::string& key) const;

private:
    Kind mKind = Kind::Other;
    std::string mText;
    int64_t mInteger = 0;
    double mReal = 0;
    std::vector<PropertyListValue> mItems;
    std::map<std::string, PropertyListValue> mEntries;

    friend struct PropertyListValueAccess;
};

}  // namespace platform
