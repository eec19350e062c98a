/*
 * Composes the whole message in a helper called from the initialiser, because std::logic_error
 * takes its text only when it is constructed.
 */
#include "OpenSSLHelpers/X509Exception.h"

#include <sstream>

#include <openssl/err.h>

namespace cert {
namespace {

std::string composeMessage(const std::string& text) {
    std::ostringstream message;
    message << "X509Exception: " << text << " with code " << std::hex << ERR_get_error();
    return message.str();
}

}  // namespace

X509Exception::X509Exception(const std::string& text) : std::logic_error(composeMessage(text)) {}

}  // namespace cert
