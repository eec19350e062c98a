// Throughput of the string utilities the rest of the system leans on: dotted-version
// comparison, and UTF-8 <-> UTF-16 conversion beside the standard library's own converter
// (std::wstring_convert with codecvt_utf8_utf16) on the same text.

#include <chrono>
#include <codecvt>
#include <cstdio>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "Base/StringUtils.h"
#include "bench/support/Arguments.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in rounds until at least `minimum` has passed; returns calls per second.
double callsPerSecond(const std::function<void()>& body, std::chrono::milliseconds minimum) {
    // The clock is read after every call, so `body` should do enough work to outweigh that read.
    const auto start = Clock::now();
    long long calls = 0;
    // Starting from zero makes the loop run at least once for any positive `minimum`, which also
    // keeps the division below from being by zero.
    auto elapsed = Clock::duration::zero();
    while (elapsed < minimum) {
        body();
        ++calls;
        elapsed = Clock::now() - start;
    }
    // Divides by the time really spent, not by `minimum`, so the overrun of the last call does not
    // skew the rate: calls of 300 ms against a 700 ms minimum give 3 calls in 0.9 s, or 3.33 per
    // second.
    return static_cast<double>(calls) / std::chrono::duration<double>(elapsed).count();
}

// About 1 MiB of mixed text: ASCII, two- and three-byte letters and emoji (surrogate pairs).
std::string sampleText() {
    // A \x escape takes in every hexadecimal digit after it, so a letter from a to f placed
    // straight after one needs the literal split there. The closing newline is what the
    // splitToViews row splits at.
    const std::string piece =
        "Halvo meeting 1234: join at https://example.invalid/j/1234?pwd=abc "
        "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 ja\xc5\xba\xc5\x84 "
        "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xab\xe5\x8f\x82\xe5\x8a\xa0 \xf0\x9f\x98\x80\xf0\x9f\x8e\x89\n";
    std::string text;
    // Only whole pieces are added, so no multi-byte character is cut; the text ends at or a little
    // past 1 MiB.
    while (text.size() < (1u << 20)) {
        text += piece;
    }
    return text;
}

// Every measured result is added to this volatile, so the compiler cannot drop the calls as
// unused.
volatile std::size_t gSink = 0;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-strings (no arguments: every row)"))
        return *status;
    const auto minimum = std::chrono::milliseconds(700);

    // Includes pairs that plain text order would get wrong (1.10 against 1.9, 2.0 against 10.0),
    // an equal pair, pairs of unequal length, and one that differs only in its last digit.
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"1.10.0.1234", "1.9.9.9999"},
        {"24.3.0.512", "24.3.0.512"},
        {"24.3.1", "24.3.0.512"},
        {"2.0", "10.0"},
        {"1.2.0", "1.2"},
        {"7.0.13.4096", "7.0.13.4095"},
    };
    // One call compares all six pairs, hence the multiplication: 1000 calls per second are 6000
    // comparisons per second.
    const double compares = callsPerSecond(
                                [&] {
                                    for (const auto& [candidate, reference] : versions) {
                                        gSink = gSink + StringUtils::greaterVersion(candidate, reference);
                                    }
                                },
                                minimum) *
                            static_cast<double>(versions.size());
    std::printf("greaterVersion:            %12.0f comparisons/s\n", compares);

    const std::string utf8 = sampleText();
    const double megabytes = static_cast<double>(utf8.size()) / (1024.0 * 1024.0);
    // This facet stores one UTF-16 unit in each wchar_t even where wchar_t is 32 bits wide, so an
    // emoji takes two elements. toWString has to produce the same layout to pass the check below.
    std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> standard;
    const std::wstring wide = StringUtils::toWString(utf8);
    // Checked before the conversions are timed, so that speeds are compared only for converters
    // that agree on this text.
    if (wide != standard.from_bytes(utf8) || StringUtils::toString(wide) != utf8) {
        std::fprintf(stderr, "bench-strings: the converters disagree\n");
        return 1;
    }

    // Each call converts the whole text, so its size times calls per second is the throughput: 1.0
    // MB at 500 calls per second is 500 MB/s.
    const double oursIn =
        megabytes * callsPerSecond([&] { gSink = gSink + StringUtils::toWString(utf8).size(); }, minimum);
    const double stdIn = megabytes * callsPerSecond([&] { gSink = gSink + standard.from_bytes(utf8).size(); }, minimum);
    std::printf("UTF-8 -> UTF-16  toWString: %8.1f MB/s   std::wstring_convert: %8.1f MB/s   ratio %.2f\n", oursIn,
                stdIn, oursIn / stdIn);

    // Still scaled by the UTF-8 size, though the input is now the wide text, so both directions
    // can be compared.
    const double oursOut =
        megabytes * callsPerSecond([&] { gSink = gSink + StringUtils::toString(wide).size(); }, minimum);
    const double stdOut = megabytes * callsPerSecond([&] { gSink = gSink + standard.to_bytes(wide).size(); }, minimum);
    std::printf("UTF-16 -> UTF-8  toString:  %8.1f MB/s   std::wstring_convert: %8.1f MB/s   ratio %.2f\n", oursOut,
                stdOut, oursOut / stdOut);
    std::printf("(MB/s counts the UTF-8 side, %.1f MB of mixed text)\n", megabytes);

    const double splits =
        megabytes * callsPerSecond([&] { gSink = gSink + StringUtils::splitToViews(utf8, '\n').size(); }, minimum);
    std::printf("splitToViews at line ends: %8.1f MB/s\n", splits);
    return 0;
}
#pragma GCC diagnostic pop
