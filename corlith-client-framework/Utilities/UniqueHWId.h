#pragma once

#include "Utilities/IUniqueHWId.h"

// The SHA-256 of the local host name, the machine identifier and the serial number, in that
// order without separators. It changes when the host is renamed.
class UniqueHWId : public IUniqueHWId {
public:
    std::string getMachineHash() override;
};
