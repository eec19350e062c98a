#include "Utilities/EmailUtils.h"

#include <regex>

#include "Base/StringUtils.h"

namespace corlith {
namespace {

// Local part: dot-separated atoms or a quoted string; domain: two or more dotted labels
// with inner hyphens, or a bracketed address literal. In a raw literal the backslash-u
// escapes reach the regular-expression grammar, which reads them as code points.
constexpr const char* kAddressPattern =
    R"re(^(?:[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*|"(?:[\u0001-\u0008\u000b\u000c\u000e-\u001f\u0021\u0023-\u005b\u005d-\u007f]|\\[\u0001-\u0009\u000b\u000c\u000e-\u007f])*")@(?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?|\[(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?|[a-zA-Z0-9-]*[a-zA-Z0-9]:(?:[\u0001-\u0008\u000b\u000c\u000e-\u001f\u0021-\u005a\u0053-\u007f]|\\[\u0001-\u0009\u000b\u000c\u000e-\u007f])+)\])$)re";

// Compiled at the first check, not while the program starts: a one-shot program (a download
// run by the installer) checks no address, and compiling it cost each start about 0.7 ms on the
// main thread before any request could go out.
const std::regex& addressExpression() {
    static const std::regex expression(kAddressPattern, std::regex::ECMAScript);
    return expression;
}

std::string::size_type firstAt(const std::string& email) { return email.find('@'); }

}  // namespace

std::string EmailUtils::getUserNameOfEmail(const std::string& email) {
    const auto at = firstAt(email);
    return at == std::string::npos ? std::string() : email.substr(0, at);
}

std::string EmailUtils::getHostOfEmail(const std::string& email) {
    const auto at = firstAt(email);
    return at == std::string::npos ? std::string() : email.substr(at + 1);
}

bool EmailUtils::isValid(const std::string& email) {
    // The matcher recurses per character: longer texts, which no mail path can carry, would
    // need more stack than a worker thread may have.
    if (firstAt(email) == std::string::npos || email.size() > StringUtils::kMaxEmailAddressLength) {
        return false;
    }
    return std::regex_match(email, addressExpression());
}

std::vector<std::string> EmailUtils::validEmails(const std::vector<std::string>& emails) {
    std::vector<std::string> valid;
    for (const auto& email : emails) {
        if (isValid(email)) {
            valid.push_back(email);
        }
    }
    return valid;
}

}  // namespace corlith
