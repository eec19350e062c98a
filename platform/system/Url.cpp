/*
 * Recognises URLs by their scheme and by bytes they may not hold, without parsing the rest.
 */
#include "platform/system/Url.h"

namespace platform {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeCharacter(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string urlScheme(const std::string& text) {
    const size_t colon = text.find(':');
    // The first colon ends the scheme, so ":x" and "1a:x" have none.
    if (colon == std::string::npos || colon == 0 || !isLetter(text[0])) return {};
    std::string scheme;
    scheme.reserve(colon);
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!isSchemeCharacter(c)) return {};
        // ASCII arithmetic keeps this independent of the locale: "HTTPS:" gives "https".
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return scheme;
}

bool isOpenableUrl(const std::string& text) {
    if (urlScheme(text).empty()) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get refused.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace platform
