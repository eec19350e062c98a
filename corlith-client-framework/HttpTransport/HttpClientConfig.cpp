/*
 * Keeps three things in step: the certificate callback, the flag that one was set and the name of
 * the framework's check. Both setters go through set_certificate_chain_callback, which clears the
 * name. It also picks the source of the proxy password.
 */
#include "HttpTransport/HttpClientConfig.h"

namespace network {
namespace transport {
namespace {

bool acceptEveryChain(const std::shared_ptr<certificate_info>&) { return true; }

}  // namespace

http_client_config::http_client_config() : m_certificate_chain_callback(acceptEveryChain) {}

void http_client_config::set_certificate_chain_callback(certificate_chain_callback_t callback) {
    // Read before the next line moves the callback away.
    m_has_certificate_chain_callback = static_cast<bool>(callback);
    m_certificate_chain_callback = callback ? std::move(callback) : certificate_chain_callback_t(acceptEveryChain);
    m_certificate_chain_check.clear();
}

void http_client_config::set_certificate_chain_check(std::string name, certificate_chain_callback_t check) {
    set_certificate_chain_callback(std::move(check));
    // Set after the call above, which clears it; an empty check leaves no name.
    if (m_has_certificate_chain_callback) m_certificate_chain_check = std::move(name);
}

corlith::secure_string http_client_config::proxy_password_copy() const {
    if (!m_proxy_password.empty()) return m_proxy_password.str();
    const auto plain = proxy().credentials()._internal_decrypt();
    return corlith::secure_string(new std::string(plain ? *plain : std::string()));
}

}  // namespace transport
}  // namespace network
