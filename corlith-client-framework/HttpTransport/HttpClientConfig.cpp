#include "HttpTransport/HttpClientConfig.h"

namespace network {
namespace transport {
namespace {

bool acceptEveryChain(const std::shared_ptr<certificate_info>&) { return true; }

}  // namespace

http_client_config::http_client_config() : m_certificate_chain_callback(acceptEveryChain) {}

void http_client_config::set_certificate_chain_callback(certificate_chain_callback_t callback) {
    m_certificate_chain_callback = callback ? std::move(callback) : certificate_chain_callback_t(acceptEveryChain);
}

}  // namespace transport
}  // namespace network
