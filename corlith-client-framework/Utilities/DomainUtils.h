#pragma once

#include <string>

namespace DomainUtils {

// The directory domain the machine and user belong to. Callable from any thread.
class IDomainInfo {
public:
    virtual ~IDomainInfo() = default;
    virtual std::string getDomainName() const = 0;
    virtual std::string getSAMAccountName() const = 0;
    virtual std::string getUserPrincipalName() const = 0;
    virtual std::string getUserEMailFromAD() const = 0;
};

// This machine is never treated as part of a directory domain: every answer is empty.
class DomainInfo : public IDomainInfo {
public:
    std::string getDomainName() const override;
    std::string getSAMAccountName() const override;
    std::string getUserPrincipalName() const override;
    std::string getUserEMailFromAD() const override;
};

}  // namespace DomainUtils
