#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The system's judgement of a TLS server's certificate chain: whether the chain the server sent
// leads to an anchor of the system's trust store, is valid now, is fit for a TLS server and
// names the host the client asked for.
//
// Errors: evaluateServerTrust returns a std::error_code (std::generic_category()); its work
// comes back through the last out argument, which is defined if and only if the code is
// success. A chain that is not trusted is a successful evaluation with `trusted` false. Nothing
// throws. Every function is callable from any thread.
namespace platform {

using DerCertificate = std::vector<unsigned char>;

struct ServerTrust {
    bool trusted = false;
    // How the evaluation ended: OpenSSL's X509_V_* verification result, 0 when trusted.
    long verificationError = 0;
    // The chain as the evaluation built it, server's own certificate first, DER each. It may
    // end in an anchor the server did not send; for a chain that is not trusted, as far as it
    // was built.
    std::vector<DerCertificate> evaluatedChain;
};

// Evaluates `chain` (DER certificates, the server's own first, then whatever the server sent
// with it, in any order) for `host`, a DNS name or an IPv4 or IPv6 address (with or without
// brackets). Every key and signature of the chain must meet OpenSSL's `securityLevel` (0 to 5,
// as SSL_CTX_set_security_level; a negative level counts as 0): the caller passes the level of
// its TLS context, so a chain refused there as too weak is refused here too, with
// X509_V_ERR_EE_KEY_TOO_SMALL, X509_V_ERR_CA_KEY_TOO_SMALL or X509_V_ERR_CA_MD_TOO_WEAK.
// Fails with EINVAL when the chain is empty or a certificate cannot be decoded, with ENOMEM
// when the evaluation cannot be set up. The system's trust store is read on the first
// evaluation and kept for the life of the process.
std::error_code evaluateServerTrust(const std::vector<DerCertificate>& chain, const std::string& host,
                                    int securityLevel, ServerTrust& trust);

// For tests: evaluations from now on trust exactly these anchors (DER) instead of the
// system's store; std::nullopt goes back to the system's store.
void overrideTrustAnchors(std::optional<std::vector<DerCertificate>> anchors);

}  // namespace platform
