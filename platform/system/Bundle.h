#pragma once

#include <optional>
#include <string>

#include "platform/system/FileIdentity.h"

// Errors: nothing here fails with an error code: what is missing or unreadable answers empty.
namespace platform {

// A program bundle in the layout our programs ship in on every platform:
//   Name.app/Contents/Info.plist, Name.app/Contents/MacOS/<exe>, Name.app/Contents/Resources/.
// A program that does not sit in such a layout is its own folder's "bundle" with no
// information list. Each question sees the information list as it is now (the identifier is
// parsed again only once the file changed: PropertyList::stringInFile); a missing or unreadable
// one answers empty. Callable from any thread.
class Bundle {
public:
    // The running program's bundle, found from its executable (/proc/self/exe) unless a test
    // has pointed it elsewhere.
    static Bundle main();
    // The same, with what its information list's path names now (FileIdentity::of of
    // infoListPath(), nothing outside a bundle): one status of the list shows the layout too
    // when the list is there.
    static Bundle main(FileIdentity& infoListNow);
    // Points `main()` at the given bundle folder; an empty path goes back to the executable.
    static void setMainBundlePathForTesting(const std::string& path);

    explicit Bundle(std::string path);

    // The bundle folder (".../Name.app"), or the executable's folder outside a bundle.
    const std::string& path() const { return mPath; }
    // <bundle>/Contents/Resources, or the executable's folder outside a bundle.
    std::string resourcePath() const;
    // "CFBundleIdentifier" of the information list; empty when there is none.
    std::string identifier() const;
    // The same, `infoListNow` being the identity infoListPath() has now, just taken by the caller.
    std::string identifier(const FileIdentity& infoListNow) const;
    // <bundle>/Contents/Info.plist; empty outside a bundle.
    std::string infoListPath() const { return mInfoListPath; }
    // A string value of the information list, read afresh (it may be a secret: nothing of it is
    // kept).
    std::optional<std::string> infoString(const std::string& key) const;
    // A value of the information list read as a switch (see PropertyList::boolean).
    std::optional<bool> infoBool(const std::string& key) const;

private:
    Bundle(std::string path, bool isBundle);
    // The bundle at `path` (as the constructor takes it) and what its information list's path
    // names now.
    static Bundle at(std::string path, FileIdentity& infoListNow);

    std::string mPath;
    bool mIsBundle = false;
    // Made once: the settings ask for it, and for the identifier read from it, at every request.
    std::string mInfoListPath;
};

}  // namespace platform
