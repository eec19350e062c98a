/*
 * Decodes one DER certificate in the constructor and renders its fields as text on request. Each
 * getter borrows a pointer from the held certificate and passes it to the toString overload for
 * its type, which copies the value out. An undecoded certificate, a null field and a failed
 * OpenSSL call all yield an empty string, so callers cannot tell them apart.
 */
#include "OpenSSLHelpers/CertificateParser.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

namespace cert {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

}  // namespace

CertificateParser::CertificateParser(const DerBytes& der) : mCertificate(getX509FromDER(der)) {}

std::string CertificateParser::getCertificateIssuer() const {
    return mCertificate ? toString(X509_get_issuer_name(mCertificate.get())) : std::string();
}

std::string CertificateParser::getSubject() const {
    return mCertificate ? toString(X509_get_subject_name(mCertificate.get())) : std::string();
}

std::string CertificateParser::getValidateFrom() const {
    return mCertificate ? toString(X509_get0_notBefore(mCertificate.get())) : std::string();
}

std::string CertificateParser::getValidateTo() const {
    return mCertificate ? toString(X509_get0_notAfter(mCertificate.get())) : std::string();
}

std::string CertificateParser::getSignatureAlg() const {
    if (!mCertificate) return {};
    const X509_ALGOR* algorithm = nullptr;
    // The algorithm still belongs to the certificate, so it must not be freed here.
    X509_get0_signature(nullptr, &algorithm, mCertificate.get());
    return toString(algorithm);
}

std::string CertificateParser::getPublicKeyAlg() const {
    if (!mCertificate) return {};
    X509_PUBKEY* key = X509_get_X509_PUBKEY(mCertificate.get());
    if (!key) return {};
    X509_ALGOR* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, key) != 1) return {};
    return toString(algorithm);
}

std::string CertificateParser::toString(const X509_NAME* name) {
    if (!name) return {};
    // Given a null buffer, OpenSSL allocates the text itself, hence the OPENSSL_free once it is
    // copied.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (!text) return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

std::string CertificateParser::toString(const ASN1_TIME* time) {
    if (!time) return {};
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return {};
    if (ASN1_TIME_print(bio.get(), time) != 1) return {};
    // The pending count sizes the string: "Jan  1 00:00:00 2030 GMT" leaves 24 bytes to read.
    const int pending = static_cast<int>(BIO_ctrl_pending(bio.get()));
    if (pending <= 0) return {};
    std::string text(static_cast<std::size_t>(pending), '\0');
    const int read = BIO_read(bio.get(), &text[0], pending);
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return text;
}

std::string CertificateParser::toString(const X509_ALGOR* algorithm) {
    if (!algorithm) return {};
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    if (!object) return {};
    char buffer[100] = {};
    // The return value is the full text length, even when the buffer cuts it: 120 characters
    // return 120 but store 99 plus the terminator, so the string is built up to the terminator.
    const int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 0);
    return length > 0 ? std::string(buffer) : std::string();
}

}  // namespace cert
