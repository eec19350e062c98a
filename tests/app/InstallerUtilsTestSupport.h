#pragma once

// The installation utilities over real folders: a private home, a private system
// applications folder, fixture bundles with small executables, and a file-utilities double
// for what root cannot be refused (every folder is writable and readable for root).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/InstallerFileUtils.h"
#include "app/InstallerTelemetryDelegate.h"
#include "app/InstallerUtils.h"
#include "platform/system/DiskImages.h"
#include "platform/system/Machine.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace installer_testing {

// What the utilities reported, in order.
class RecordingTelemetry : public InstallerTelemetryDelegate {
public:
    // Kept by number: the number is what leaves the process.
    void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.emplace_back(static_cast<int64_t>(code), message);
    }
    void sendWritePermissionsCheck(bool passed) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWritePermissionChecks.push_back(passed);
    }
    std::vector<bool> writePermissionChecks() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWritePermissionChecks;
    }
    std::vector<std::pair<int64_t, std::string>> reports() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    std::vector<int64_t> codes() const {
        std::vector<int64_t> result;
        for (const auto& report : reports()) result.push_back(report.first);
        return result;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.clear();
        mWritePermissionChecks.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<int64_t, std::string>> mReports;
    std::vector<bool> mWritePermissionChecks;
};

// The real file utilities, except for the answers a test takes over.
class FileUtilsDouble : public InstallerFileUtils {
public:
    using InstallerFileUtils::InstallerFileUtils;

    bool isWritableFileAtPath(const std::string& path) override {
        return !notWritable.count(path) && InstallerFileUtils::isWritableFileAtPath(path);
    }
    bool isReadableFileAtPath(const std::string& path) override {
        return !notReadable.count(path) && InstallerFileUtils::isReadableFileAtPath(path);
    }
    std::optional<std::string> URLForDirectory(SearchPathDirectory directory, unsigned domain,
                                               const std::optional<std::string>& appropriateFor, bool create,
                                               InstallerFileErrorOut error,
                                               std::unique_ptr<platform::HeldLock>* hold = nullptr) override {
        if (directory == SearchPathDirectory::ItemReplacement && itemReplacementError) {
            if (error) *error = InstallerFileError{28, "No space left on device"};
            return std::nullopt;
        }
        if (directory == SearchPathDirectory::ItemReplacement && heldFolderError) {
            if (error)
                *error =
                    InstallerFileError{-1, "The folder could not be made and held for this run: Too many open files"};
            return std::nullopt;
        }
        auto folder = InstallerFileUtils::URLForDirectory(directory, domain, appropriateFor, create, error, hold);
        if (directory == SearchPathDirectory::ItemReplacement && afterFolderMade) afterFolderMade();
        return folder;
    }
    bool createDirectory(const std::string& path, bool withIntermediateDirectories,
                         InstallerFileErrorOut error) override {
        const bool made = InstallerFileUtils::createDirectory(path, withIntermediateDirectories, error);
        if (afterFolderMade) afterFolderMade();
        return made;
    }
    std::unique_ptr<platform::HeldLock> createHeldDirectory(const std::string& path,
                                                            InstallerFileErrorOut error) override {
        auto hold = InstallerFileUtils::createHeldDirectory(path, error);
        if (afterFolderMade) afterFolderMade();
        return hold;
    }

    bool moveItemAtURL(const std::string& source, const std::string& destination,
                       InstallerFileErrorOut error) override {
        if (moveErrorFrom.count(source)) {
            if (error) *error = InstallerFileError{28, "No space left on device"};
            return false;
        }
        if (beforeMove) beforeMove(source, destination);
        return InstallerFileUtils::moveItemAtURL(source, destination, error);
    }
    bool copyItemAtURL(const std::string& source, const std::string& destination,
                       InstallerFileErrorOut error) override {
        if (copyError) {
            if (error) *error = InstallerFileError{28, "No space left on device"};
            return false;
        }
        return InstallerFileUtils::copyItemAtURL(source, destination, error);
    }

    std::set<std::string> notWritable;
    std::set<std::string> notReadable;
    bool itemReplacementError = false;
    bool copyError = false;
    std::set<std::string> moveErrorFrom;  // sources whose move fails
    // Runs as soon as a folder has been made, before the caller gets it back.
    std::function<void()> afterFolderMade;
    // Runs just before a real move, after every check of the caller's.
    std::function<void(const std::string& source, const std::string& destination)> beforeMove;
    // The folder and its lock could not be had (the platform's own tests run out of descriptors
    // for real; here the sanitizer build's checks of the caller's code would need them too).
    bool heldFolderError = false;
};

// ELF and Mach-O headers: the first bytes of an executable, all the file-type tool reads.
inline std::string elfExecutable(unsigned char machine) {
    std::string header(
        "\x7f"
        "ELF\x02\x01\x01",
        7);
    header.resize(64, '\0');
    header[16] = 2;
    header[18] = static_cast<char>(machine);
    header[20] = 1;
    return header;
}
inline std::string elfX86_64() { return elfExecutable(62); }
inline std::string elfAarch64() { return elfExecutable(183); }
inline std::string machO(uint32_t cpuType, uint32_t cpuSubtype) {
    std::string header(32, '\0');
    const uint32_t words[] = {0xfeedfacf, cpuType, cpuSubtype, 2};
    for (size_t i = 0; i < 4; ++i) {
        for (size_t b = 0; b < 4; ++b) header[i * 4 + b] = static_cast<char>((words[i] >> (8 * b)) & 0xff);
    }
    return header;
}
inline std::string machOX86_64() { return machO(0x01000007, 3); }
inline std::string machOArm64() { return machO(0x0100000c, 0); }

inline std::string xmlEscape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else
            escaped.push_back(c);
    }
    return escaped;
}

// An application or plug-in bundle: Contents/Info.plist and Contents/MacOS/<executable>.
struct BundleContents {
    std::string identifier;
    std::string shortVersion;
    std::string buildVersion;  // "internal_build_version"; none when empty
    std::string executable = "Halvo";
    std::string executableBytes = elfX86_64();
};

inline std::string writeBundle(const std::string& path, const BundleContents& contents) {
    namespace fs = std::filesystem;
    fs::create_directories(path + "/Contents/MacOS");
    std::string info = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    auto entry = [&info](const std::string& key, const std::string& value) {
        if (!value.empty()) info += "<key>" + key + "</key><string>" + xmlEscape(value) + "</string>";
    };
    entry("CFBundleIdentifier", contents.identifier);
    entry("CFBundleShortVersionString", contents.shortVersion);
    entry("internal_build_version", contents.buildVersion);
    entry("CFBundleExecutable", contents.executable);
    info += "</dict></plist>";
    std::ofstream(path + "/Contents/Info.plist", std::ios::binary) << info;
    if (!contents.executable.empty()) {
        std::ofstream(path + "/Contents/MacOS/" + contents.executable, std::ios::binary) << contents.executableBytes;
    }
    return path;
}

// The client application with its launcher plug-in of the given build number inside.
inline std::string writeClient(const std::string& path, const std::string& version, const std::string& launcherBuild,
                               std::string executableBytes = elfX86_64()) {
    writeBundle(path, {"Orvan-Systems.Corlith", version, "", "Halvo", std::move(executableBytes)});
    if (!launcherBuild.empty()) {
        writeBundle(path + "/Contents/PlugIns/OrvanCorlithPlugin.bundle/Contents/PlugIns/CorlithFinder.bundle",
                    {"Orvan-Systems.Corlith.finder", version, launcherBuild, "CorlithFinder"});
    }
    return path;
}

// A private home and system applications folder, the real file utilities (with the double's
// hooks) and the utilities under test.
class InstallerUtilsTest : public ::testing::Test {
protected:
    InstallerUtilsTest() {
        mSystemApplications = mHome.folder().makeFolder("opt");
        mHome.environment().set("CORLITH_SYSTEM_APPLICATIONS_DIR", mSystemApplications);
        mHome.environment().unset("APPIMAGE");
        mTelemetry = std::make_shared<RecordingTelemetry>();
        mFileUtils = std::make_shared<FileUtilsDouble>(mTelemetry);
        mUtils = std::make_unique<InstallerUtils>(mFileUtils);
    }
    ~InstallerUtilsTest() override {
        platform::Machine::clearOverridesForTesting();
        platform::DiskImages::clearSourcesForTesting();
    }

    std::string home() const { return mHome.home(); }
    std::string userApplications() const { return home() + "/Applications"; }
    std::string supportFolder() const { return home() + "/.local/share/Orvan Corlith"; }
    std::string upgradesFolder() const { return supportFolder() + "/Halvobrumo_upgrades"; }
    std::string finderFolder() const { return supportFolder() + "/Halvobrumo_finder"; }
    std::string trashFiles() const { return home() + "/.local/share/Trash/files"; }

    testing_support::TestHome mHome;
    std::string mSystemApplications;
    std::shared_ptr<RecordingTelemetry> mTelemetry;
    std::shared_ptr<FileUtilsDouble> mFileUtils;
    std::unique_ptr<InstallerUtils> mUtils;
};

}  // namespace installer_testing
