#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {

// A 16-byte identifier in the layout of an RFC 4122 UUID, written as 36 lower-case
// characters ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"). A plain value: copying, comparing
// and hashing work on the bytes in place and never allocate; only the text forms do.
// Byte 0 gives the first two digits of the text, byte 15 the last two.
//
// The null guid (all bytes zero) is what a default-constructed guid, a cleared guid and
// every guid built from text that does not parse hold. Parsing accepts exactly the
// canonical 36-character form, digits in either case; nothing else.
//
// Thread safety: a value; concurrent reads are safe. generateGuid may be called from any
// thread, see gGenerateGuidFunc for the one unguarded piece.
class guid {
public:
    using Bytes = unsigned char[16];

    guid() noexcept;
    guid(const std::string_view& text);
    guid(const Bytes& bytes) noexcept;

    guid& operator=(const std::string_view& text);
    // Copies the bytes only when the vector holds exactly 16; otherwise the guid is unchanged.
    guid& operator=(const std::vector<unsigned char>& bytes);

    // Fills the guid from the text, or clears it when the text is not a canonical guid.
    void readGuidFromString(const std::string_view& text);
    void clear() noexcept;

    operator const Bytes&() const noexcept { return mBytes; }
    bool isNull() const noexcept;
    explicit operator bool() const noexcept { return !isNull(); }

    std::string toString() const;
    // The framework's string type is std::string; the text is the same.
    std::string toCorlithString() const;
    // Zeroes 37 characters of `out`, then writes the 36-character text and its NUL.
    void _writeGuidToString(char* out) const;
    // The first ten characters of the text followed by "***": enough to tell ids apart
    // in a log without writing them whole.
    std::string toPrivateString() const;
    // Character 14 of the text minus '0': the version for 0-9, 49-54 for the digits a-f.
    int getVersion() const noexcept;
    // CityHash64 of the 16 bytes; the same value in every process.
    uint64_t hash() const noexcept;

    bool operator==(const guid& other) const noexcept;
    bool operator!=(const guid& other) const noexcept { return !(*this == other); }
    // The text is parsed first; text that does not parse compares as the null guid.
    bool operator==(const std::string_view& text) const;
    bool operator!=(const std::string_view& text) const { return !(*this == text); }
    // Byte order, first byte most significant (the order of the text forms).
    bool operator<(const guid& other) const noexcept;
    bool operator>(const guid& other) const noexcept { return other < *this; }

    // The result of gGenerateGuidFunc when it holds a function (returned unaltered, even a
    // null guid); a new random guid when it is empty.
    static guid generateGuid();
    // A new random version 4 guid from the platform generator.
    static guid defaultGenerateGuid();
    static std::string generateGuidString();
    static std::string generateGuidCorlithString();
    // True only for exactly the canonical 36-character form (hex digits of either case).
    static bool isValid(const std::string& text);
    // The guid named by the text after the last "/"; null when there is no "/" or that
    // part is not exactly a guid (a trailing slash, query or fragment spoils it).
    static guid guidFromUrl(const std::string& url);

private:
    Bytes mBytes;
};

std::ostream& operator<<(std::ostream& os, const guid& value);

// Text forms joined by "," with no blank; empty for no guids.
std::string toString(const std::set<guid>& guids);
std::string toString(const std::vector<guid>& guids);

// The process-wide identifier generator behind guid::generateGuid. Set to
// guid::defaultGenerateGuid during static initialisation and never destroyed, so workers can
// still create identifiers while the process exits. Not guarded: replace it only while no
// other thread creates identifiers; a replacement must be callable from any thread.
extern std::function<guid()>& gGenerateGuidFunc;

}  // namespace corlith

namespace std {
template <>
struct hash<corlith::guid> {
    size_t operator()(const corlith::guid& value) const noexcept { return static_cast<size_t>(value.hash()); }
};
}  // namespace std
