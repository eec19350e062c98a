// Time to judge one three-certificate chain (leaf, intermediate, root) with the pinning
// policy, as the TLS handshake's certificate callback does for every new connection: parse the
// DER chain, digest and read every certificate, run the checks. Printed for the two verdicts a
// connection meets in practice, beside the 3 ms a TLS 1.3 handshake takes here: once for a chain
// seen before (its parsed certificates kept, the usual case) and once for a chain never seen; the
// latter also with every public key built while decoding, as d2i_X509 does under OpenSSL 3.0.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateContextImpl.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificatePinning.h"
#include "Certificates/CertificateUtils.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

namespace {

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 1000;
constexpr double kHandshakeMicroseconds = 3000.0;

// The median over rounds of the mean time of one call, in microseconds.
double microsecondsPerCall(const std::function<bool()>& judge) {
    return 1e6 * bench_support::medianSecondsPerCall(kRounds, kCallsPerRound, kCallsPerRound / 10, [&] {
               if (!judge()) std::fprintf(stderr, "unexpected verdict\n");
           });
}

void report(const char* name, double microseconds) {
    std::printf("%-50s %8.1f us  (%.1f%% of a %.0f ms handshake)\n", name, microseconds,
                100.0 * microseconds / kHandshakeMicroseconds, kHandshakeMicroseconds / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-certs (no arguments: every row)"))
        return *status;
    auto& pki = testing_certs::TestPki::instance();
    const auto chain = pki.chain(pki.serverLeaf());
    auto info = std::make_shared<network::certificate_info>("server.server.test", chain);
    info->verified = true;

    // Pinned intermediate key below a known root: the path every accepted production chain takes.
    cert::PinningTablesTestAPI::addKnownRoot(pki.factory().fingerprint("root"));
    {
        cert::CertificateContextImpl impl(info);
        cert::setPublicKeyList({impl.certificates().at(1).publicKey.keyHex});
    }
    const auto pinned = [&] {
        auto context = cert::CertificateUtils::verifyCertificateChain(info);
        return context->isCertificateChainValid() && !context->isMITMCertificate();
    };
    const double pinnedSeen = microsecondsPerCall(pinned);
    const double pinnedNew = microsecondsPerCall([&] {
        cert::CertificateContextImpl::clearDetailsCache();
        return pinned();
    });

    // The same with every certificate decoded the default way, its public key built as it is read.
    cert::CertificateContextImpl::TestAPI::setDecoding(cert::CertificateDetailsReader::Decoding::Full);
    const double pinnedNewFull = microsecondsPerCall(pinned);
    cert::CertificateContextImpl::TestAPI::setDecoding(cert::CertificateDetailsReader::Decoding::Quick);

    // Unknown root: accepted, and marked as a man-in-the-middle chain for the report.
    cert::PinningTablesTestAPI::reset();
    const auto unknownRoot = [&] {
        auto context = cert::CertificateUtils::verifyCertificateChain(info);
        return context->isCertificateChainValid() && context->isMITMCertificate();
    };
    const double unknownSeen = microsecondsPerCall(unknownRoot);
    const double unknownNew = microsecondsPerCall([&] {
        cert::CertificateContextImpl::clearDetailsCache();
        return unknownRoot();
    });

    std::printf(
        "bench-certs: one three-certificate chain (RSA 2048 leaf and intermediate, P-256 root), "
        "median of %d rounds of %d calls\n",
        kRounds, kCallsPerRound);
    report("pinned key, known root, chain seen before", pinnedSeen);
    report("pinned key, known root, new chain", pinnedNew);
    report("pinned key, known root, new chain, keys built", pinnedNewFull);
    report("no known root (man in the middle), seen before", unknownSeen);
    report("no known root (man in the middle), new chain", unknownNew);
    return 0;
}
