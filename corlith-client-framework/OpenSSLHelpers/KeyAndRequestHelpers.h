#pragma once

#include <string>

#include "OpenSSLHelpers/OpenSSLHandles.h"
#include "OpenSSLHelpers/X509Helpers.h"

// A P-256 key pair and a certificate signing request for it.
//
// Stateless: any thread, at the same time. Nothing throws; failures are an empty handle,
// vector or text, with a Debug line naming the step that failed.
namespace cert {

// A fresh P-256 (prime256v1) key pair.
ECKeyPtr generatePrime256ECKey();
// The private scalar as a bare big-endian number of exactly the curve's size (32 bytes for
// P-256, leading zeros kept), without DER wrapping; empty when the key has no private part or
// is not an elliptic-curve key.
DerBytes getECPrivateDer(const ECKeyPtr& key);
// A request for `key` (taken over) with `commonName` as the subject's CN (an empty name
// leaves the subject empty), signed with the key over SHA-256. Empty when any step fails,
// signing included: an unsigned request is never handed out.
X509ReqPtr getX509Req(ECKeyPtr key, const std::string& commonName);
// The request in PEM ("-----BEGIN CERTIFICATE REQUEST-----" ...); "" on failure.
std::string getPEMFromX509Req(const X509ReqPtr& request);

}  // namespace cert
