#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Bundle.h"

// Bundle helpers of the framework: finding the framework's own bundle among the process's
// bundles, the paths of the client's built-in plug-ins, and the client's folders in the
// user's application-support folder. Every answer is worked out afresh from the process's
// bundles and the environment; callable from any thread.
//
// A folder path built on the application-support folder is empty when the user has none,
// never a path at the root of the file system.
class BundleExtensions {
public:
    BundleExtensions() = delete;

    // A bundle of the process and whether its code is loaded.
    struct Candidate {
        platform::Bundle bundle;
        bool loaded = true;
    };

    // "Orvan-Systems.Corlith.main" or "Orvan-Systems.Corlith.main.debug".
    static bool isOrvanCorlithBundle(const platform::Bundle& bundle);
    // The framework's bundle among the process's bundles (the main bundle, then the loaded
    // plug-ins): none gives the main bundle, several the first that is loaded.
    static platform::Bundle getCorlithBundle();
    // The same choice among the given bundles; `mainBundle` when none is the framework's.
    static platform::Bundle chooseCorlithBundle(const std::vector<Candidate>& bundles,
                                                const platform::Bundle& mainBundle);
    // The image file of that name among the framework bundle's resources (the name as given,
    // or with ".png" added); empty when there is none.
    static std::optional<std::string> getImageInCorlithBundle(const std::string& name);
    // Loads the plug-in bundle at the path; its entry point, or null when loading fails.
    static void* loadPluginAndGetPrincipleClass(const std::string& bundlePath);

    // The built-in plug-ins folder of the framework's bundle, followed by "/" and the name;
    // the main bundle's own path stands in when that bundle has no plug-ins folder.
    static std::string getBundlePath(const std::string& bundleName);
    static std::string getTavrinBundlePath();
    static std::string getMediaBundlePath();
    static std::string getAccessoriesBundlePath();
    static std::string getZrcBundlePath();
    static std::string getAudioBundlePath();
    // The main bundle's built-in "OrvanCorlithPlugin.bundle".
    static std::string pathToBuiltInPlugin();

    // <application support>/Orvan Corlith; empty when the user has no application-support
    // folder.
    static std::string getApplicationSupportDirectory();
    static std::string getUpgradeDirectoryBundlePath();
    static std::string getHalvoBrumoUpgradeDirectoryBundlePath();
    static std::string getHalvoBrumoFullUpgradeDirectoryBundlePath();
    static std::string getFinderDirectoryPath();
    static std::string getFinderBundlePath();

    // "CompatibilityVersion" of the main bundle's information list; 0 when it is absent or
    // not a number.
    static uint32_t getCompatibilityVersion();
};
