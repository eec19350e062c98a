#pragma once

#include <cstdint>
#include <string>

namespace cert {

// A certificate's subject public key.
struct PublicKeyDetails {
    int32_t bits = 0;     // EVP_PKEY_bits
    int32_t keyType = 0;  // EVP_PKEY_id: 6 RSA, 408 elliptic curve
    // i2d_PublicKey as lower-case hexadecimal: PKCS#1 RSAPublicKey for RSA, the encoded point
    // for an elliptic-curve key. The form pinned keys are written in.
    std::string keyHex;
};

// Key-usage bits in RFC 5280 numbering (bit 0 digitalSignature ... bit 8 decipherOnly).
enum class KeyUsageBit : uint64_t {
    DigitalSignature = 1u << 0,
    NonRepudiation = 1u << 1,
    KeyEncipherment = 1u << 2,
    DataEncipherment = 1u << 3,
    KeyAgreement = 1u << 4,
    KeyCertSign = 1u << 5,
    CrlSign = 1u << 6,
    EncipherOnly = 1u << 7,
    DecipherOnly = 1u << 8,
};

// Extended-key-usage bits: bit n-1 for RFC 5280's id-kp n.
enum class ExtendedKeyUsageBit : uint64_t {
    ServerAuth = 1u << 0,
    ClientAuth = 1u << 1,
    CodeSigning = 1u << 2,
    EmailProtection = 1u << 3,
    IpsecEndSystem = 1u << 4,
    IpsecTunnel = 1u << 5,
    IpsecUser = 1u << 6,
    TimeStamping = 1u << 7,
    OcspSigning = 1u << 8,
    Dvcs = 1u << 9,
};

inline bool hasBit(uint64_t set, KeyUsageBit bit) { return (set & static_cast<uint64_t>(bit)) != 0; }
inline bool hasBit(uint64_t set, ExtendedKeyUsageBit bit) { return (set & static_cast<uint64_t>(bit)) != 0; }

struct KeyUsageDetails {
    uint64_t keyUsage = 0;             // KeyUsageBit set; 0 without a key-usage extension
    uint64_t extendedKeyUsage = 0;     // ExtendedKeyUsageBit set
    bool noExtendedKeyUsage = false;   // no extended-key-usage extension, or an empty one
    bool anyExtendedKeyUsage = false;  // the extension lists anyExtendedKeyUsage
};

// What the pinning policy and its reports need of one certificate.
struct CertificateDetails {
    std::string issuedTo;  // subject, OpenSSL one-line form ("/CN=..."); "" when missing
    std::string issuedBy;  // issuer, same form
    std::string sha256;    // over the DER, 64 lower-case hexadecimal digits; "" on failure
    std::string sha1;      // over the DER, 40 digits; "" on failure
    PublicKeyDetails publicKey;
    KeyUsageDetails usage;
};

}  // namespace cert
