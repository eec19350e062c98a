#pragma once

#include <string>

// Errors: nothing here fails with an error code: what cannot be read answers false or empty.
namespace platform {

class Bundle;
struct FileIdentity;

// The user's defaults for the running program: a property list (XML or binary) at
// $XDG_CONFIG_HOME/<bundle identifier>.plist, the program's file name standing in for the
// identifier outside a bundle. Every call sees the file as it is now, so a change made while
// the program runs is seen at once (parsed again only once the file changed:
// PropertyList::stringInFile). Reads only; callable from any thread.
class UserDefaults {
public:
    UserDefaults() = delete;

    // The key's value read as a switch; false when it is missing, of another type, or the
    // file cannot be read.
    static bool boolForKey(const std::string& key);
    // Where the defaults are read from; empty when the configuration folder is unknown.
    static std::string filePath();
    // The same for the running program's bundle as `bundle` found it: a caller that asks the
    // bundle other questions as well finds it once.
    static std::string filePath(const Bundle& bundle);
    // The same, `infoListNow` being the identity of the bundle's information list just taken.
    static std::string filePath(const Bundle& bundle, const FileIdentity& infoListNow);
};

}  // namespace platform
