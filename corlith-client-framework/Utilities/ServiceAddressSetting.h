#pragma once

#include <optional>
#include <string>

// A service's address kept as a setting, so a machine can be pointed at another service
// without rebuilding: the user's defaults win over the installer bundle's information list,
// and an empty value in the defaults counts as unset. Every call sees both files as they are
// now; callable from any thread.
class ServiceAddressSetting {
public:
    ServiceAddressSetting() = delete;

    // The setting's text under `key`; nullopt when neither place holds a string there.
    static std::optional<std::string> read(const std::string& key);
    // The same answer for a setting that is no secret and is read for every request: it is kept
    // and given again while neither file changed (platform::PropertyList::stringInFile), so
    // such a read costs a few stats rather than parsing both files.
    static std::optional<std::string> readNoSecret(const std::string& key);

    // What follows "https://" (the scheme in any case) in `text`, when something follows it
    // and the host part, up to the first "/", is neither empty nor a bare port. nullopt
    // otherwise. Each caller checks the rest against the form its own service accepts.
    static std::optional<std::string> httpsRemainder(const std::string& text);

    // "https://" and the host (name, IPv4 or bracketed IPv6) with its port, when `text` is a
    // plain https origin: no user information, path, query or fragment, no blanks or control
    // characters; one trailing "/" is allowed and dropped. nullopt otherwise.
    static std::optional<std::string> httpsOrigin(const std::string& text);
};
