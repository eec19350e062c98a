#include "platform/PluginBundles.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "platform/Bundle.h"

namespace platform {
namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& registry() {
    static std::vector<std::string> bundles;
    return bundles;
}

LoadedPlugin failure(std::string error) {
    LoadedPlugin result;
    result.error = std::move(error);
    return result;
}

// A name that cannot leave the bundle's executable folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

LoadedPlugin loadPluginBundle(const std::string& bundlePath) {
    const Bundle bundle(bundlePath);
    const std::optional<std::string> executable = bundle.infoString("CFBundleExecutable");
    if (!executable || !isPlainFileName(*executable)) return failure("The bundle names no executable");

    const std::string library = bundle.path() + "/Contents/MacOS/" + *executable;
    // The library stays loaded for good: code and data of a plug-in may be referenced from
    // anywhere once it has run, so there is no safe moment to unload it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return failure(reason ? reason : "The executable could not be loaded");
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto& bundles = registry();
        if (std::find(bundles.begin(), bundles.end(), bundle.path()) == bundles.end()) bundles.push_back(bundle.path());
    }

    const std::optional<std::string> principal = bundle.infoString("NSPrincipalClass");
    if (!principal || principal->empty()) return failure("The bundle names no principal entry point");
    dlerror();
    void* entry = dlsym(handle, principal->c_str());
    if (!entry) {
        const char* reason = dlerror();
        return failure(reason ? reason : "The principal entry point was not found");
    }
    LoadedPlugin result;
    result.principalEntry = entry;
    return result;
}

std::vector<std::string> loadedPluginBundles() {
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry();
}

}  // namespace platform
