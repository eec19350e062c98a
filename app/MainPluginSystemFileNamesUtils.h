#pragma once

#include <string>

// The names of the client's folders in its application-support folder. The names carry no
// architecture suffix here; the file utilities add "_arm" where a client needs it.
class MainPluginSystemFileNamesUtils {
public:
    MainPluginSystemFileNamesUtils() = delete;

    // "Halvobrumo_finder": the launcher copy's folder.
    static std::string finderFolder();
    // "Halvobrumo_upgrades": staged upgrades.
    static std::string upgradesFolder();
    // "Halvobrumo_fullupgrade".
    static std::string fullUpgradeFolder();
    // The name unchanged.
    static std::string architctureName(const std::string& name);
};
