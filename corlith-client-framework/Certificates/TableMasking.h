#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cert {

// The masking of the compiled-in pinning tables, shared by the build-time generator and the
// library. It keeps the entries out of a plain string search of the binary; it is no secret
// (a pinned public key is public). A table is its entries joined by line feeds, each byte
// XOR-ed with a xorshift32 key stream started from the table's seed. Applying it twice gives
// the input back.
inline std::string maskTableText(const std::string& text, uint32_t seed) {
    uint32_t state = seed != 0 ? seed : 0x9e3779b9u;
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(state & 0xffu));
    }
    return out;
}

inline std::string joinTableEntries(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) text.push_back('\n');
        text += entries[i];
    }
    return text;
}

inline std::vector<std::string> splitTableEntries(const std::string& text) {
    std::vector<std::string> entries;
    if (text.empty()) return entries;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        entries.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entries;
}

}  // namespace cert
