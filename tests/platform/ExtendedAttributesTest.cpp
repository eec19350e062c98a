/*
 * Writes extended attributes through FileManager and reads them back in one call with
 * readExtendedAttributes, so both sides have to agree on names and on byte-exact values. The
 * second test separates an item that has no attributes from an item that is not there.
 */
#include "platform/ExtendedAttributes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/FileManager.h"
#include "tests/platform/support/TestEnvironment.h"

using platform::FileManager;
using testing_support::TestFolder;

TEST(ExtendedAttributesTest, ReadsEveryUserAttributeUnderItsFrameworkName) {
    TestFolder folder;
    const std::string image = folder.write("Installer.dmg", "image");
    // The explicit length of 10 keeps what follows the embedded zero: eight letters, the zero and
    // 0x01. Without it the string would stop at "bplist00".
    const std::string binary("bplist00\0\x01", 10);
    ASSERT_TRUE(FileManager::setExtendedAttribute(image, "com.apple.metadata:kMDItemWhereFroms", binary));
    ASSERT_TRUE(FileManager::setExtendedAttribute(image, "xdg.origin.url", "https://h.example/a"));
    // An empty value must come back as an entry of its own and not be dropped.
    ASSERT_TRUE(FileManager::setExtendedAttribute(image, "empty", ""));

    const platform::ExtendedAttributeSet set = platform::readExtendedAttributes(image);
    ASSERT_TRUE(set.succeeded) << set.error;
    EXPECT_EQ(set.attributes, (std::map<std::string, std::string>{
                                  {"com.apple.metadata:kMDItemWhereFroms", binary},
                                  {"empty", ""},
                                  {"xdg.origin.url", "https://h.example/a"},
                              }));
}

TEST(ExtendedAttributesTest, AnItemWithoutAttributesAndAMissingItemDiffer) {
    TestFolder folder;
    const platform::ExtendedAttributeSet none = platform::readExtendedAttributes(folder.write("plain", "x"));
    EXPECT_TRUE(none.succeeded);
    EXPECT_TRUE(none.attributes.empty());

    const platform::ExtendedAttributeSet missing = platform::readExtendedAttributes(folder / "absent");
    EXPECT_FALSE(missing.succeeded);
    EXPECT_EQ(missing.errorNumber, ENOENT);
    EXPECT_FALSE(missing.error.empty());
}
