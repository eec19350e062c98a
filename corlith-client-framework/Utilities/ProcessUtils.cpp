#include "Utilities/ProcessUtils.h"

#include "platform/Bundle.h"

std::string ProcessUtils::getPluginIdentifier() { return platform::Bundle::main().identifier(); }
