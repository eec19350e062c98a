/*
 * Passes each fixed folder name through architctureName, which returns it as it is, so a change
 * there would rename all three folders.
 */
#include "app/MainPluginSystemFileNamesUtils.h"

std::string MainPluginSystemFileNamesUtils::finderFolder() { return architctureName("Halvobrumo_finder"); }

std::string MainPluginSystemFileNamesUtils::upgradesFolder() { return architctureName("Halvobrumo_upgrades"); }

std::string MainPluginSystemFileNamesUtils::fullUpgradeFolder() { return architctureName("Halvobrumo_fullupgrade"); }

std::string MainPluginSystemFileNamesUtils::architctureName(const std::string& name) { return name; }
