/*
 * Sets attributes through FileManager and checks that platform::readExtendedAttributes gives back
 * the same names and bytes, and that a file without attributes is told apart from a missing one.
 */
#include "platform/system/ExtendedAttributes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system/FileManager.h"
#include "tests/platform/system/support/TestEnvironment.h"

using platform::FileManager;
using testing_support::TestFolder;

TEST(ExtendedAttributesTest, ReadsEveryUserAttributeUnderItsFrameworkName) {
    TestFolder folder;
    const std::string image = folder.write("Installer.dmg", "image");
    // The length is given because the text contains a zero byte: 8 characters, the zero and one
    // more byte make 10. Without it the string would end after bplist00.
    const std::string binary("bplist00\0\x01", 10);
    // A false error code means success.
    ASSERT_FALSE(FileManager::setExtendedAttribute(image, "com.apple.metadata:kMDItemWhereFroms", binary));
    ASSERT_FALSE(FileManager::setExtendedAttribute(image, "xdg.origin.url", "https://h.example/a"));
    ASSERT_FALSE(FileManager::setExtendedAttribute(image, "empty", ""));

    std::map<std::string, std::string> attributes;
    const std::error_code error = platform::readExtendedAttributes(image, attributes);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                              {"com.apple.metadata:kMDItemWhereFroms", binary},
                              {"empty", ""},
                              {"xdg.origin.url", "https://h.example/a"},
                          }));
}

TEST(ExtendedAttributesTest, AnItemWithoutAttributesAndAMissingItemDiffer) {
    TestFolder folder;
    // The old entry shows that the map is replaced, not added to, even when there is nothing to
    // read.
    std::map<std::string, std::string> attributes{{"stale", "value"}};
    EXPECT_FALSE(platform::readExtendedAttributes(folder.write("plain", "x"), attributes));
    EXPECT_TRUE(attributes.empty());

    EXPECT_EQ(platform::readExtendedAttributes(folder / "absent", attributes), std::errc::no_such_file_or_directory);
}
