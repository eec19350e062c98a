#pragma once

#include <string>
#include <vector>

#include "OpenSSLHelpers/OpenSSLHandles.h"

namespace cert {

// The data of one KMS public key (a JSON Web Key: type, id, RSA exponent and modulus in
// base64url, certificate chain leaf first) and the single checks over it. Each check answers
// only for itself; the order in which they run, and the status a failure gives, belong to
// KMSPublicKeyValidator. One thread.
class KMSPublicKeyValidatorImpl {
public:
    // Every chain text is read as a bare base64 DER body; a text that cannot be read leaves an
    // empty handle in its place, so `chain` always has one entry per text.
    KMSPublicKeyValidatorImpl(const std::string& kty, const std::string& kid, const std::string& e,
                              const std::string& n, const std::vector<std::string>& chainTexts);

    // "RSA", case-sensitive.
    bool checkKty() const;
    // The key id is a URI whose scheme is "kms".
    bool checkKid() const;
    // The first certificate carries an RSA key of at least 2048 bits whose exponent and modulus,
    // unpadded base64url of their minimal big-endian bytes, equal `e` and `n`.
    bool checkPublicKeyQualities() const;
    // The first certificate is valid for the key id's host.
    bool checkHostname() const;
    // At least one certificate, and every text was read.
    bool checkChain() const;
    // The last certificate is a CA whose SHA-256 fingerprint is a known root. Needs a complete
    // chain.
    bool checkRoot() const;
    // Each certificate names the next as its issuer and carries a signature that the next
    // one's key verifies, and every issuer is a CA. Needs a complete chain.
    bool checkIssuers() const;
    // Every certificate has started and not yet ended at the framework's current time.
    bool checkValidityPeriods() const;

    std::string kty;
    std::string kid;
    std::string e;
    std::string n;
    std::vector<X509Ptr> chain;
};

}  // namespace cert
