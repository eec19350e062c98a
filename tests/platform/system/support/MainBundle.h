#pragma once

// Bundles for tests: the text of an information list, and the running program's bundle
// pointed at a fixture for a while.

#include <string>

#include "platform/system/Bundle.h"

namespace testing_support {

// An XML property list whose top dictionary holds `entries` (<key> and value elements).
inline std::string propertyList(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

// Points platform::Bundle::main() at the bundle folder `path` for the life of the object.
class MainBundleOverride {
public:
    explicit MainBundleOverride(const std::string& path) { platform::Bundle::setMainBundlePathForTesting(path); }
    ~MainBundleOverride() { platform::Bundle::setMainBundlePathForTesting(""); }
    MainBundleOverride(const MainBundleOverride&) = delete;
    MainBundleOverride& operator=(const MainBundleOverride&) = delete;
};

}  // namespace testing_support
