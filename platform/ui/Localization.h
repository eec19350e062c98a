#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform::ui {

// The application's string table. Every user-visible text is looked up with its English
// text as key; a key without an entry is shown as it is.
//
// The table is read once, on first use, from "Localizable.strings" in the "<language>.lproj"
// folder of the main bundle's resources for the user's first language, lines of the form
//   "key" = "value";
// A missing or unreadable table leaves every key as it is. Main thread only.
std::string localizedString(const std::string& key);

// Replaces the table (tests); nothing goes back to reading the resources.
void setLocalizationTableForTesting(std::optional<std::map<std::string, std::string>> table);

// Parses the text of a strings table; lines that do not match the form above are skipped.
std::map<std::string, std::string> parseStringsTable(const std::string& text);

}  // namespace platform::ui
