/*
 * Tests plug-in bundle loading against real bundles on disk. Each test has makePlugin build a
 * bundle from property list entries, passes its path to loadPluginBundle, then checks the error,
 * the entry pointer and the list of loaded bundles. The failure test also captures diagnostics, to
 * tell apart errors that come with a report from those that don't.
 */
#include "platform/system/PluginBundles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/system/Diagnostics.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::propertyList;
using testing_support::TestFolder;

namespace {

// A plug-in bundle whose executable is the C library, so its entry point is a function we
// can call and compare.
std::string makePlugin(const TestFolder& folder, const std::string& name, const std::string& entries) {
    const std::string bundle = folder.makeFolder(name + ".bundle");
    folder.write(name + ".bundle/Contents/Info.plist", propertyList(entries));
    // dladdr maps the address of getpid to the library file that contains it, so no library path
    // is hard-coded. It returns zero on failure.
    Dl_info library{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&getpid), &library), 0);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_symlink(library.dli_fname, bundle + "/Contents/MacOS/plugin");
    // Gives the NotALibrary case a file that exists but can't be loaded, unlike the absent file of
    // MissingFile.
    folder.write(name + ".bundle/Contents/MacOS/Info.txt", "not a library");
    return bundle;
}

bool isLoaded(const std::string& bundle) {
    // Paths are compared as exact strings, so the list must spell the path just as makePlugin
    // returned it.
    const auto loaded = platform::loadedPluginBundles();
    return std::find(loaded.begin(), loaded.end(), bundle) != loaded.end();
}

TEST(PluginBundlesTest, LoadsTheExecutableAndFindsItsEntryPoint) {
    TestFolder folder;
    const std::string bundle = makePlugin(folder, "Entry",
                                          "<key>CFBundleExecutable</key><string>plugin</string>"
                                          "<key>NSPrincipalClass</key><string>getpid</string>");
    void* entry = nullptr;
    const std::error_code error = platform::loadPluginBundle(bundle, entry);
    ASSERT_FALSE(error) << error.message();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), getpid());
    EXPECT_TRUE(isLoaded(bundle));
    // Loading the same bundle again must succeed with the same entry point and leave a single item
    // in the list.
    void* again = nullptr;
    EXPECT_FALSE(platform::loadPluginBundle(bundle, again));
    EXPECT_EQ(again, entry);
    const std::vector<std::string> loaded = platform::loadedPluginBundles();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), bundle), 1);
}

TEST(PluginBundlesTest, FailuresSayWhy) {
    TestFolder folder;
    struct Case {
        const char* name;
        std::string entries;
        // True where the executable itself loads and only the entry point lookup fails: the bundle
        // stays listed although the call returns an error.
        bool staysLoaded;
        std::errc error;
        // True where exactly one diagnostic is expected. NoEntry names no symbol to look up, so it
        // expects none, while UnknownEntry expects one.
        bool loaderSaysWhy;
    } cases[] = {
        {"NoExecutable", "<key>NSPrincipalClass</key><string>getpid</string>", false,
         std::errc::no_such_file_or_directory, false},
        {"EscapingName", "<key>CFBundleExecutable</key><string>../../plugin</string>", false,
         std::errc::invalid_argument, false},
        {"MissingFile", "<key>CFBundleExecutable</key><string>absent</string>", false,
         std::errc::no_such_file_or_directory, false},
        {"NotALibrary", "<key>CFBundleExecutable</key><string>Info.txt</string>", false,
         std::errc::executable_format_error, true},
        {"NoEntry", "<key>CFBundleExecutable</key><string>plugin</string>", true, std::errc::no_such_file_or_directory,
         false},
        {"UnknownEntry",
         "<key>CFBundleExecutable</key><string>plugin</string><key>NSPrincipalClass</key><string>noSuchSymbol</string>",
         true, std::errc::no_such_file_or_directory, true},
    };
    std::vector<std::string> reports;
    platform::setDiagnosticsHandler(
        [&](platform::DiagnosticSeverity, const std::string& text) { reports.push_back(text); });
    for (const Case& c : cases) {
        const std::string bundle = makePlugin(folder, c.name, c.entries);
        reports.clear();
        void* entry = nullptr;
        EXPECT_EQ(platform::loadPluginBundle(bundle, entry), c.error) << c.name;
        EXPECT_EQ(entry, nullptr) << c.name;
        EXPECT_EQ(reports.size(), c.loaderSaysWhy ? 1u : 0u) << c.name;
        EXPECT_EQ(isLoaded(bundle), c.staysLoaded) << c.name;
    }
    // The handler captures reports by reference, so it is removed before that vector is destroyed.
    // EXPECT checks continue after a failure, so a failed case still reaches this line.
    platform::setDiagnosticsHandler(nullptr);
}

}  // namespace
