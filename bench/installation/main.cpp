// The whole installation of a ~70 MiB client archive as a user waits for it: the installer
// binary, silent, from its start until the installed client has been launched, against the
// local upgrade service on 127.0.0.1 (TLS from a test CA) - beside the same work done with
// the tools a user would script: `curl` the manifest and the archive, `openssl dgst -sha256`
// (the digest the installer computes, through the same library), `7zz x` at its best here
// (on every core or on one, whichever extracts this archive faster on this machine, decided
// once a run), `mv` into the applications folder, and start the client. Each side starts from
// an empty home and applications folder; the two take turns, who goes first alternating, and
// the median of five rounds counts, or of up to eleven while a side's runs spread wide; the
// ratio installer / tools, with the load it was measured at.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/system/Process.h"
#include "tests/app/end-to-end/InstallerEndToEndSupport.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kMostRounds = 11;
constexpr int kPaddingMiB = 70;
constexpr int kDecoderTrials = 3;

// How the tools' side runs `7zz x`: the faster here of its default (a thread per core) and
// one thread. On some machines the default is several times slower on this archive (its
// stored chunks are copied, not decoded, and the threads' start and hand-over cost more
// than they save), and a slow reference would flatter the installer.
struct ToolsDecoder {
    std::string threadsOption;  // "" for 7zz's default, or "-mmt1"
    double seconds = 0;
    double otherSeconds = 0;
};

// Times both ways on the archive the run installs, alternating, the median of each.
ToolsDecoder chooseToolsDecoder(const std::string& archive, const std::string& work) {
    const std::string out = work + "/decoder-trial";
    auto extract = [&](const std::string& threadsOption) {
        std::vector<std::string> arguments = {"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + out};
        if (!threadsOption.empty()) arguments.push_back(threadsOption);
        arguments.push_back(archive);
        const bench_support::Measure measure = bench_support::measureProcess(arguments);
        std::error_code ignored;
        fs::remove_all(out, ignored);
        return measure;
    };
    const std::vector<bench_support::Measure> medians =
        bench_support::takingTurns(kDecoderTrials, {[&] { return extract(""); }, [&] { return extract("-mmt1"); }});
    const bool oneThread = medians[1].seconds < medians[0].seconds;
    ToolsDecoder chosen;
    chosen.threadsOption = oneThread ? "-mmt1" : "";
    chosen.seconds = medians[oneThread ? 1 : 0].seconds;
    chosen.otherSeconds = medians[oneThread ? 0 : 1].seconds;
    return chosen;
}

// Polls for the client's record every millisecond while the installer runs.
bool runInstaller(const e2e::RunHome& home, double& launchedAfter) {
    const auto started = Clock::now();
    bool launched = false;
    const e2e::InstallerOutcome outcome = home.runInstaller(
        CORLITH_INSTALLER_EXECUTABLE, {"/silent", "true"},
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        [&](platform::Process&) {
            launched = e2e::waitFor(
                [&] {
                    std::error_code ignored;
                    return fs::exists(home.launchRecord(), ignored);
                },
                std::chrono::seconds(120));
            launchedAfter = std::chrono::duration<double>(Clock::now() - started).count();
        },
        std::chrono::seconds(180));
    return launched && outcome.endedInTime && outcome.exit.succeeded();
}

// The same work as a user's script: every step a process of the tools named.
bool runTools(const e2e::RunHome& home, const e2e::LocalUpgradeService& service, const ToolsDecoder& decoder,
              const std::string& work, double& launchedAfter) {
    const std::string origin = "https://127.0.0.1:" + std::to_string(service.port());
    const std::string script = R"(set -euo pipefail
cd "$WORK"
curl -fsS --cacert "$CA" -o manifest.json "$ORIGIN/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me?model=x&channel=gold"
location=$(grep -o '"packageLocation":"[^"]*"' manifest.json | cut -d'"' -f4)
checksum=$(grep -o '"checksum":"[^"]*"' manifest.json | head -n1 | cut -d'"' -f4)
curl -fsS --cacert "$CA" -o Halvo.7z "$location"
actual=$(openssl dgst -sha256 -r Halvo.7z | cut -d' ' -f1)
[ "$actual" = "$checksum" ]
7zz x -bd -bso0 -bsp0 ${THREADS:+"$THREADS"} -oextracted Halvo.7z
mv extracted/Halvo.app "$APPLICATIONS/Halvo.app"
rm -rf Halvo.7z extracted manifest.json
"$APPLICATIONS/Halvo.app/Contents/MacOS/Halvo" &
)";
    platform::ProcessOptions options;
    options.arguments = {"bash", "-c", script};
    options.environment = home.environment();
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["WORK"] = work;
    options.environment["CA"] = service.folder() + "/ca/ca.pem";
    options.environment["ORIGIN"] = origin;
    options.environment["APPLICATIONS"] = home.applications();
    options.environment["THREADS"] = decoder.threadsOption;
    options.error = platform::StreamTarget::file(work + "/tools.err");
    const auto started = Clock::now();
    std::unique_ptr<platform::Process> process;
    if (platform::Process::start(options, process)) return false;
    const bool launched = e2e::waitFor(
        [&] {
            std::error_code ignored;
            return fs::exists(home.launchRecord(), ignored);
        },
        std::chrono::seconds(120));
    launchedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    platform::ProcessExit exit;
    if (process->wait(std::chrono::seconds(30), exit)) process->stop(std::chrono::seconds(1), exit);
    if (!exit.succeeded()) std::cerr << e2e::readFile(work + "/tools.err");
    return launched && exit.succeeded();
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status =
            bench_support::exitUnlessTaken(argc, argv, {}, "bench-installation (no arguments: every row)"))
        return *status;
    bench_support::TemporaryFolder folder("bench-installation-");
    const std::string root = folder.path().string();
    fs::create_directories(root + "/service-root");
    e2e::LocalUpgradeService::Options options;
    options.paddingMiB = kPaddingMiB;
    e2e::LocalUpgradeService service(root + "/service-root", root + "/service-root/defaults.plist", options);
    if (!service.ready()) {
        std::cerr << "The local upgrade service did not start:\n" << service.failure();
        return 1;
    }
    const double archiveMiB = static_cast<double>(fs::file_size(service.archive())) / (1024 * 1024);
    std::printf("archive: %.1f MiB (the sample client with %d MiB of incompressible data)\n", archiveMiB, kPaddingMiB);

    ToolsDecoder decoder;
    try {
        decoder = chooseToolsDecoder(service.archive(), root);
    } catch (const std::exception& e) {
        std::cerr << "bench-installation: " << e.what() << "\n";
        return 1;
    }
    const std::string toolsExtract = decoder.threadsOption.empty() ? "7zz x (every core)" : "7zz x -mmt1";
    std::printf(
        "tools' extraction: %s, the faster here: %.3f s against %.3f s %s (median of %d alternating runs "
        "each on this archive)\n",
        toolsExtract.c_str(), decoder.seconds, decoder.otherSeconds,
        decoder.threadsOption.empty() ? "on one thread" : "on every core", kDecoderTrials);

    const bench_support::RowLoad at;
    std::vector<double> installerRuns;
    std::vector<double> toolsRuns;
    int run = 0;
    // One installation by either side from an empty home; throws when it did not install and
    // launch the client.
    auto installOnce = [&](bool installer) {
        const std::string runRoot = root + "/run-" + std::to_string(++run) + (installer ? "-installer" : "-tools");
        e2e::RunHome home(runRoot);
        fs::create_directories(fs::path(home.defaultsFile()).parent_path());
        fs::copy_file(service.folder() + "/defaults.plist", home.defaultsFile());
        double seconds = 0;
        const bool done =
            installer ? runInstaller(home, seconds) : runTools(home, service, decoder, runRoot + "/tmp", seconds);
        if (!done || !fs::exists(home.applications() + "/Halvo.app/Contents/MacOS/Halvo")) {
            throw std::runtime_error(std::string(installer ? "the installer" : "the tools") +
                                     " did not install and launch the client");
        }
        (installer ? installerRuns : toolsRuns).push_back(seconds);
        std::error_code ignored;
        fs::remove_all(runRoot, ignored);
        bench_support::Measure measure;
        measure.seconds = seconds;
        return measure;
    };
    bench_support::PairedMedians paired;
    try {
        paired = bench_support::medianOfPairs(
            kRounds, kMostRounds, [&] { return installOnce(true); }, [&] { return installOnce(false); });
    } catch (const std::exception& e) {
        std::cerr << "bench-installation: " << e.what() << "\n";
        return 1;
    }
    const double installerSeconds = paired.ours.seconds;
    const double toolsSeconds = paired.theirs.seconds;
    std::printf("%s; %s\n", bench_support::machineNote(false, at).c_str(), paired.note().c_str());
    // The spread beside each median shows whether a rerun can be expected to reproduce it.
    const auto range = [](const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        char text[64];
        std::snprintf(text, sizeof text, "(runs %.3f-%.3f s)", *low, *high);
        return std::string(text);
    };
    std::printf("installer, silent, start to client launched:                %7.3f s %s\n", installerSeconds,
                range(installerRuns).c_str());
    const std::string toolsLabel = "curl + openssl dgst + " + toolsExtract + " + mv + client:";
    std::printf("%-60s%7.3f s %s\n", toolsLabel.c_str(), toolsSeconds, range(toolsRuns).c_str());
    std::fflush(stdout);
    bench_support::printRatioGoal("ratio installer / tools:", installerSeconds / toolsSeconds, 0.6, true, at);
    return 0;
}
