/*
 * Translates interface texts through a table parsed from the resources. A lookup goes to the test
 * table when one is set, otherwise to the table loaded by the first lookup that needs it. That
 * load picks the folder by the user's language, reads the whole file and parses it line by line.
 */
#include "platform/ui/Localization.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ui/Resources.h"

namespace platform::ui {
namespace {

std::optional<std::map<std::string, std::string>> gTable;
std::optional<std::map<std::string, std::string>> gTestTable;

// Reads one quoted string starting at `pos` (which holds the opening quote), with the
// escapes the tables use. Returns false when the quote is not closed.
bool readQuoted(const std::string& line, size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        // A backslash that ends the line has nothing to escape and is kept as a plain character.
        if (c == '\\' && pos + 1 < line.size()) {
            char next = line[++pos];
            out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

void skipSpaces(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

std::string userLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        // Cuts territory, encoding and further languages: "fr_CA.UTF-8" gives "fr".
        size_t end = text.find_first_of(":_.@-");
        return text.substr(0, end);
    }
    return "en";
}

const std::map<std::string, std::string>& table() {
    if (gTestTable) return *gTestTable;
    if (!gTable) {
        std::ifstream in(resourceDirectory() + "/" + userLanguage() + ".lproj/Localizable.strings");
        std::stringstream text;
        text << in.rdbuf();
        // A file that cannot be opened yields empty text and so an empty table, which is cached as
        // well: no second attempt is made.
        gTable = parseStringsTable(text.str());
    }
    return *gTable;
}

}  // namespace

std::map<std::string, std::string> parseStringsTable(const std::string& text) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t pos = 0;
        std::string key;
        std::string value;
        skipSpaces(line, pos);
        if (!readQuoted(line, pos, key)) continue;
        skipSpaces(line, pos);
        if (pos >= line.size() || line[pos] != '=') continue;
        ++pos;
        skipSpaces(line, pos);
        if (!readQuoted(line, pos, value)) continue;
        // A repeated key takes its last value. Whatever follows the closing quote, the semicolon
        // included, is not checked.
        entries[key] = value;
    }
    return entries;
}

std::string localizedString(const std::string& key) {
    const auto& entries = table();
    auto it = entries.find(key);
    // An entry with an empty value counts as untranslated and shows the key.
    return it == entries.end() || it->second.empty() ? key : it->second;
}

void setLocalizationTableForTesting(std::optional<std::map<std::string, std::string>> table) {
    gTestTable = std::move(table);
}

}  // namespace platform::ui
