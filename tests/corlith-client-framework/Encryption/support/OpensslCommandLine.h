#pragma once

// The openssl command line as an independent second opinion on our cipher texts.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace encryption_testing {

using Bytes = std::vector<unsigned char>;

inline std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

// The key a cipher is given for `material` and `mask`: the mask folded by exclusive-or into the
// material's first bytes, cut to `length`.
inline Bytes xorMask(Bytes material, const std::string& mask, std::size_t length) {
    for (std::size_t i = 0; i < mask.size() && i < material.size(); ++i) {
        material[i] ^= static_cast<unsigned char>(mask[i]);
    }
    material.resize(length);
    return material;
}

// `openssl enc` with a raw key and IV over `input`, in `folder`: the output bytes. Throws when
// the tool fails (a bad padding when deciphering, for one).
inline Bytes opensslEnc(const testing_support::TestFolder& folder, const std::string& cipher, bool decrypt,
                        const Bytes& key, const Bytes& iv, const Bytes& input) {
    const std::string in = folder.write("enc.in", std::string(input.begin(), input.end()));
    platform::ProcessOptions options;
    options.arguments = {"openssl", "enc", "-" + cipher, "-K",   hex(key),          "-iv",
                         hex(iv),   "-in", in,           "-out", folder / "enc.out"};
    if (decrypt) options.arguments.push_back("-d");
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    const std::error_code error = platform::Process::run(options, run, std::chrono::seconds(20));
    if (error || !run.exit.succeeded()) throw std::runtime_error("openssl enc failed: " + run.errorOutput);
    const std::string out = testing_support::fileContent(folder / "enc.out");
    return Bytes(out.begin(), out.end());
}

}  // namespace encryption_testing
