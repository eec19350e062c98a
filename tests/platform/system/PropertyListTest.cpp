/*
 * Tests reading property lists from bytes in memory and from files, in XML and binary form. Lists
 * in memory go through fromBytes and are then asked for strings, booleans or the strings of a
 * top-level array; a missing key or a value of the wrong kind gives an empty answer. The last test
 * asks stringInFile again after each change to one file, so an answer kept from an earlier read
 * would show. kXml serves the memory tests and the file tests alike.
 */
#include "platform/system/PropertyList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"

namespace {

const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>Name</key><string>Halvo</string>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>One</key><integer>1</integer>
  <key>Zero</key><integer>0</integer>
  <key>Yes</key><string>YES</string>
  <key>TrueText</key><string>true</string>
  <key>No</key><string>no</string>
  <key>List</key><array/>
</dict></plist>)";

// The same kind of dictionary in binary form: { "Flag" = true; "Name" = "bin" }.
const unsigned char kBinary[] = {
    'b',
    'p',
    'l',
    'i',
    's',
    't',
    '0',
    '0',
    0xD2,
    0x01,
    0x02,
    0x03,
    0x04,  // dict of 2: keys 1, 2, values 3, 4
    0x54,
    'F',
    'l',
    'a',
    'g',  // "Flag"
    0x54,
    'N',
    'a',
    'm',
    'e',   // "Name"
    0x09,  // true
    0x53,
    'b',
    'i',
    'n',  // "bin"
    // offsets of the five objects
    0x08,
    0x0D,
    0x12,
    0x17,
    0x18,
    // trailer: 6 unused, offset size 1, ref size 1, 5 objects, top 0, table at 0x1C
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    5,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0x1C,
};

TEST(PropertyListTest, ReadsStringsAndSwitchesFromXml) {
    auto list = platform::PropertyList::fromBytes(kXml);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->string("Name"), "Halvo");
    EXPECT_FALSE(list->string("On"));  // not a string
    EXPECT_FALSE(list->string("Missing"));

    struct Case {
        const char* key;
        // Optional because no answer differs from false: Off and Zero must yield false, while
        // List, an array, and Missing must yield nothing at all.
        std::optional<bool> expected;
    } cases[] = {{"On", true},       {"Off", false}, {"One", true},          {"Zero", false},          {"Yes", true},
                 {"TrueText", true}, {"No", false},  {"List", std::nullopt}, {"Missing", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(list->boolean(c.key), c.expected) << c.key;
}

TEST(PropertyListTest, ReadsBinaryLists) {
    // The length is given because the array holds zero bytes: taken as a C string it would end
    // after 33 of its 65 bytes, where the trailer begins.
    auto list = platform::PropertyList::fromBytes(std::string(reinterpret_cast<const char*>(kBinary), sizeof kBinary));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->boolean("Flag"), true);
    EXPECT_EQ(list->string("Name"), "bin");
}

TEST(PropertyListTest, ReadsTopLevelArraysOfStrings) {
    auto list = platform::PropertyList::fromBytes(
        "<plist version=\"1.0\"><array><string>a</string><integer>2</integer><string>b</string></array></plist>");
    ASSERT_TRUE(list);
    // The integer 2 between the two strings is left out, and the strings keep their order.
    EXPECT_EQ(list->strings(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(list->string("a"));  // not a dictionary
}

TEST(PropertyListTest, RejectsWhatIsNotAPropertyList) {
    testing_support::TestFolder folder;
    EXPECT_FALSE(platform::PropertyList::fromBytes(""));
    EXPECT_FALSE(platform::PropertyList::fromBytes("not a list"));
    EXPECT_FALSE(platform::PropertyList::fromFile(folder / "missing.plist"));
    EXPECT_FALSE(platform::PropertyList::fromFile(folder.write("garbage.plist", "\x01\x02garbage")));
    // The control case: the same way through a file does read a valid list, so the refusals above
    // come from the content or the missing file.
    EXPECT_TRUE(platform::PropertyList::fromFile(folder.write("ok.plist", kXml)));
}

TEST(PropertyListTest, ReadsThroughTheFileSeeEveryChangeToIt) {
    testing_support::TestFolder folder;
    auto listNaming = [](const std::string& name) {
        return "<plist version=\"1.0\"><dict><key>Name</key><string>" + name + "</string></dict></plist>";
    };
    const std::string path = folder.write("settings.plist", listNaming("aaaa"));
    EXPECT_EQ(platform::PropertyList::stringInFile(path, "Name"), "aaaa");
    EXPECT_EQ(platform::PropertyList::booleanInFile(folder.write("switch.plist", kXml), "On"), true);

    struct Step {
        const char* name;
        // Must return void, since ASSERT_EQ inside the lambdas returns from them without a value.
        // Such a failure ends only the lambda, and the loop below goes on to its reads.
        std::function<void()> change;
        std::optional<std::string> expected;
    };
    // The order matters, as each step works on the file the one before it left: "written again"
    // creates the path anew only because "removed" has just deleted it.
    const Step steps[] = {
        // Same inode and size, at once: only the times tell it.
        {"rewritten in place to the same size", [&] { folder.write("settings.plist", listNaming("bbbb")); }, "bbbb"},
        {"replaced by a new file, as a save does",
         [&] { ASSERT_EQ(std::rename(folder.write("new.plist", listNaming("cccc")).c_str(), path.c_str()), 0); },
         "cccc"},
        {"removed", [&] { ASSERT_EQ(std::remove(path.c_str()), 0); }, std::nullopt},
        {"written again", [&] { folder.write("settings.plist", listNaming("dddd")); }, "dddd"},
        {"no longer a list", [&] { folder.write("settings.plist", "garbage!"); }, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(platform::PropertyList::stringInFile(path, "Name"), step.expected);
        // Nothing changed since the read above, so the answer must repeat, an empty one included.
        EXPECT_EQ(platform::PropertyList::stringInFile(path, "Name"), step.expected) << "read again unchanged";
    }
}

}  // namespace
