#pragma once

// TLS material for servers on the loopback interface, from the shared test PKI (root,
// intermediate, leaves made with the openssl command line). Leaves name 127.0.0.1, ::1 and
// localhost unless a test asks for another name.

#include <string>
#include <vector>

#include "OpenSSLHelpers/support/TestCertificates.h"
#include "support/NginxServer.h"

namespace testsupport {

inline std::string loopbackExtensions(const std::string& subjectAltNames = "DNS:localhost, IP:127.0.0.1, IP:::1") {
    return "basicConstraints = CA:false\n"
           "keyUsage = digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = " + subjectAltNames + "\n";
}

// A server presenting `leaf` followed by `extras` (PEM texts), with the leaf's key.
inline ServerTls serverTls(const testing_certs::TestCertificate& leaf, const std::vector<std::string>& extras) {
    std::string chain = leaf.pem;
    for (const std::string& pem : extras) chain += pem;
    testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
    return {factory.write(leaf.name + "-chain.pem", chain), leaf.keyPath};
}

// The test PKI's usual server: a leaf for the loopback names below the intermediate, sent with
// the intermediate (as servers do; the root stays with the client).
inline ServerTls loopbackServerTls() {
    testing_certs::TestPki& pki = testing_certs::TestPki::instance();
    const testing_certs::TestCertificate& leaf = pki.leaf("loopback", loopbackExtensions(), testing_certs::KeyType::ec());
    return serverTls(leaf, {pki.intermediate().pem});
}

// The PEM file of the test root, the one a client must trust to reach loopbackServerTls().
inline std::string testRootFile() { return testing_certs::TestPki::instance().root().pemPath; }

}  // namespace testsupport
