/*
 * Finds the folder of the running program's bundle and reads values from its information list. The
 * folder comes from the test override, or else from the link /proc/self/exe; the constructors then
 * settle whether it is a bundle and which path its list has. The override is shared by all threads
 * under a mutex, while the folder last found is kept per thread and needs no lock. Outside a
 * bundle the questions about the list answer empty without opening a file.
 */
#include "platform/system/Bundle.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/system/Path.h"
#include "platform/system/PropertyList.h"

namespace platform {
namespace {

std::mutex gOverrideMutex;
std::string gMainBundleOverride;

// readlink cuts a long target without reporting it, so a result that fills the buffer may be
// incomplete. The buffer doubles, from 4096 to 8192 and so on, until the link is shorter than it.
std::string executablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

bool hasBundleLayout(const std::string& path) {
    static constexpr char kContents[] = "/Contents";
    char name[4096];
    // The size of kContents includes its closing null, 10 bytes in all, so paths of up to 4086
    // bytes are joined on the stack and longer ones in a string.
    if (path.size() + sizeof kContents > sizeof name) return access((path + kContents).c_str(), F_OK) == 0;
    path.copy(name, path.size());
    std::memcpy(name + path.size(), kContents, sizeof kContents);
    return access(name, F_OK) == 0;
}

// The folder of the bundle of the executable at `exe`.
std::string bundlePathOf(const std::string& exe) {
    if (exe.empty()) return std::string();
    std::string macOsFolder = path::parentOf(exe);
    std::string contents = path::parentOf(macOsFolder);
    // Only the folder names decide here: /opt/Name.app/Contents/MacOS/name gives /opt/Name.app,
    // while /usr/bin/name gives /usr/bin.
    if (path::lastComponent(macOsFolder) == "MacOS" && path::lastComponent(contents) == "Contents")
        return path::parentOf(contents);
    return macOsFolder;
}

// The bundle folder last found from the executable's path, on this thread. Settings are read
// through the bundle for every request: reading the executable's link again costs a system call,
// where finding the bundle from it took thousands of instructions.
struct LastFound {
    std::string exe;
    std::string bundlePath;
    bool valid = false;
};

// The main bundle's folder; its layout is looked at again each time, as a bundle made anew would.
std::string mainBundlePath() {
    {
        std::lock_guard<std::mutex> lock(gOverrideMutex);
        if (!gMainBundleOverride.empty()) return gMainBundleOverride;
    }
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link);
    if (length < 0) return std::string();
    // A full buffer may hold a cut link, which must not be compared or kept; the growing reader
    // takes over.
    if (static_cast<size_t>(length) == sizeof link) return bundlePathOf(executablePath());
    thread_local LastFound last;
    const size_t size = static_cast<size_t>(length);
    if (!last.valid || last.exe.size() != size || last.exe.compare(0, size, link, size) != 0) {
        last.exe.assign(link, size);
        last.bundlePath = bundlePathOf(last.exe);
        last.valid = true;
    }
    return last.bundlePath;
}

// "/opt/Name.app//" becomes "/opt/Name.app", but a lone "/" stays, as it would otherwise turn into
// an empty path.
void trimTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

Bundle Bundle::main() { return Bundle(mainBundlePath()); }

Bundle Bundle::main(FileIdentity& infoListNow) { return at(mainBundlePath(), infoListNow); }

Bundle Bundle::at(std::string path, FileIdentity& infoListNow) {
    trimTrailingSlashes(path);
    if (!path.empty()) {
        // A list that is there shows the layout: its folder's Contents is there too.
        FileIdentity list = FileIdentity::of(path + "/Contents/Info.plist");
        if (list.exists) {
            infoListNow = list;
            return Bundle(std::move(path), true);
        }
    }
    // Without a list the folder may still have the layout, so this constructor checks for Contents
    // itself.
    Bundle bundle(std::move(path));
    infoListNow = FileIdentity::of(bundle.infoListPath());
    return bundle;
}

void Bundle::setMainBundlePathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    gMainBundleOverride = path;
}

Bundle::Bundle(std::string path) : mPath(std::move(path)) {
    trimTrailingSlashes(mPath);
    mIsBundle = !mPath.empty() && hasBundleLayout(mPath);
    if (mIsBundle) mInfoListPath = mPath + "/Contents/Info.plist";
}

// Takes the caller's word for the layout and does not trim, so `path` must come without trailing
// slashes, as at() passes it.
Bundle::Bundle(std::string path, bool isBundle) : mPath(std::move(path)), mIsBundle(isBundle) {
    if (mIsBundle) mInfoListPath = mPath + "/Contents/Info.plist";
}

std::string Bundle::resourcePath() const { return mIsBundle ? mPath + "/Contents/Resources" : mPath; }

std::string Bundle::identifier() const {
    if (!mIsBundle) return std::string();
    return PropertyList::stringInFile(mInfoListPath, "CFBundleIdentifier").value_or(std::string());
}

std::string Bundle::identifier(const FileIdentity& infoListNow) const {
    if (!mIsBundle) return std::string();
    return PropertyList::stringInFile(mInfoListPath, "CFBundleIdentifier", infoListNow).value_or(std::string());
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
