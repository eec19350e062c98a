/*
 * Checks the lookup of translated strings, the parser for strings tables and the choice of layout
 * direction from a language code. The table and the direction override are settings shared by the
 * whole process, so a test that sets one clears it with nullopt before it ends.
 */
#include "platform/ui/Localization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/LayoutDirection.h"
#include "platform/ui/Resources.h"

namespace ui = platform::ui;

TEST(LocalizationTest, AKeyWithoutAnEntryIsShownAsItIs) {
    ui::setLocalizationTableForTesting(std::map<std::string, std::string>{{"Close", "Schlie\u00dfen"}, {"Quit", ""}});
    EXPECT_EQ(ui::localizedString("Close"), "Schlie\u00dfen");
    EXPECT_EQ(ui::localizedString("There\u2019s not enough disk space"), "There\u2019s not enough disk space");
    EXPECT_EQ(ui::localizedString("Quit"), "Quit") << "an empty translation falls back to the key";
    ui::setLocalizationTableForTesting(std::nullopt);
}

TEST(LocalizationTest, ParsesStringsTablesAndSkipsWhatIsNotAnEntry) {
    auto table = ui::parseStringsTable(
        "/* comment */\n"
        "\"Try Again\" = \"Nochmal\";\n"
        "  \"Say \\\"hi\\\"\"\t=\t\"Sag \\\"hallo\\\"\\n\";\n"
        "\"broken = \"x\";\n"
        "\"Let\u2019s\" = \"Lass uns\";\n");
    // Counted before the lookups below, since operator[] would add a missing key. The comment and
    // the line with the stray quote give no entry, and the line after them is still read.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table["Try Again"], "Nochmal");
    EXPECT_EQ(table["Say \"hi\""], "Sag \"hallo\"\n");
    EXPECT_EQ(table["Let\u2019s"], "Lass uns");
}

TEST(LayoutDirectionTest, RightToLeftLanguagesAndTheTestOverride) {
    struct Case {
        const char* language;
        ui::LayoutDirection expected;
    };
    // The language is compared as a whole up to its separator: "he_IL.UTF-8" counts as "he", while
    // "arn" must not match "ar".
    const Case cases[] = {
        {"ar", ui::LayoutDirection::RightToLeft},    {"he_IL.UTF-8", ui::LayoutDirection::RightToLeft},
        {"fa-IR", ui::LayoutDirection::RightToLeft}, {"en_US.UTF-8", ui::LayoutDirection::LeftToRight},
        {"arn", ui::LayoutDirection::LeftToRight},   {"", ui::LayoutDirection::LeftToRight},
        {"C", ui::LayoutDirection::LeftToRight},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::layoutDirectionForLanguage(c.language), c.expected) << c.language;

    ui::setLayoutDirectionOverride(ui::LayoutDirection::RightToLeft);
    EXPECT_EQ(ui::userInterfaceLayoutDirection(), ui::LayoutDirection::RightToLeft);
    ui::setLayoutDirectionOverride(std::nullopt);
}
