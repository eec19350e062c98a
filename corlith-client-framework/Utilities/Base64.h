#pragma once

#include <string>
#include <string_view>
#include <vector>

// Base64 in the standard form (RFC 4648 section 4: "+" and "/", padded with "=") and the
// URL-safe form (section 5: "-" and "_", never padded).
//
// Stateless; any thread. Nothing throws or logs: every failure (a character outside the
// alphabet, no memory) gives an empty result, which callers cannot tell from empty input.
// Both decoders accept text with or without its "=" tail and stop at the first "=".
class Base64 {
public:
    static std::string encode(const unsigned char* bytes, int count);
    static std::string encode(const std::vector<unsigned char>& bytes);
    static std::string encode(std::string_view bytes);
    static std::vector<unsigned char> decode(const std::string& text);

    static std::string URLEncode(const unsigned char* bytes, int count);
    static std::string URLEncode(const std::vector<unsigned char>& bytes);
    static std::string URLEncode(const std::string& bytes);
    static std::string URLDecode(const std::string& text);
};
