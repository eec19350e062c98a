#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Certificates/CertificateDetails.h"
#include "OpenSSLHelpers/OpenSSLHandles.h"

namespace cert {

// Reads what the pinning policy keeps of one DER certificate.
//
// Under OpenSSL 3.0, d2i_X509 builds the certificate's public key while it decodes, through the
// provider decoders: about 0.15 ms of the 0.17 ms a certificate costs, for every certificate of
// every chain not seen before. The quick decoding runs the same certificate decoder, so it takes
// and refuses exactly what d2i_X509 does, but leaves the key encoded; the key's type, size and
// validity are then read from its encoding for RSA keys and for EC keys on P-256, P-384 and P-521.
// A certificate with any other key, or one the quick decoding refuses, is decoded the usual way,
// so both decodings give the same details, byte for byte.
//
// Stateless apart from OpenSSL objects made once per process and never changed; any thread, any
// number at once.
class CertificateDetailsReader {
public:
    enum class Decoding {
        // The key left encoded where its facts can be read from the encoding.
        Quick,
        // d2i_X509 with the key built, as OpenSSL reads a certificate by default.
        Full,
    };

    // The details of `der`, or nothing when it does not decode as a certificate; `errorText` then
    // holds OpenSSL's words for the failure (the oldest queued error). The error queue is left
    // empty either way.
    static std::optional<CertificateDetails> read(const std::vector<unsigned char>& der, Decoding decoding,
                                                  std::string& errorText);

    // The details of a certificate d2i_X509 decoded (its key built). Missing parts give empty
    // texts and zeros.
    static CertificateDetails readDecoded(X509* certificate);

    // `der` decoded as d2i_X509 decodes it, but with the public key left encoded: X509_get_pubkey
    // gives nothing, while X509_get_X509_PUBKEY, the names, digests, extensions and i2d_X509 work
    // as usual. Empty when the bytes do not decode or the quick decoding is unavailable.
    static X509Ptr decodeLeavingKeyEncoded(const std::vector<unsigned char>& der);
};

}  // namespace cert
