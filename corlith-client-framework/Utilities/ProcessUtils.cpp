/*
 * Reads the running program's bundle identifier from its main bundle.
 */
#include "Utilities/ProcessUtils.h"

#include "platform/system/Bundle.h"

std::string ProcessUtils::getPluginIdentifier() { return platform::Bundle::main().identifier(); }
