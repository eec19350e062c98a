#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "OpenSSLHelpers/OpenSSLHandles.h"

// Reading certificates, taking out their keys and fingerprints.
//
// Stateless: any thread, at the same time, each call on its own OpenSSL objects. Only
// getX509, getX509FromPEM and getPubKey throw, and only cert::X509Exception; every other
// failure is an empty handle, text or vector, with a log line where one is named below.
namespace cert {

using DerBytes = std::vector<unsigned char>;
using DerChain = std::vector<DerBytes>;

// Lower-case hexadecimal, two digits a byte, no separators: the text form of every digest
// and key in the certificate layer.
std::string toLowerHex(const unsigned char* bytes, std::size_t count);
inline std::string toLowerHex(const DerBytes& bytes) { return toLowerHex(bytes.data(), bytes.size()); }

// A certificate from the base64 body alone (no marker lines), as a JSON Web Key's chain
// carries it. Throws X509Exception("Reading x509 failed"), also for a text that already has
// marker lines.
X509Ptr getX509(const std::string& base64Body);
// The same, with a Debug line and an empty handle instead of the exception.
X509Ptr tryGetX509(const std::string& base64Body);
// A certificate from a whole PEM text. Throws X509Exception("Reading x509 failed").
X509Ptr getX509FromPEM(const std::string& pem);
// A certificate from DER; empty for empty input (silently) or bytes that do not decode
// (with a Warn line).
X509Ptr getX509FromDER(const DerBytes& der);
// Every complete PEM certificate block of `text`, in order, as DER. A block that does not
// parse empties the whole result (one Error line); a trailing block without its end marker
// is ignored.
DerChain buildDerCertChain(const std::string& text);

// The certificate's public key. Throws X509Exception("Getting public key failed").
EVPKeyPtr getPubKey(const X509Ptr& certificate);
// The public key of a certificate signed with sha256WithRSAEncryption or labelled
// rsaEncryption; empty otherwise. The test is on the signature, not on the key: the caller
// must still check that the key is an RSA key.
EVPKeyPtr tryGetRSAPubKey(const X509Ptr& certificate);
// Big-endian bytes without leading zeros; empty for zero.
DerBytes bn2bin(const BIGNUM* number);
// SHA-256 over the certificate's DER as 64 lower-case hexadecimal digits; "" on failure.
std::string getCertificateSHA256(const X509Ptr& certificate);

}  // namespace cert
