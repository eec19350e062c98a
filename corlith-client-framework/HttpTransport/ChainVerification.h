#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

#include "HttpTransport/HttpClientConfig.h"

// The checks of a server's certificate chain during a handshake, beside OpenSSL's own chain
// verification: the host name, the platform's trust evaluation for chains OpenSSL rejected, the
// DER chains handed to the certificate-chain callback, and the OCSP status callback. All run on
// the I/O thread of the handshake and keep no state between calls.
namespace network {
namespace transport {

using der_chain = std::vector<std::vector<unsigned char>>;

// Whether the certificate being verified is the server's own (depth 0).
bool is_end_certificate_in_chain(X509_STORE_CTX* context);
// The chain OpenSSL built and verified, server's own first, DER each; empty when there is none.
der_chain get_X509_cert_chain_encoded_data(X509_STORE_CTX* context);
// The certificates the server sent, in the order it sent them, DER each.
der_chain get_X509_sent_chain_encoded_data(X509_STORE_CTX* context);
// Whether the server's own certificate of the context names `host` (a DNS name, or an address
// literal with or without brackets).
bool certificate_matches_host(X509_STORE_CTX* context, const std::string& host);

// The platform's evaluation of the chain the server sent, for `host`, after OpenSSL's own
// verification of `context` failed; see verify_X509_cert_chain. The platform applies the
// security level of the handshake's TLS connection. A chain that OpenSSL refused as too weak
// (a key too small, a signature digest too weak) is refused without asking the platform; the
// callback is told of it with OpenSSL's result and `verified` false.
bool verify_cert_chain_platform_specific(X509_STORE_CTX* context, const std::string& host,
                                         const http_client_config::certificate_chain_callback_t& callback);
// Evaluates `chain` by the platform's trust store for `host`, at OpenSSL's `security_level`.
// When `callback` is set it receives the chain as the platform built it, the platform's
// verdict as `verified` and its result as `verification_error`, and may refuse a trusted
// chain. True only when the platform trusts the chain and the callback (if any) accepts it. An
// empty chain, or one the platform cannot read, is refused without calling the callback.
bool verify_X509_cert_chain(const der_chain& chain, const std::string& host, int security_level,
                            const http_client_config::certificate_chain_callback_t& callback);

// OCSP status callback of every client TLS context: 1 accepts the handshake, 0 refuses it. No
// stapled response, or a response whose status is not "successful", is accepted; a response
// that cannot be parsed, or one with any single response saying revoked, is refused.
int processOcspResponse(SSL* ssl, void* argument);

}  // namespace transport
}  // namespace network
