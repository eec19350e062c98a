/*
 * Builds small plug-in bundles on disk, loads them and checks the entry point, the error text and
 * the list of loaded bundles. makePlugin takes the property list entries as text, so each test
 * decides which keys are present or wrong. The list of loaded bundles belongs to the process and
 * not to a test, so isLoaded looks for one particular path in it.
 */
#include "platform/PluginBundles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

#include "tests/platform/support/MainBundle.h"
#include "tests/platform/support/TestEnvironment.h"

using testing_support::propertyList;
using testing_support::TestFolder;

namespace {

// A plug-in bundle whose executable is the C library, so its entry point is a function we
// can call and compare.
std::string makePlugin(const TestFolder& folder, const std::string& name, const std::string& entries) {
    const std::string bundle = folder.makeFolder(name + ".bundle");
    folder.write(name + ".bundle/Contents/Info.plist", propertyList(entries));
    Dl_info library{};
    // dladdr fills dli_fname with the path of the library that contains getpid, and the plug-in's
    // executable becomes a link to that file.
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&getpid), &library), 0);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_symlink(library.dli_fname, bundle + "/Contents/MacOS/plugin");
    return bundle;
}

// Compares path text exactly, so the bundle must be spelled as it was when loaded.
bool isLoaded(const std::string& bundle) {
    const auto loaded = platform::loadedPluginBundles();
    return std::find(loaded.begin(), loaded.end(), bundle) != loaded.end();
}

}  // namespace

TEST(PluginBundlesTest, LoadsTheExecutableAndFindsItsEntryPoint) {
    TestFolder folder;
    const std::string bundle = makePlugin(folder, "Entry",
                                          "<key>CFBundleExecutable</key><string>plugin</string>"
                                          "<key>NSPrincipalClass</key><string>getpid</string>");
    const platform::LoadedPlugin plugin = platform::loadPluginBundle(bundle);
    ASSERT_NE(plugin.principalEntry, nullptr) << plugin.error;
    // The entry is a bare address, so it has to be cast to getpid's real signature before the
    // call.
    EXPECT_EQ(reinterpret_cast<int (*)()>(plugin.principalEntry)(), getpid());
    EXPECT_TRUE(isLoaded(bundle));
    EXPECT_EQ(platform::loadPluginBundle(bundle).principalEntry, plugin.principalEntry);
    const std::vector<std::string> loaded = platform::loadedPluginBundles();
    // Loading twice gives the same entry and must not list the bundle twice.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), bundle), 1);
}

TEST(PluginBundlesTest, FailuresSayWhy) {
    TestFolder folder;
    // staysLoaded is true where the executable itself loads and only the entry point is unnamed or
    // not found. Such a failure does not take the bundle off the list.
    struct Case {
        const char* name;
        std::string entries;
        bool staysLoaded;
    } cases[] = {
        {"NoExecutable", "<key>NSPrincipalClass</key><string>getpid</string>", false},
        {"EscapingName", "<key>CFBundleExecutable</key><string>../../plugin</string>", false},
        {"MissingFile", "<key>CFBundleExecutable</key><string>absent</string>", false},
        {"NoEntry", "<key>CFBundleExecutable</key><string>plugin</string>", true},
        {"UnknownEntry",
         "<key>CFBundleExecutable</key><string>plugin</string><key>NSPrincipalClass</key><string>noSuchSymbol</string>",
         true},
    };
    for (const Case& c : cases) {
        // Each case gets a bundle path of its own, so one that stays loaded cannot affect the
        // answer for the next.
        const std::string bundle = makePlugin(folder, c.name, c.entries);
        const platform::LoadedPlugin plugin = platform::loadPluginBundle(bundle);
        EXPECT_EQ(plugin.principalEntry, nullptr) << c.name;
        EXPECT_FALSE(plugin.error.empty()) << c.name;
        EXPECT_EQ(isLoaded(bundle), c.staysLoaded) << c.name;
    }
}
