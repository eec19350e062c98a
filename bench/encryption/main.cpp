// What a user waits for when the framework enciphers data and keeps database keys:
// - 1 MiB through AES-256-CBC (encipher and decipher, key derivation included), beside the
//   openssl command line doing the same to a file (a process per run, as a script would) and
//   beside the library's own bulk throughput (`openssl speed`);
// - making a database key and reading it back from a private keyring (two keychain round
//   trips each, plus the key-encryption values' lookups), beside `secret-tool store` and
//   `secret-tool lookup` of an item of the same size.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Encryption/EncryptionKeyStorageUtilsKeychain.h"
#include "Encryption/EncryptionUtils.h"
#include "Utilities/Base64.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/system/Process.h"
#include "tests/corlith-client-framework/Encryption/support/OpensslCommandLine.h"
#include "tests/support/KeyringSession.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kRounds = 7;

// The median over rounds of the mean time of one call, in milliseconds.
double millisecondsPerCall(int calls, const std::function<void()>& call) {
    return 1e3 * bench_support::medianSecondsPerCall(kRounds, calls, 1, call);
}

void runTool(const std::vector<std::string>& arguments, const std::string& output = "") {
    platform::ProcessOptions options;
    options.arguments = arguments;
    if (!output.empty()) options.output = platform::StreamTarget::file(output);
    platform::ProcessRun run;
    if (platform::Process::run(options, run) || !run.exit.succeeded()) {
        std::fprintf(stderr, "%s failed\n", arguments.front().c_str());
    }
}

void aes(const bench_support::TemporaryFolder& scratch) {
    std::string plaintext(1 << 20, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (char& c : plaintext) c = static_cast<char>(bench_support::nextNoiseWord(state));
    const Bytes material(36, 0x5a);
    const std::string keyText = Base64::encode(material);
    const Bytes iv(16, 0x11);

    Bytes cipherText;
    const double encipher =
        millisecondsPerCall(20, [&] { encryption::encryptAES256("mask", plaintext, iv, keyText, cipherText); });
    std::string back;
    const double decipher =
        millisecondsPerCall(20, [&] { encryption::decryptAES256("mask", cipherText, iv, keyText, back); });
    if (back != plaintext) std::fprintf(stderr, "round trip failed\n");

    const std::string in = (scratch.path() / "plain").string();
    std::ofstream(in, std::ios::binary) << plaintext;
    const std::string out = (scratch.path() / "cipher").string();
    const Bytes key = encryption_testing::xorMask(material, "mask", 32);
    const double tool = millisecondsPerCall(5, [&] {
        runTool({"openssl", "enc", "-aes-256-cbc", "-K", encryption_testing::hex(key), "-iv",
                 encryption_testing::hex(iv), "-in", in, "-out", out});
    });

    std::printf("AES-256-CBC, 1 MiB\n");
    std::printf("  %-44s %8.2f ms\n", "encryptAES256", encipher);
    std::printf("  %-44s %8.2f ms\n", "decryptAES256", decipher);
    std::printf("  %-44s %8.2f ms\n", "openssl enc -aes-256-cbc (whole process)", tool);
    std::printf("  openssl speed -evp aes-256-cbc -bytes 1048576 (library bulk rate):\n");
    std::fflush(stdout);
    runTool({"openssl", "speed", "-evp", "aes-256-cbc", "-bytes", "1048576", "-seconds", "1"},
            (scratch.path() / "speed").string());
    std::ifstream speed(scratch.path() / "speed");
    for (std::string line; std::getline(speed, line);) {
        if (line.rfind("AES-256-CBC", 0) == 0 || line.rfind("aes-256-cbc", 0) == 0)
            std::printf("    %s\n", line.c_str());
    }
}

void keyring() {
    auto& session = testsupport::KeyringSession::instance();
    encryption::EncryptionKeyStorageUtilsApple storage;
    encryption::EncryptionKeyStorageSettings settings;
    settings.databaseDirectory = session.home() + "/db";
    settings.keyChainId = "com.halvo.brumo.bench";
    settings.salt = "bench";
    const double ours = millisecondsPerCall(20, [&] {
        const Bytes key = storage.createKeyForDatabaseInStorage(settings);
        if (storage.getKeyForDatabaseFromStorage(settings) != key) std::fprintf(stderr, "key differs\n");
    });
    const std::string secret(48, 'x');
    const double tool = millisecondsPerCall(10, [&] {
        session.secretTool({"store", "--label=bench", "service", "com.halvo.brumo.bench", "account", "tool"}, secret);
        session.secretTool({"lookup", "service", "com.halvo.brumo.bench", "account", "tool"});
    });
    std::printf("Database key in a private keyring (gnome-keyring-daemon)\n");
    std::printf("  %-44s %8.2f ms\n", "create + get", ours);
    std::printf("  %-44s %8.2f ms\n", "secret-tool store + secret-tool lookup", tool);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status =
            bench_support::exitUnlessTaken(argc, argv, {}, "bench-encryption (no arguments: every row)"))
        return *status;
    bench_support::TemporaryFolder scratch("corlith-bench-encryption-");
    aes(scratch);
    keyring();
    return 0;
}
