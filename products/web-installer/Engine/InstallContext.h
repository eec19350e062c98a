#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace webinstaller {

// Facts about the installation that the engine learns along the way. Each one is reported
// only once it is known, so every field starts absent.
struct InstallContext {
    std::optional<bool> writePermissionsCheckPassed;
    std::optional<bool> anotherInstallationWasInProgress;
    std::optional<bool> priorInstallation;
    std::optional<std::string> originalInstallationIssue;
    std::optional<bool> protocolHandlerNotRegistered;
    std::optional<uint64_t> disableMSIRegKeyValue;
    std::optional<uint64_t> disableUserInstallsRegKeyValue;
    // The version of the client that was installed before this run.
    std::optional<std::string> fromVersion;
    std::optional<std::string> toVersion;

    // Takes every field that `update` has; a field it lacks keeps its value, so a fact once
    // known is never forgotten.
    void merge(const InstallContext& update) {
        mergeField(writePermissionsCheckPassed, update.writePermissionsCheckPassed);
        mergeField(anotherInstallationWasInProgress, update.anotherInstallationWasInProgress);
        mergeField(priorInstallation, update.priorInstallation);
        mergeField(originalInstallationIssue, update.originalInstallationIssue);
        mergeField(protocolHandlerNotRegistered, update.protocolHandlerNotRegistered);
        mergeField(disableMSIRegKeyValue, update.disableMSIRegKeyValue);
        mergeField(disableUserInstallsRegKeyValue, update.disableUserInstallsRegKeyValue);
        mergeField(fromVersion, update.fromVersion);
        mergeField(toVersion, update.toVersion);
    }

private:
    template <typename T>
    static void mergeField(std::optional<T>& field, const std::optional<T>& update) {
        if (update) field = update;
    }
};

}  // namespace webinstaller
