#pragma once

#include <optional>
#include <string>

namespace platform::ui {

enum class LayoutDirection {
    LeftToRight,
    RightToLeft,
};

// The direction of the user's interface language: right-to-left when the first language of
// LANGUAGE, LC_ALL, LC_MESSAGES or LANG (in that order) is written right to left.
// A test may force either direction; the override holds until it is cleared.
// Main thread only.
LayoutDirection userInterfaceLayoutDirection();
void setLayoutDirectionOverride(std::optional<LayoutDirection> direction);

// The direction of one language tag ("ar", "he_IL.UTF-8", "fa-IR"...).
LayoutDirection layoutDirectionForLanguage(const std::string& language);

}  // namespace platform::ui
