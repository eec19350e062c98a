/*
 * Decides which way the interface runs. A set override wins; otherwise the environment is read
 * afresh at each call, and the leading letters of the first language found are compared with a
 * short list of codes.
 */
#include "platform/ui/LayoutDirection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform::ui {
namespace {

std::optional<LayoutDirection> gOverride;

std::string firstLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        // LANGUAGE is a priority list ("he:en").
        text = text.substr(0, text.find(':'));
        // A value such as ":en" has an empty first entry, so the next variable is tried.
        if (!text.empty()) return text;
    }
    return {};
}

}  // namespace

LayoutDirection layoutDirectionForLanguage(const std::string& language) {
    // Takes the lower-cased letters up to the first other character: "he_IL.UTF-8" gives "he". An
    // empty or unlisted code means left to right.
    std::string code;
    for (char c : language) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        code.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    static const char* const kRightToLeft[] = {"ar", "he", "iw", "fa", "ur", "yi", "ps", "sd", "ug", "ckb", "dv"};
    bool rightToLeft =
        std::any_of(std::begin(kRightToLeft), std::end(kRightToLeft), [&](const char* rtl) { return code == rtl; });
    return rightToLeft ? LayoutDirection::RightToLeft : LayoutDirection::LeftToRight;
}

LayoutDirection userInterfaceLayoutDirection() {
    if (gOverride) return *gOverride;
    return layoutDirectionForLanguage(firstLanguage());
}

void setLayoutDirectionOverride(std::optional<LayoutDirection> direction) { gOverride = direction; }

}  // namespace platform::ui
