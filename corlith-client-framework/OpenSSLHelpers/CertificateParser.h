#pragma once

#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "OpenSSLHelpers/OpenSSLHandles.h"
#include "OpenSSLHelpers/X509Helpers.h"

namespace cert {

// A read-only view of one DER certificate. A parser made from bytes that do not decode holds
// nothing, and then every getter answers "". Not for use from two threads at once.
class CertificateParser {
public:
    explicit CertificateParser(const DerBytes& der);

    // Names in OpenSSL's one-line form: "/CN=Example/O=Example Ltd".
    std::string getCertificateIssuer() const;
    std::string getSubject() const;
    // OpenSSL's time form: "Jan  1 00:00:00 2030 GMT".
    std::string getValidateFrom() const;
    std::string getValidateTo() const;
    // The long name of the algorithm when OpenSSL knows one, else its dotted number.
    std::string getSignatureAlg() const;
    std::string getPublicKeyAlg() const;

    bool hasCertificate() const { return static_cast<bool>(mCertificate); }

    static std::string toString(const X509_NAME* name);
    static std::string toString(const ASN1_TIME* time);
    static std::string toString(const X509_ALGOR* algorithm);

private:
    X509Ptr mCertificate;
};

}  // namespace cert
