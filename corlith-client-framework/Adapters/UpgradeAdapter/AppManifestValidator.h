#pragma once

#include <string>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Adapters/UpgradeAdapter/UpgradeCallbackErrorCode.h"

namespace transport {

// The rules a manifest must meet before the installer uses it. Stateless; callable from any
// thread.
class AppManifestValidator {
public:
    AppManifestValidator() = delete;

    // The first failing check decides: the model must equal `expectedModel` exactly
    // (ModelMismatch), then the package location, the version and the checksum must be set
    // (MissingManifestData). Success otherwise.
    static UpgradeCallbackErrorCode validateAppManifestInfo(const std::string& expectedModel,
                                                            const AppManifestInfo& info);
    // Success when the two channel names are byte-for-byte equal, ModelMismatch otherwise.
    static UpgradeCallbackErrorCode validateChannel(const std::string& expected, const std::string& received);
};

}  // namespace transport
