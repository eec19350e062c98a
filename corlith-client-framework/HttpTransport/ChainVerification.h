#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "HttpTransport/HttpClientConfig.h"

// The checks of a server's certificate chain during a handshake, beside OpenSSL's own chain
// verification: the host name, the platform's trust evaluation for chains OpenSSL rejected, the
// DER chains for the certificate-chain callback, and the OCSP status callback. All run on the
// I/O thread of the handshake, keep no state between calls and call no caller code: the
// certificate-chain callback is asked later, off the I/O threads (see http_client_config).
namespace network {
namespace transport {

using der_chain = std::vector<std::vector<unsigned char>>;

// The transport's verdict on a server chain, and what the certificate-chain callback is to be
// told of it.
struct chain_verdict {
    bool trusted = false;
    // The chain as judged, with the verdict in `verified` and `verification_error`; null when
    // there is nothing to tell (no chain, or one the platform could not read).
    std::shared_ptr<certificate_info> told;
};

// Whether the certificate being verified is the server's own (depth 0).
bool is_end_certificate_in_chain(X509_STORE_CTX* context);
// The server's own certificate, DER.
std::vector<unsigned char> get_X509_cert_encoded_data(X509_STORE_CTX* context);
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
// (a key too small, a signature digest too weak) is refused without asking the platform; what
// is told is then the chain the server sent with OpenSSL's result.
chain_verdict verify_cert_chain_platform_specific(X509_STORE_CTX* context, const std::string& host);
// Evaluates `chain` by the platform's trust store for `host`, at OpenSSL's `security_level`:
// what is told is the chain as the platform built it, the platform's verdict as `verified` and
// its result as `verification_error`. An empty chain, or one the platform cannot read, is
// refused with nothing to tell.
chain_verdict verify_X509_cert_chain(const der_chain& chain, const std::string& host, int security_level);

// OCSP status callback of every client TLS context: 1 accepts the handshake, 0 refuses it. No
// stapled response, or a response whose status is not "successful", is accepted; a response
// that cannot be parsed, or one with any single response saying revoked, is refused.
int processOcspResponse(SSL* ssl, void* argument);

}  // namespace transport
}  // namespace network
