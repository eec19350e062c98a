#include "platform/system/PluginBundles.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/system/Bundle.h"
#include "platform/system/Diagnostics.h"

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

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// The loader's words for its last failure, to the diagnostics hook.
void reportLoaderError(const std::string& what) {
    const char* reason = dlerror();
    Diagnostic(DiagnosticSeverity::Warning) << what << ": " << (reason ? reason : "no reason given");
}

// A name that cannot leave the bundle's executable folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::error_code loadPluginBundle(const std::string& bundlePath, void*& principalEntry) {
    const Bundle bundle(bundlePath);
    const std::optional<std::string> executable = bundle.infoString("CFBundleExecutable");
    if (!executable || executable->empty()) return failure(ENOENT);
    if (!isPlainFileName(*executable)) return failure(EINVAL);

    const std::string library = bundle.path() + "/Contents/MacOS/" + *executable;
    if (access(library.c_str(), F_OK) != 0) return failure(ENOENT);
    // The library stays loaded for good: code and data of a plug-in may be referenced from
    // anywhere once it has run, so there is no safe moment to unload it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        reportLoaderError("A plug-in could not be loaded");
        return failure(ENOEXEC);
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto& bundles = registry();
        if (std::find(bundles.begin(), bundles.end(), bundle.path()) == bundles.end()) bundles.push_back(bundle.path());
    }

    const std::optional<std::string> principal = bundle.infoString("NSPrincipalClass");
    if (!principal || principal->empty()) return failure(ENOENT);
    dlerror();
    void* entry = dlsym(handle, principal->c_str());
    if (!entry) {
        reportLoaderError("A plug-in's entry point was not found");
        return failure(ENOENT);
    }
    principalEntry = entry;
    return {};
}

std::vector<std::string> loadedPluginBundles() {
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry();
}

}  // namespace platform
