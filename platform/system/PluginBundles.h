#pragma once

#include <string>
#include <system_error>
#include <vector>

// Plug-in bundles loaded into the running program: a bundle in the usual layout whose
// "CFBundleExecutable" is a shared library, and whose "NSPrincipalClass" names the symbol
// the host looks up after loading (the plug-in's entry point). A loaded plug-in stays
// loaded for the life of the process. Callable from any thread; nothing throws.
//
// Errors: loadPluginBundle returns a std::error_code holding a system error number
// (std::system_category()); the entry point comes back through the out argument, which is
// defined if and only if the code is success. The loader's own words for a library it could
// not load or a symbol it could not find go to the diagnostics hook (platform/Diagnostics.h).
namespace platform {

// Loads the bundle's executable (a second call for the same bundle finds it loaded) and
// gives the address of its entry point. Fails with ENOENT when the bundle names no
// executable or no entry point, or either is missing; EINVAL when the executable's name
// would lead out of the bundle; ENOEXEC when the executable cannot be loaded. A bundle that
// loads but lacks its entry point stays loaded.
std::error_code loadPluginBundle(const std::string& bundlePath, void*& principalEntry);

// The bundles loaded so far, in the order they were first loaded.
std::vector<std::string> loadedPluginBundles();

}  // namespace platform
