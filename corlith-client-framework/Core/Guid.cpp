/*
 * Converts 16-byte identifiers to and from their 36-character text, and compares, hashes and
 * generates them. Text passes through isCanonical before a digit is decoded, so bad input ends as
 * the null guid instead of a partly filled one. New values come through a replaceable function
 * held in generateHook(), with the platform's random generator as the default.
 */
#include "Core/Guid.h"

#include <cstring>
#include <ostream>

#include "platform/system/Uuid.h"

namespace corlith {

namespace {

// Made on first use and never destroyed (see the declaration).
std::function<guid()>& generateHook() {
    static auto* hook = new std::function<guid()>(&guid::defaultGenerateGuid);
    return *hook;
}

constexpr std::size_t kTextLength = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly the canonical form; reads only the characters of the view, so it needs no NUL
// and cannot be fooled by one inside the text.
bool isCanonical(std::string_view text) {
    if (text.size() != kTextLength) return false;
    for (std::size_t i = 0; i < kTextLength; ++i) {
        if (isHyphenPosition(i) ? text[i] != '-' : hexValue(text[i]) < 0) return false;
    }
    return true;
}

// Starting at p[7] puts p[0] in the lowest bits: bytes 01 02 followed by zeros give 0x0201.
uint64_t load64LittleEndian(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// CityHash64 as the standard library's 64-bit string hash computes it for 9 to 16 bytes.
// Loads are little-endian whatever the host, so the value is the same everywhere.
uint64_t cityHash64Len9To16(const unsigned char* s, uint64_t len) {
    const uint64_t kMul = 0x9ddfea08eb382d69ULL;
    auto hashLen16 = [kMul](uint64_t u, uint64_t v) {
        uint64_t a = (u ^ v) * kMul;
        a ^= (a >> 47);
        uint64_t b = (v ^ a) * kMul;
        b ^= (b >> 47);
        b *= kMul;
        return b;
    };
    // The shift must be 1 to 63; with 0 the left shift by 64 would be undefined. A 16-byte guid
    // rotates by 16.
    auto rotateByAtLeast1 = [](uint64_t value, int shift) { return (value >> shift) | (value << (64 - shift)); };
    // For 16 bytes the two loads cover bytes 0 to 7 and 8 to 15; for shorter input they overlap.
    const uint64_t a = load64LittleEndian(s);
    const uint64_t b = load64LittleEndian(s + len - 8);
    return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
}

}  // namespace

// A second name for the function inside generateHook(). generateGuid calls generateHook() itself,
// so it also works from static initialisers that run before this reference is bound.
std::function<guid()>& gGenerateGuidFunc = generateHook();

guid::guid() noexcept { clear(); }

guid::guid(const std::string_view& text) { readGuidFromString(text); }

guid::guid(const Bytes& bytes) noexcept { std::memcpy(mBytes, bytes, sizeof(mBytes)); }

guid& guid::operator=(const std::string_view& text) {
    readGuidFromString(text);
    return *this;
}

guid& guid::operator=(const std::vector<unsigned char>& bytes) {
    if (bytes.size() == sizeof(mBytes)) {
        std::memcpy(mBytes, bytes.data(), sizeof(mBytes));
    }
    return *this;
}

// Both paths write all 16 bytes, which the constructor from text relies on, as it sets nothing
// beforehand.
void guid::readGuidFromString(const std::string_view& text) {
    if (!isCanonical(text)) {
        clear();
        return;
    }
    std::size_t byte = 0;
    // Takes two digits at a time and skips a hyphen when it lands on one. The pairs start at 0, 2,
    // 4, 6, then 9, 11, 14, 16, 19, 21, 24 and so on to 34, which gives 16 bytes; the digits "3f"
    // become 3 * 16 + 15 = 63.
    for (std::size_t i = 0; i < kTextLength; i += 2) {
        if (isHyphenPosition(i)) ++i;
        mBytes[byte++] = static_cast<unsigned char>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
    }
}

void guid::clear() noexcept { std::memset(mBytes, 0, sizeof(mBytes)); }

bool guid::isNull() const noexcept {
    for (unsigned char byte : mBytes) {
        if (byte != 0) return false;
    }
    return true;
}

std::string guid::toString() const {
    char text[kTextLength + 1];
    _writeGuidToString(text);
    return std::string(text, kTextLength);
}

std::string guid::toCorlithString() const { return toString(); }

void guid::_writeGuidToString(char* out) const {
    std::memset(out, 0, kTextLength + 1);
    char* p = out;
    for (std::size_t i = 0; i < sizeof(mBytes); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, matching
        // isHyphenPosition.
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = kHexDigits[mBytes[i] >> 4];
        *p++ = kHexDigits[mBytes[i] & 0x0f];
    }
    *p = '\0';
}

std::string guid::toPrivateString() const { return toString().substr(0, 10) + "***"; }

int guid::getVersion() const noexcept {
    // Character 14 is the high nibble of byte 6.
    return kHexDigits[mBytes[6] >> 4] - '0';
}

uint64_t guid::hash() const noexcept { return cityHash64Len9To16(mBytes, sizeof(mBytes)); }

bool guid::operator==(const guid& other) const noexcept {
    return std::memcmp(mBytes, other.mBytes, sizeof(mBytes)) == 0;
}

bool guid::operator==(const std::string_view& text) const { return *this == guid(text); }

bool guid::operator<(const guid& other) const noexcept { return std::memcmp(mBytes, other.mBytes, sizeof(mBytes)) < 0; }

guid guid::generateGuid() {
    // Binds a reference, so the function is not copied; an empty one is tested for here because
    // calling it would throw std::bad_function_call.
    if (const std::function<guid()>& hook = generateHook()) {
        return hook();
    }
    return defaultGenerateGuid();
}

guid guid::defaultGenerateGuid() {
    guid value;
    // Always random (version 4): time-based identifiers would carry the host's MAC address.
    platform::generateRandomUuid(value.mBytes);
    return value;
}

std::string guid::generateGuidString() { return generateGuid().toString(); }

std::string guid::generateGuidCorlithString() { return generateGuid().toCorlithString(); }

bool guid::isValid(const std::string& text) { return isCanonical(text); }

guid guid::guidFromUrl(const std::string& url) {
    const std::size_t slash = url.rfind('/');
    if (slash == std::string::npos) {
        return guid();
    }
    // A slash at the very end gives an empty view, since substr accepts a start equal to the
    // length, and so a null guid.
    return guid(std::string_view(url).substr(slash + 1));
}

std::ostream& operator<<(std::ostream& os, const guid& value) {
    char text[kTextLength + 1];
    value._writeGuidToString(text);
    return os.write(text, kTextLength);
}

namespace {
template <typename Container>
std::string joinGuids(const Container& guids) {
    std::string text;
    // Reserves 37 characters per guid, 36 plus a comma, so two guids reserve 74 and use 73.
    text.reserve(guids.size() * (kTextLength + 1));
    for (const guid& value : guids) {
        if (!text.empty()) text += ',';
        text += value.toString();
    }
    return text;
}
}  // namespace

std::string toString(const std::set<guid>& guids) { return joinGuids(guids); }

std::string toString(const std::vector<guid>& guids) { return joinGuids(guids); }

}  // namespace corlith
