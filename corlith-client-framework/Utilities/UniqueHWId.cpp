/*
 * Joins three machine facts into one string and hashes it; a failed hash gives an empty string.
 */
#include "Utilities/UniqueHWId.h"

#include "Utilities/HashUtils.h"
#include "Utilities/MacOSUtils.h"

std::string UniqueHWId::getMachineHash() {
    std::string facts =
        MacOSUtils::getComputerName() + MacOSUtils::getMachineUUID() + MacOSUtils::getMachineSerialNumber();
    return HashUtils::sha256Strings({facts}).value_or(std::string());
}
