#pragma once

#include <string>
#include <vector>

namespace corlith {

// E-mail addresses: the parts around the at sign, and whether a text is a well-formed
// address (a dot-atom or quoted local part; a domain of two or more labels or a bracketed
// address literal). Stateless; any thread may call any function at once.
class EmailUtils {
public:
    // The text before the first "@"; empty without one.
    static std::string getUserNameOfEmail(const std::string& email);
    // The text after the first "@" (further "@" included); empty without one.
    static std::string getHostOfEmail(const std::string& email);
    // The whole text is one address. Texts longer than StringUtils::kMaxEmailAddressLength
    // (254 bytes) are not.
    static bool isValid(const std::string& email);
    // The valid addresses of the list, in order, duplicates kept.
    static std::vector<std::string> validEmails(const std::vector<std::string>& emails);

    EmailUtils() = delete;
};

}  // namespace corlith
