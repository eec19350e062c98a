#include "platform/system/Bundle.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/system/Path.h"
#include "platform/system/PropertyList.h"

namespace platform {
namespace {

std::mutex gOverrideMutex;
std::string gMainBundleOverride;

std::string executablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

bool hasBundleLayout(const std::string& path) { return access((path + "/Contents").c_str(), F_OK) == 0; }

}  // namespace

Bundle Bundle::main() {
    {
        std::lock_guard<std::mutex> lock(gOverrideMutex);
        if (!gMainBundleOverride.empty()) return Bundle(gMainBundleOverride);
    }
    std::string exe = executablePath();
    if (exe.empty()) return Bundle(std::string());
    std::string macOsFolder = path::parentOf(exe);
    std::string contents = path::parentOf(macOsFolder);
    if (path::lastComponent(macOsFolder) == "MacOS" && path::lastComponent(contents) == "Contents")
        return Bundle(path::parentOf(contents));
    return Bundle(macOsFolder);
}

void Bundle::setMainBundlePathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    gMainBundleOverride = path;
}

Bundle::Bundle(std::string path) : mPath(std::move(path)) {
    while (mPath.size() > 1 && mPath.back() == '/') mPath.pop_back();
    mIsBundle = !mPath.empty() && hasBundleLayout(mPath);
}

std::string Bundle::resourcePath() const { return mIsBundle ? mPath + "/Contents/Resources" : mPath; }

std::string Bundle::infoListPath() const { return mIsBundle ? mPath + "/Contents/Info.plist" : std::string(); }

std::string Bundle::identifier() const {
    if (!mIsBundle) return std::string();
    return PropertyList::stringInFile(infoListPath(), "CFBundleIdentifier").value_or(std::string());
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    if (!mIsBundle) return std::nullopt;
    auto list = PropertyList::fromFile(infoListPath());
    return list ? list->string(key) : std::nullopt;
}

std::optional<bool> Bundle::infoBool(const std::string& key) const {
    if (!mIsBundle) return std::nullopt;
    auto list = PropertyList::fromFile(infoListPath());
    return list ? list->boolean(key) : std::nullopt;
}

}  // namespace platform
