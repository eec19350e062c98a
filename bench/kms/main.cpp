// Checks of a key-management service's public key per second: the whole verifyKMSPublicKey
// (reading the three base64 certificates of the chain, the key, host, root, signature and date
// checks), beside `openssl verify` of the same chain, one process per check as a script would
// run it, and beside the library's own chain verification in one process (`openssl verify`
// given the leaf 200 times).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Certificates/CertificatePinning.h"
#include "Certificates/CertificateUtils.h"
#include "Utilities/Base64.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/system/Process.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

namespace {

constexpr int kRounds = 7;

double secondsPerCall(int calls, const std::function<void()>& call) {
    return bench_support::medianSecondsPerCall(kRounds, calls, 1, call);
}

void verify(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    platform::ProcessRun run;
    if (platform::Process::run(options, run) || !run.exit.succeeded()) std::fprintf(stderr, "openssl verify failed\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-kms (no arguments: every row)"))
        return *status;
    auto& pki = testing_certs::TestPki::instance();
    const auto& leaf = pki.leaf("kms", testing_certs::serverExtensions("kms.server.test"));
    cert::PinningTablesTestAPI::addKnownRoot(pki.factory().fingerprint("root"));
    const std::string n = Base64::URLEncode(pki.factory().rsaModulus("kms"));
    const std::vector<std::string> chain = {Base64::encode(leaf.der), Base64::encode(pki.intermediate().der),
                                            Base64::encode(pki.root().der)};

    const double ours = secondsPerCall(500, [&] {
        if (!cert::CertificateUtils::verifyKMSPublicKey("RSA", "kms://kms.server.test/keys/1", "AQAB", n, chain)) {
            std::fprintf(stderr, "unexpected verdict\n");
        }
    });
    const std::vector<std::string> once = {
        "openssl", "verify", "-CAfile", pki.root().pemPath, "-untrusted", pki.intermediate().pemPath, leaf.pemPath};
    const double tool = secondsPerCall(10, [&] { verify(once); });
    std::vector<std::string> many = {"openssl",          "verify",     "-CAfile",
                                     pki.root().pemPath, "-untrusted", pki.intermediate().pemPath};
    for (int i = 0; i < 200; ++i) many.push_back(leaf.pemPath);
    const double batch = secondsPerCall(3, [&] { verify(many); }) / 200;

    std::printf("KMS public key checks (RSA 2048 leaf, RSA intermediate, EC root)\n");
    std::printf("  %-48s %10.0f /s  (%.1f us each)\n", "verifyKMSPublicKey", 1 / ours, ours * 1e6);
    std::printf("  %-48s %10.0f /s  (%.1f us each)\n", "openssl verify, one process per chain", 1 / tool, tool * 1e6);
    std::printf("  %-48s %10.0f /s  (%.1f us each)\n", "openssl verify, 200 chains in one process", 1 / batch,
                batch * 1e6);
    return 0;
}
