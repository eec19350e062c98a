#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace cert {

// Owning handles of OpenSSL objects; the deleter is the object's own free function, and an
// empty handle means there is no object.
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// An elliptic-curve key pair. OpenSSL 3 retired the curve-specific key object, so the pair is
// held as a generic key whose type is EC.
using ECKeyPtr = EVPKeyPtr;
using X509ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

inline X509Ptr makeX509Ptr(X509* certificate = nullptr) { return X509Ptr(certificate, &X509_free); }
inline EVPKeyPtr makeEVPKeyPtr(EVP_PKEY* key = nullptr) { return EVPKeyPtr(key, &EVP_PKEY_free); }
inline ECKeyPtr makeECKeyPtr(EVP_PKEY* key = nullptr) { return ECKeyPtr(key, &EVP_PKEY_free); }
inline X509ReqPtr makeX509ReqPtr(X509_REQ* request = nullptr) { return X509ReqPtr(request, &X509_REQ_free); }

}  // namespace cert
