#pragma once

#include <string>

// A stable anonymous id of the machine. Callable from any thread.
class IUniqueHWId {
public:
    virtual ~IUniqueHWId() = default;
    // 64 lower-case hexadecimal digits, or empty when it cannot be made.
    virtual std::string getMachineHash() = 0;
};
