#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cert {

class KMSPublicKeyValidatorImpl;

// Decides whether a public key that a key-management service publishes as a JSON Web Key can
// be trusted: an RSA key (at least 2048 bits) with a "kms" key id, whose exponent and modulus
// are those of the first certificate of its chain, that certificate issued for the key id's
// host, and a complete chain, each certificate signed by the next, ending in a known-root CA,
// every certificate valid now. One object per key, used by one thread.
class KMSPublicKeyValidator {
public:
    // The first check that fails decides; the numbers are fixed.
    enum class Status : int32_t {
        Ok = 0,
        InvalidKty = 1,                 // the key type is not "RSA"
        InvalidKid = 2,                 // the key id is not a URI with scheme "kms"
        InvalidChain = 3,               // the chain is empty or an entry could not be read
        InvalidPublicKeyQualities = 4,  // no usable RSA key of 2048 bits or more in the first
                                        // certificate, or the exponent or modulus differs
        InvalidHostname = 5,            // the key id has no host, or the first certificate is
                                        // not valid for it
        InvalidRoot = 6,                // the last certificate is not a CA with a known-root fingerprint
        InvalidIssuers = 7,             // a certificate is not issued and signed by the next, a CA
        InvalidValidityPeriods = 8,     // a certificate is not valid now, or its dates cannot be compared
    };

    KMSPublicKeyValidator(const std::string& kty, const std::string& kid, const std::string& e, const std::string& n,
                          const std::vector<std::string>& chain);
    ~KMSPublicKeyValidator();
    KMSPublicKeyValidator(const KMSPublicKeyValidator&) = delete;
    KMSPublicKeyValidator& operator=(const KMSPublicKeyValidator&) = delete;

    // Runs the checks in this order, stopping at the first that fails: key type, key id, key
    // qualities, host name, chain, root, issuers, validity. Returns the stored status: the
    // failing check's, else whatever was stored before (Ok unless a single check below
    // failed earlier on this object).
    Status checkPublicKey();

    // The single checks: each stores its status when it fails, and nothing resets a stored
    // status.
    bool checkKty();
    bool checkKid();
    bool checkPubKeyQualities();
    bool checkHostname();
    bool checkChain();
    bool checkRoot();
    bool checkIssuers();
    bool checkValidityPeriods();

    Status getStatus() const { return status; }

private:
    bool updateStatusIfFalse(bool flag, Status failure);

    Status status = Status::Ok;
    std::unique_ptr<KMSPublicKeyValidatorImpl> impl;
};

}  // namespace cert
