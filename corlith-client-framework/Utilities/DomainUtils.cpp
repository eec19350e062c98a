/*
 * Returns a new empty string from each query without asking the system or keeping any state.
 */
#include "Utilities/DomainUtils.h"

namespace DomainUtils {

std::string DomainInfo::getDomainName() const { return {}; }
std::string DomainInfo::getSAMAccountName() const { return {}; }
std::string DomainInfo::getUserPrincipalName() const { return {}; }
std::string DomainInfo::getUserEMailFromAD() const { return {}; }

}  // namespace DomainUtils
