#pragma once

#include <cstdint>

namespace webinstaller {

// Turns a step's result code into the one reported, on platforms whose installers need it.
// The core reports the code unchanged when it has none.
class IInstallerCodeTranslator {
public:
    virtual ~IInstallerCodeTranslator() = default;
    virtual int32_t translate(int32_t code, int32_t secondaryCode) const = 0;
};

}  // namespace webinstaller
