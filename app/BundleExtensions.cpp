/*
 * Finds bundles and folders, mostly by joining path strings. The framework's bundle is picked by
 * identifier among the main bundle and the loaded plug-ins, and the image lookup and getBundlePath
 * start from it. The support-folder paths start from getApplicationSupportDirectory, and an empty
 * result there is passed on instead of being joined to. Nothing is cached, so two calls can differ
 * when a plug-in is loaded in between. The plug-in and folder paths are returned without a check
 * that they exist.
 */
#include "app/BundleExtensions.h"

#include <cstdlib>

#include "app/MainPluginSystemFileNamesUtils.h"
#include "platform/system/FileManager.h"
#include "platform/system/Folders.h"
#include "platform/system/PluginBundles.h"
#include "platform/system/PropertyListValue.h"

namespace {

const char kCorlithBundleIdentifier[] = "Orvan-Systems.Corlith.main";
const char kCorlithDebugBundleIdentifier[] = "Orvan-Systems.Corlith.main.debug";
const char kClientSupportFolder[] = "Orvan Corlith";
const char kPlainUpgradesFolder[] = "upgrades";
const char kFinderBundle[] = "CorlithFinder.bundle";
const char kMainPluginBundle[] = "OrvanCorlithPlugin.bundle";

std::string join(const std::string& parent, const std::string& name) { return parent + "/" + name; }

// A folder below the client's application-support folder; empty when there is none.
std::string supportPath(const std::string& name) {
    const std::string support = BundleExtensions::getApplicationSupportDirectory();
    return support.empty() ? std::string() : join(support, name);
}

std::optional<std::string> builtInPlugInsPath(const platform::Bundle& bundle) {
    // Only Contents is tested, so a bundle laid out that way gives a PlugIns path even when that
    // folder does not exist.
    if (!platform::FileManager::isDirectory(bundle.path() + "/Contents")) return std::nullopt;
    return bundle.path() + "/Contents/PlugIns";
}

}  // namespace

bool BundleExtensions::isOrvanCorlithBundle(const platform::Bundle& bundle) {
    const std::string identifier = bundle.identifier();
    return identifier == kCorlithBundleIdentifier || identifier == kCorlithDebugBundleIdentifier;
}

platform::Bundle BundleExtensions::chooseCorlithBundle(const std::vector<Candidate>& bundles,
                                                       const platform::Bundle& mainBundle) {
    // Holds pointers into the caller's vector, which stays unchanged for the whole call; the
    // candidates keep their order.
    std::vector<const Candidate*> found;
    for (const Candidate& candidate : bundles) {
        if (isOrvanCorlithBundle(candidate.bundle)) found.push_back(&candidate);
    }
    if (found.empty()) return mainBundle;
    // With a match that is not loaded first and a loaded match second, the second wins; with
    // neither loaded, the first does.
    for (const Candidate* candidate : found) {
        if (candidate->loaded) return candidate->bundle;
    }
    return found.front()->bundle;
}

platform::Bundle BundleExtensions::getCorlithBundle() {
    const platform::Bundle mainBundle = platform::Bundle::main();
    // The main bundle leads the list, so it wins over a plug-in when both match. Every entry is
    // marked loaded here, which makes the first match the answer.
    std::vector<Candidate> bundles{{mainBundle, true}};
    for (const std::string& path : platform::loadedPluginBundles()) bundles.push_back({platform::Bundle(path), true});
    return chooseCorlithBundle(bundles, mainBundle);
}

std::optional<std::string> BundleExtensions::getImageInCorlithBundle(const std::string& name) {
    // A name with a slash could lead out of the resources folder, so lookups are kept directly
    // inside it.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const std::string resources = getCorlithBundle().resourcePath();
    // The name "icon" tries "icon" and then "icon.png"; a folder of either name is passed over.
    for (const std::string& candidate : {join(resources, name), join(resources, name + ".png")}) {
        if (platform::FileManager::exists(candidate) && !platform::FileManager::isDirectory(candidate))
            return candidate;
    }
    return std::nullopt;
}

void* BundleExtensions::loadPluginAndGetPrincipleClass(const std::string& bundlePath) {
    // Starts as null so that a load that sets nothing gives the caller null.
    void* entry = nullptr;
    platform::loadPluginBundle(bundlePath, entry);
    return entry;
}

std::string BundleExtensions::getBundlePath(const std::string& bundleName) {
    const std::optional<std::string> plugIns = builtInPlugInsPath(getCorlithBundle());
    return join(plugIns ? *plugIns : platform::Bundle::main().path(), bundleName);
}

std::string BundleExtensions::getTavrinBundlePath() { return getBundlePath("OrvanCorlithTavrin.bundle"); }

std::string BundleExtensions::getMediaBundlePath() { return getBundlePath("OrvanCorlithMedia.bundle"); }

std::string BundleExtensions::getAccessoriesBundlePath() { return getBundlePath("OrvanCorlithAccessories.bundle"); }

std::string BundleExtensions::getZrcBundlePath() { return getBundlePath("OrvanCorlithZrc.bundle"); }

std::string BundleExtensions::getAudioBundlePath() { return getBundlePath("AudioVmqBridge.driver"); }

std::string BundleExtensions::pathToBuiltInPlugin() {
    // Asks the main bundle directly, unlike getBundlePath, which looks in the framework's bundle
    // first and uses the main one as a fallback.
    const platform::Bundle mainBundle = platform::Bundle::main();
    const std::optional<std::string> plugIns = builtInPlugInsPath(mainBundle);
    return join(plugIns ? *plugIns : mainBundle.path(), kMainPluginBundle);
}

std::string BundleExtensions::getApplicationSupportDirectory() {
    const std::string support = platform::applicationSupportFolder();
    return support.empty() ? std::string() : join(support, kClientSupportFolder);
}

std::string BundleExtensions::getUpgradeDirectoryBundlePath() { return supportPath(kPlainUpgradesFolder); }

std::string BundleExtensions::getHalvoBrumoUpgradeDirectoryBundlePath() {
    return supportPath(MainPluginSystemFileNamesUtils::upgradesFolder());
}

std::string BundleExtensions::getHalvoBrumoFullUpgradeDirectoryBundlePath() {
    return supportPath(MainPluginSystemFileNamesUtils::fullUpgradeFolder());
}

std::string BundleExtensions::getFinderDirectoryPath() {
    return supportPath(MainPluginSystemFileNamesUtils::finderFolder());
}

std::string BundleExtensions::getFinderBundlePath() {
    // The emptiness test has to come before the join, since joining to an empty folder would give
    // "/CorlithFinder.bundle".
    const std::string finder = getFinderDirectoryPath();
    return finder.empty() ? std::string() : join(finder, kFinderBundle);
}

uint32_t BundleExtensions::getCompatibilityVersion() {
    const platform::Bundle mainBundle = platform::Bundle::main();
    auto info = platform::PropertyListValue::fromFile(mainBundle.path() + "/Contents/Info.plist");
    const platform::PropertyListValue* value = info ? info->find("CompatibilityVersion") : nullptr;
    if (!value) return 0;
    // The cast keeps the low 32 bits, so 4294967297 becomes 1.
    if (value->kind() == platform::PropertyListValue::Kind::Integer)
        return static_cast<uint32_t>(value->integerValue());
    // Reads the leading decimal digits: "12b" gives 12 and "abc" gives 0.
    if (value->isString()) return static_cast<uint32_t>(std::strtoll(value->text().c_str(), nullptr, 10));
    return 0;
}
