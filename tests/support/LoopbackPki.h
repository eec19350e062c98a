#pragma once

// TLS material for servers on the loopback interface, from the shared test PKI (root,
// intermediate, leaves made with the openssl command line). Leaves name 127.0.0.1, ::1 and
// localhost unless a test asks for another name.

#include <string>
#include <vector>

#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"
#include "tests/support/NginxServer.h"

namespace testsupport {

inline std::string loopbackExtensions(const std::string& subjectAltNames = "DNS:localhost, IP:127.0.0.1, IP:::1") {
    return "basicConstraints = CA:false\n"
           "keyUsage = digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = " +
           subjectAltNames + "\n";
}

// A server presenting `leaf` followed by `extras` (PEM texts), with the leaf's key.
inline ServerTls serverTls(const testing_certs::TestCertificate& leaf, const std::vector<std::string>& extras) {
    std::string chain = leaf.pem;
    for (const std::string& pem : extras) chain += pem;
    testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
    return {factory.write(leaf.name + "-chain.pem", chain), leaf.keyPath, std::string()};
}

// An intermediate CA below the test root for the loopback servers, with an EC key: each test
// process makes its certificates anew, and EC keys come at once where RSA keys take seconds.
inline const testing_certs::TestCertificate& loopbackIntermediate() {
    testing_certs::TestPki& pki = testing_certs::TestPki::instance();
    pki.root();
    return pki.factory().make("loopback-intermediate",
                              {"/CN=Corlith Loopback Intermediate/O=Corlith Tests", testing_certs::KeyType::ec(),
                               "root", testing_certs::kCaExtensions});
}

// A leaf below the loopback intermediate, for `subjectAltNames`; made once per name.
inline const testing_certs::TestCertificate& loopbackLeaf(const std::string& name, const std::string& subjectAltNames) {
    loopbackIntermediate();
    return testing_certs::TestPki::instance().factory().make(
        name, {"/CN=" + name + ".server.test", testing_certs::KeyType::ec(), "loopback-intermediate",
               loopbackExtensions(subjectAltNames)});
}

// The usual loopback server: a leaf for 127.0.0.1, ::1 and localhost, sent with its
// intermediate (as servers do; the root stays with the client).
inline ServerTls loopbackServerTls() {
    return serverTls(loopbackLeaf("loopback", "DNS:localhost, IP:127.0.0.1, IP:::1"), {loopbackIntermediate().pem});
}

// A DER OCSP response for `leaf` (a loopback leaf) as its issuer's responder signs it: "good",
// or "revoked" once `revoke` revoked the leaf in the test PKI's database (for good: use a leaf
// of its own). The file's path.
inline std::string ocspResponseFile(const testing_certs::TestCertificate& leaf, bool revoke) {
    testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
    const testing_certs::TestCertificate& issuer = loopbackIntermediate();
    if (revoke) {
        factory.openssl(
            {"ca", "-config", "ca.cnf", "-revoke", leaf.pemPath, "-keyfile", issuer.keyPath, "-cert", issuer.pemPath});
    }
    const std::string request = factory.folder() + "/" + leaf.name + "-ocsp-request.der";
    const std::string response = factory.folder() + "/" + leaf.name + (revoke ? "-revoked" : "-good") + ".ocsp";
    factory.openssl({"ocsp", "-issuer", issuer.pemPath, "-cert", leaf.pemPath, "-no_nonce", "-reqout", request});
    factory.openssl({"ocsp", "-index", "index.txt", "-rsigner", issuer.pemPath, "-rkey", issuer.keyPath, "-CA",
                     issuer.pemPath, "-reqin", request, "-respout", response, "-ndays", "1"});
    return response;
}

// The PEM file of the test root, the one a client must trust to reach loopbackServerTls().
inline std::string testRootFile() { return testing_certs::TestPki::instance().root().pemPath; }

}  // namespace testsupport
