/*
 * Decides whether a parsed manifest, or a channel name, matches what was asked for, and returns
 * the outcome as an error code without changing its input.
 */
#include "Adapters/UpgradeAdapter/AppManifestValidator.h"

#include "Core/LogMacros.h"

namespace transport {

UpgradeCallbackErrorCode AppManifestValidator::validateAppManifestInfo(const std::string& expectedModel,
                                                                       const AppManifestInfo& info) {
    // The model is compared first, so a manifest for another model that also lacks its checksum
    // reports ModelMismatch.
    if (info.model != expectedModel) {
        CORLITH_LOG_ERROR("model is not correct while parsing update response.");
        return UpgradeCallbackErrorCode::ModelMismatch;
    }
    // This check and the next two return the same code; only the log line tells which value was
    // missing.
    if (info.packageLocation.empty()) {
        CORLITH_LOG_ERROR("Missing url while parsing update response.");
        return UpgradeCallbackErrorCode::MissingManifestData;
    }
    if (info.version.empty()) {
        CORLITH_LOG_ERROR("Missing version while parsing update response.");
        return UpgradeCallbackErrorCode::MissingManifestData;
    }
    if (info.checksum.empty()) {
        CORLITH_LOG_ERROR("Missing checksum while parsing update response.");
        return UpgradeCallbackErrorCode::MissingManifestData;
    }
    return UpgradeCallbackErrorCode::Success;
}

UpgradeCallbackErrorCode AppManifestValidator::validateChannel(const std::string& expected,
                                                               const std::string& received) {
    // Letter case counts: "Beta" against "beta" gives ModelMismatch, so both names need the same
    // case beforehand.
    if (expected == received) return UpgradeCallbackErrorCode::Success;
    CORLITH_LOG_DEBUG("Upgrade json does not contain manifest information");
    return UpgradeCallbackErrorCode::ModelMismatch;
}

}  // namespace transport
