#pragma once

#include <string>
#include <vector>

// Plug-in bundles loaded into the running program: a bundle in the usual layout whose
// "CFBundleExecutable" is a shared library, and whose "NSPrincipalClass" names the symbol
// the host looks up after loading (the plug-in's entry point). A loaded plug-in stays
// loaded for the life of the process. Callable from any thread; nothing throws.
namespace platform {

struct LoadedPlugin {
    // The address of the entry-point symbol; null when loading failed or the bundle names
    // no entry point it exports.
    void* principalEntry = nullptr;
    // Why loading failed, in the system's words; empty on success.
    std::string error;
};

// Loads the bundle's executable (a second call for the same bundle finds it loaded) and
// looks up its entry point. A bundle that loads but names no entry point stays loaded.
LoadedPlugin loadPluginBundle(const std::string& bundlePath);

// The bundles loaded so far, in the order they were first loaded.
std::vector<std::string> loadedPluginBundles();

}  // namespace platform
