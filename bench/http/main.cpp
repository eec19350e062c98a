// HTTP through the framework beside curl, against nginx on 127.0.0.1, every TLS row on the
// same cipher on both sides:
// - 200 small HTTPS GETs one after another on one kept-alive connection, timed inside each
//   side's own process once a first request opened the connection: through the request
//   manager (as in the installer, without telemetry, its caller waiting for each answer),
//   through the transport alone, and by libcurl with one reused easy handle
//   (bench/libcurl), and by the HTTP library's stock client with its own transport, what a C++
//   user would otherwise pick (bench/stock-client); each side prints its wall time, processor time and voluntary switches
//   over those requests alone (bench/support/TimedRequests.h), and perf stat, switched on
//   for the same requests only in one more run of each side, counts its switches and system
//   calls (its counters slow every system call and switch of the process they watch, so no
//   timed run has them). Every answer is
//   checked by its side, and nginx's log of every run shows all its requests on one
//   connection with one cipher;
// - 20 small HTTPS GETs to a server that closes every connection (keepalive_timeout 0), so each
//   pays a TCP and TLS handshake (curl without TLS sessions; the stock client also loads the
//   system's trust store for every new connection, as it does for its users);
// - a 256 MiB download over HTTPS, over HTTP, and over HTTPS through squid's CONNECT tunnel,
//   through the transport into a file, beside curl into a file;
// - the first request to a name whose IPv6 address never answers (a behaviour, not a speed
//   figure).
// The GETs on new connections and the downloads run each side as a whole process timed from
// outside (the installer's calls in a small program of their own, curl itself). For those GETs,
// each side's run of N+1 requests less its run of one (median against median) is the cost of N
// requests without the process's start, its trust store and its first connection; the bodies
// written out are checked on every side, and the request manager's own work is its cost less
// the transport's. Downloads check the file's length and SHA-256 after every run. The sides
// take turns, who goes first moving on each round.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/system/Process.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedResolution.h"
#include "tests/support/SquidProxy.h"

namespace {

constexpr int kKeptAliveRequests = 200;
constexpr int kNewConnections = 20;
constexpr uint64_t kDownloadBytes = 256ull * 1024 * 1024;
constexpr int kDownloadPairs = 3;
constexpr int kMostDownloadPairs = 9;
constexpr int kRequestRounds = 5;
// The kept-alive row's rounds: one run of ours against libcurl's in the same round spread from
// 1.2 to 2.1 of its time on an idle machine (where the scheduler put each side's threads), and
// medians of 5 rounds taken minutes apart from 1.21 to 1.57; 15 rounds hold the median still
// at a dozen seconds more.
constexpr int kKeptAliveRounds = 15;
constexpr uint64_t kServedBigBytes = 64ull * 1024 * 1024;
const std::string kSmallBody = R"({"ok":true})";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `count` GETs of `url` by one side's command (its arguments up to the URLs), its bodies on
// standard output, checked.
bench_support::Measure getsOnce(const std::string& who, std::vector<std::string> command, bool urlRepeated,
                                const std::string& url, int count, const std::string& outputFile) {
    if (urlRepeated) {
        for (int i = 0; i < count; ++i) command.push_back(url);
    } else {
        command.insert(command.end(), {url, std::to_string(count)});
    }
    const bench_support::Measure measure = bench_support::measureProcess(command, outputFile);
    std::string expected;
    for (int i = 0; i < count; ++i) expected += kSmallBody;
    const std::string delivered = readFile(outputFile);
    if (delivered != expected) {
        throw std::runtime_error(who + " did not deliver the bodies: " + std::to_string(delivered.size()) +
                                 " bytes, beginning " + delivered.substr(0, 40));
    }
    return measure;
}

// What the runs of count+1 requests cost beyond the runs of one, median against median.
bench_support::Measure beyondTheFirst(const bench_support::Measure& all, const bench_support::Measure& one) {
    bench_support::Measure extra;
    extra.seconds = all.seconds - one.seconds;
    extra.cpuSeconds = all.cpuSeconds - one.cpuSeconds;
    extra.switches = all.switches - one.switches;
    return extra;
}

// A ratio of two other sides, printed for comparison: no goal is judged on it.
void comparison(const std::string& what, double mine, double theirs) {
    std::cout << "  " << what << " " << std::fixed << std::setprecision(2) << mine / theirs
              << " (a comparison, no goal)\n";
}

// Half the range of one measure of a side's runs, a request's share: how far apart two runs of
// the same code lie.
double halfRange(const std::vector<bench_support::Measure>& runs, double bench_support::Measure::*field, int count) {
    double low = runs.front().*field;
    double high = low;
    for (const bench_support::Measure& run : runs) {
        low = std::min(low, run.*field);
        high = std::max(high, run.*field);
    }
    return (high - low) / 2 / count;
}

// A difference of medians, a request's share, in milliseconds; or, when it is not above how far
// the runs of the same code lie apart, that it is below their spread (a negative time under load
// was that noise, not a figure).
std::string difference(double seconds, double spreadSeconds) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(3);
    if (seconds <= spreadSeconds) {
        text << "below the runs' spread of " << spreadSeconds * 1000 << " ms";
    } else {
        text << seconds * 1000 << " ms";
    }
    return text.str();
}

void printRequests(const std::string& what, const std::vector<bench_support::Measure>& sides,
                   const std::vector<std::vector<bench_support::Measure>>& longRuns, int count, double timeGoal,
                   double cpuGoal, const bench_support::RowLoad& at) {
    static const char* const names[] = {"request manager", "transport alone", "curl", "stock client"};
    std::cout << what << " (" << bench_support::machineNote(false, at) << "; median of " << kRequestRounds
              << " rounds taking turns; each side's runs of " << count + 1
              << " less its runs of 1, median against median)\n";
    // A side's figure is a difference of two process runs: where it is within how far that
    // side's own long runs lie apart, it is noise (a negative time under load), not a figure.
    for (size_t i = 0; i < sides.size(); ++i) {
        const bench_support::Measure& m = sides[i];
        const double timeSpread = halfRange(longRuns[i], &bench_support::Measure::seconds, count);
        const double cpuSpread = halfRange(longRuns[i], &bench_support::Measure::cpuSeconds, count);
        std::cout << "  " << std::left << std::setw(16) << names[i] << std::right << std::fixed << std::setprecision(3);
        if (m.seconds / count > timeSpread) {
            std::cout << std::setw(7) << m.seconds * 1000 / count << " ms/request  " << std::setw(7)
                      << std::setprecision(0) << count / m.seconds << " requests/s";
        } else {
            std::cout << "time " << difference(m.seconds / count, timeSpread);
        }
        std::cout << "  cpu " << std::setprecision(3);
        if (m.cpuSeconds / count > cpuSpread) {
            std::cout << std::setw(6) << m.cpuSeconds * 1000 / count << " ms/request";
        } else {
            std::cout << difference(m.cpuSeconds / count, cpuSpread);
        }
        std::cout << "  switches " << std::setprecision(1) << std::setw(5) << static_cast<double>(m.switches) / count
                  << "/request\n";
    }
    const bench_support::Measure& ours = sides[0];
    const bench_support::Measure& transport = sides[1];
    auto spread = [&](double bench_support::Measure::*field) {
        return std::max(halfRange(longRuns[0], field, count), halfRange(longRuns[1], field, count));
    };
    std::cout << "  per request: the transport "
              << difference(transport.seconds / count, halfRange(longRuns[1], &bench_support::Measure::seconds, count))
              << " (cpu "
              << difference(transport.cpuSeconds / count,
                            halfRange(longRuns[1], &bench_support::Measure::cpuSeconds, count))
              << "), the request manager's own work around it "
              << difference((ours.seconds - transport.seconds) / count, spread(&bench_support::Measure::seconds))
              << " (cpu "
              << difference((ours.cpuSeconds - transport.cpuSeconds) / count,
                            spread(&bench_support::Measure::cpuSeconds))
              << ")\n";
    // A side whose difference of process runs is within its runs' spread is the machine's
    // run-to-run noise, larger than the requests themselves: no ratio of it is a figure.
    using Field = double bench_support::Measure::*;
    auto noise = [&](size_t side, Field field) {
        return sides[side].*field / count <= halfRange(longRuns[side], field, count);
    };
    auto ratio = [&](const std::string& what, size_t mine, size_t theirs, Field field, double goal) {
        if (noise(mine, field) || noise(theirs, field)) {
            std::cout << "  " << what << " no figure: a side's difference is within the spread of its runs\n";
        } else if (goal > 0) {
            bench_support::printRatioGoal(what, sides[mine].*field / sides[theirs].*field, goal, true, at);
        } else {
            comparison(what, sides[mine].*field, sides[theirs].*field);
        }
    };
    const Field time = &bench_support::Measure::seconds;
    const Field cpu = &bench_support::Measure::cpuSeconds;
    ratio("ours/curl time:", 0, 2, time, timeGoal);
    ratio("ours/curl cpu: ", 0, 2, cpu, cpuGoal);
    ratio("stock client/curl time:", 3, 2, time, 0);
    ratio("stock client/curl cpu: ", 3, 2, cpu, 0);
    ratio("ours/stock client time:", 0, 3, time, 1.0);
    ratio("ours/stock client cpu: ", 0, 3, cpu, 1.0);
}

void requestRow(const std::string& what, const std::string& url, int count, double timeGoal, double cpuGoal,
                const std::string& scratch) {
    const std::string output = scratch + "/bodies";
    std::vector<std::string> curl = bench_support::curlOptions(testsupport::testRootFile());
    curl.push_back("--no-sessionid");
    const bench_support::RowLoad at;
    struct Side {
        std::string who;
        std::vector<std::string> command;
        bool urlRepeated;
    };
    const Side sides[] = {{"the request manager", {CORLITH_BENCH_CLIENT, "gets"}, false},
                          {"the transport", {CORLITH_BENCH_CLIENT, "transport-gets"}, false},
                          {"curl", curl, true},
                          {"the stock client",
                           {CORLITH_BENCH_STOCK_CLIENT, "gets", testsupport::testRootFile(),
                            bench_support::kTls12Cipher, bench_support::kTls13Cipher},
                           false}};
    // Every side's run of one and its run of count+1 take turns with the others'.
    std::vector<std::function<bench_support::Measure()>> runs;
    for (const Side& side : sides) {
        for (const int requests : {1, count + 1}) {
            runs.push_back([&side, &url, &output, requests] {
                return getsOnce(side.who, side.command, side.urlRepeated, url, requests, output);
            });
        }
    }
    std::vector<std::vector<bench_support::Measure>> everyRun;
    const std::vector<bench_support::Measure> medians = bench_support::takingTurns(kRequestRounds, runs, &everyRun);
    std::vector<bench_support::Measure> costs;
    std::vector<std::vector<bench_support::Measure>> longRuns;
    for (size_t side = 0; side < std::size(sides); ++side) {
        costs.push_back(beyondTheFirst(medians[2 * side + 1], medians[2 * side]));
        longRuns.push_back(everyRun[2 * side + 1]);
    }
    printRequests(what, costs, longRuns, count, timeGoal, cpuGoal, at);
}

// --- Kept-alive GETs timed in-process ---

// One side's figures for the timed requests: its own (wall, processor, voluntary switches, from
// inside its process) and perf's (every switch and system call), each a total over the run.
struct Timed {
    double seconds = 0;
    double cpuSeconds = 0;
    double switches = 0;
    double perfSwitches = -1;
    double perfSystemCalls = -1;
    double connections = 1;
};

// Whether perf stat can count switches and system calls here (installed, and allowed to).
bool perfUsable() {
    platform::ProcessOptions options;
    options.arguments = {"perf", "stat", "-e", "context-switches,raw_syscalls:sys_enter", "--", "true"};
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    return !platform::Process::run(options, run, std::chrono::seconds(60)) && run.exit.succeeded();
}

// perf's control fifos, made once for the row and removed with the scratch folder.
struct PerfFifos {
    std::string control;
    std::string acknowledge;
};
PerfFifos makePerfFifos(const std::string& scratch) {
    PerfFifos fifos{scratch + "/perf-control", scratch + "/perf-acknowledge"};
    bench_support::measureProgram({"mkfifo", fifos.control, fifos.acknowledge});
    return fifos;
}

// Parses perf stat's CSV output (`-x,`): value, unit, event name, ...
void readPerfCounts(const std::string& path, Timed& timed) {
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        if (fields.size() < 3 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
            continue;
        }
        if (fields[2] == "context-switches") timed.perfSwitches = std::stod(fields[0]);
        if (fields[2] == "raw_syscalls:sys_enter") timed.perfSystemCalls = std::stod(fields[0]);
    }
    if (timed.perfSwitches < 0 || timed.perfSystemCalls < 0) {
        throw std::runtime_error("perf stat counted nothing: " + readFile(path));
    }
}

// Runs one side's program (`command`, which times its requests itself), under perf stat when
// `fifos` is given, and checks in nginx's log that its `count`+1 requests went with the cipher
// of every other run (`tls`, set by the first run), on one connection when `oneConnection`
// (else counts the connections they went on).
Timed timedSide(const std::string& who, std::vector<std::string> command, const std::optional<PerfFifos>& fifos,
                const std::string& scratch, const testsupport::NginxServer& server, int count, std::string& tls,
                bool oneConnection) {
    const size_t before = server.accessLog().size();
    const std::string counts = scratch + "/perf-counts";
    platform::ProcessOptions options;
    if (fifos) {
        options.arguments = {"perf",
                             "stat",
                             "-x",
                             ",",
                             "-o",
                             counts,
                             "--delay=-1",
                             "--control",
                             "fifo:" + fifos->control + "," + fifos->acknowledge,
                             "-e",
                             "context-switches,raw_syscalls:sys_enter",
                             "--"};
        command.insert(command.end(), {"--perf-control", fifos->control, fifos->acknowledge});
    }
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.output = platform::StreamTarget::pipe();
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    const std::error_code error = platform::Process::run(options, run, std::chrono::minutes(5));
    if (error || !run.exit.succeeded()) {
        throw std::runtime_error(who + " failed: " + (error ? error.message() : run.errorOutput));
    }
    Timed timed;
    std::istringstream output(run.output);
    std::string word;
    if (!(output >> word >> timed.seconds >> timed.cpuSeconds >> timed.switches) || word != "timed") {
        throw std::runtime_error(who + " printed no figures: " + run.output);
    }
    if (fifos) readPerfCounts(counts, timed);

    const std::vector<web::json::value> log = server.accessLog(before + count + 1);
    const std::string connection = log[before].at("connection").as_string();
    std::vector<std::string> connections;
    for (size_t i = before; i < log.size(); ++i) {
        const std::string seen = log[i].at("tls").as_string();
        if (tls.empty()) tls = seen;
        const std::string on = log[i].at("connection").as_string();
        if (std::find(connections.begin(), connections.end(), on) == connections.end()) connections.push_back(on);
        if ((oneConnection && on != connection) || seen != tls || log[i].at("status").as_string() != "200") {
            throw std::runtime_error(who + "'s request " + std::to_string(i - before) + " went on connection " +
                                     log[i].at("connection").as_string() + " with " + seen + ", status " +
                                     log[i].at("status").as_string() + " (its first on " + connection + " with " + tls +
                                     ")");
        }
    }
    if (log.size() != before + count + 1) {
        throw std::runtime_error(who + " made " + std::to_string(log.size() - before) + " requests, not " +
                                 std::to_string(count + 1));
    }
    timed.connections = static_cast<double>(connections.size());
    return timed;
}

Timed medianOfTimed(std::vector<Timed> runs) {
    auto middle = [&runs](double Timed::*field) {
        std::sort(runs.begin(), runs.end(), [field](const Timed& a, const Timed& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    Timed median;
    median.seconds = middle(&Timed::seconds);
    median.cpuSeconds = middle(&Timed::cpuSeconds);
    median.switches = middle(&Timed::switches);
    median.perfSwitches = middle(&Timed::perfSwitches);
    median.perfSystemCalls = middle(&Timed::perfSystemCalls);
    median.connections = middle(&Timed::connections);
    return median;
}

// The request manager, the transport alone and libcurl, each timing `count` GETs of the small
// body on one kept-alive connection in its own process, taking turns.
void keptAliveRow(const testsupport::NginxServer& server, int count, double timeGoal, double cpuGoal, double wakeUpGoal,
                  const std::string& scratch) {
    const std::string url = server.origin() + "/small";
    const std::string n = std::to_string(count);
    const bool counting = perfUsable();
    std::optional<PerfFifos> fifos;
    if (counting) fifos = makePerfFifos(scratch);
    struct Side {
        const char* name;
        std::vector<std::string> command;
    };
    const Side sides[] = {
        {"request manager", {CORLITH_BENCH_CLIENT, "timed-gets", url, n, kSmallBody}},
        {"transport alone", {CORLITH_BENCH_CLIENT, "timed-transport-gets", url, n, kSmallBody}},
        {"libcurl",
         {CORLITH_BENCH_LIBCURL, url, n, kSmallBody, testsupport::testRootFile(), bench_support::kTls12Cipher,
          bench_support::kTls13Cipher}},
        {"stock client",
         {CORLITH_BENCH_STOCK_CLIENT, "timed", url, n, kSmallBody, testsupport::testRootFile(),
          bench_support::kTls12Cipher, bench_support::kTls13Cipher}},
    };
    const bench_support::RowLoad at;
    std::string tls;
    std::vector<std::vector<Timed>> runs(std::size(sides));
    for (int round = 0; round < kKeptAliveRounds; ++round) {
        for (size_t turn = 0; turn < std::size(sides); ++turn) {
            const size_t side = (static_cast<size_t>(round) + turn) % std::size(sides);
            // The stock client opens connections beside its kept one: counted, not refused.
            const bool stock = side == 3;
            runs[side].push_back(
                timedSide(sides[side].name, sides[side].command, std::nullopt, scratch, server, count, tls, !stock));
        }
    }
    // Counted apart: watched by perf's counters, a run of ours took 0.137 ms and 0.123 ms of
    // processor time a request against 0.110 ms and 0.087 ms without them, libcurl's 0.088 ms
    // against 0.092 ms (medians of 12 alternating rounds of 200): every system call and switch
    // of the watched process pays for them, and ours has two threads to switch.
    std::vector<Timed> counted(std::size(sides));
    if (fifos) {
        for (size_t side = 0; side < std::size(sides); ++side) {
            counted[side] =
                timedSide(sides[side].name, sides[side].command, fifos, scratch, server, count, tls, side != 3);
        }
    }
    std::cout << count << " GETs on one kept-alive connection, timed inside each side's process after a first "
              << "request opened it (" << bench_support::machineNote(false, at) << "; median of " << kKeptAliveRounds
              << " rounds taking turns" << (fifos ? ", perf's counts from one more run of each side, unlike" : "")
              << (fifos ? " them watched; " : "; ")
              << "every answer checked; nginx logged every run of ours and libcurl's on one connection, " << tls
              << ")\n";
    std::vector<Timed> medians;
    for (size_t side = 0; side < std::size(sides); ++side) {
        Timed m = medianOfTimed(runs[side]);
        m.perfSwitches = counted[side].perfSwitches;
        m.perfSystemCalls = counted[side].perfSystemCalls;
        medians.push_back(m);
        std::cout << "  " << std::left << std::setw(16) << sides[side].name << std::right << std::fixed
                  << std::setprecision(3) << std::setw(7) << m.seconds * 1000 / count << " ms/request  "
                  << std::setprecision(0) << std::setw(6) << count / m.seconds << " requests/s  cpu "
                  << std::setprecision(3) << std::setw(6) << m.cpuSeconds * 1000 / count
                  << " ms/request  voluntary switches " << std::setprecision(2) << std::setw(5) << m.switches / count
                  << "/request";
        if (counting) {
            std::cout << "  perf: switches " << std::setw(5) << m.perfSwitches / count << ", system calls "
                      << std::setprecision(1) << std::setw(5) << m.perfSystemCalls / count << "/request";
        }
        std::cout << "\n";
    }
    if (!counting) std::cout << "  (perf stat cannot count here: no switch or system-call counts)\n";
    const Timed& ours = medians[0];
    const Timed& libcurl = medians[2];
    // How far one round's runs move the figure: the ratio of ours to libcurl's in each round.
    std::vector<double> roundRatios;
    for (size_t round = 0; round < runs[0].size(); ++round) {
        roundRatios.push_back(runs[0][round].seconds / runs[2][round].seconds);
    }
    std::sort(roundRatios.begin(), roundRatios.end());
    const size_t quarter = roundRatios.size() / 4;
    std::cout << "  ours/libcurl time in one round: " << std::setprecision(2) << roundRatios.front() << " to "
              << roundRatios.back() << ", the middle half " << roundRatios[quarter] << " to "
              << roundRatios[roundRatios.size() - 1 - quarter] << "\n";
    bench_support::printRatioGoal("ours/libcurl time:", ours.seconds / libcurl.seconds, timeGoal, true, at);
    bench_support::printRatioGoal("ours/libcurl cpu: ", ours.cpuSeconds / libcurl.cpuSeconds, cpuGoal, true, at);
    // Not a ratio: the threads one request wakes, whatever libcurl's figure.
    bench_support::printRatioGoal("ours wake-ups a request:", ours.switches / count, wakeUpGoal, true, at);
    const Timed& stock = medians[3];
    std::cout << "  stock client: its " << count + 1 << " requests went over " << std::setprecision(0)
              << stock.connections << " connections (median), opened as it chose\n";
    std::cout << "  stock client/libcurl time: " << std::setprecision(2) << stock.seconds / libcurl.seconds
              << " (a comparison, no goal)\n"
              << "  stock client/libcurl cpu:  " << stock.cpuSeconds / libcurl.cpuSeconds
              << " (a comparison, no goal)\n";
    bench_support::printRatioGoal("ours/stock client time:", ours.seconds / stock.seconds, 1.0, true, at);
    bench_support::printRatioGoal("ours/stock client cpu: ", ours.cpuSeconds / stock.cpuSeconds, 1.0, true, at);
}

// A 256 MiB download by either side into `target`, checked after every run.
void downloadRow(const std::string& what, const std::string& url, const std::string& proxy, const std::string& target,
                 const bench_support::FileFacts& expected) {
    std::vector<std::string> ours = {CORLITH_BENCH_CLIENT, "transport-download", url, target};
    std::vector<std::string> curl = bench_support::curlOptions(testsupport::testRootFile());
    if (!proxy.empty()) {
        ours.push_back(proxy);
        curl.insert(curl.end(), {"--proxy", proxy});
    }
    curl.insert(curl.end(), {"--output", target, url});
    auto once = [&](const std::vector<std::string>& command, const std::string& who) {
        return bench_support::measureDownload(command, who, target, expected);
    };
    once(ours, "the transport");  // the served file into the page cache
    const bench_support::RowLoad at;
    const bench_support::PairedMedians paired = bench_support::medianOfPairs(
        kDownloadPairs, kMostDownloadPairs, [&] { return once(ours, "the transport"); },
        [&] { return once(curl, "curl"); });
    const bench_support::Measure& mine = paired.ours;
    const bench_support::Measure& theirs = paired.theirs;
    bench_support::printTransferRow(
        what + " to a file (" + bench_support::machineNote(false, at) + ", " + paired.note() + ")", kDownloadBytes,
        "transport", mine, "curl", theirs);
    bench_support::printRatioGoal("ours/curl throughput:", theirs.seconds / mine.seconds, 0.95, false, at);
}

// The first request to a name whose IPv6 address never answers: both sides race the two
// addresses 300 ms apart. After it, ours goes to the remembered winner while curl races again
// on every new connection; that is a behaviour, so no speed goal is judged here.
void raceBesideCurl(const std::string& scratch) {
    if (!testsupport::ipv6LoopbackUsable()) {
        std::cout << "\nThe IPv4 fallback race is left out: [::1] cannot be bound here.\n";
        return;
    }
    testsupport::RequestManagerTestBed bed(true, false);
    testsupport::NginxServer::Options options;
    options.serverDirectives.push_back("keepalive_timeout 0;");
    options.add(testsupport::answerRoute("= /small", 200, "application/json", kSmallBody));
    testsupport::NginxServer server(options);
    const uint16_t port = server.port();
    const testsupport::HangingPeer silent("::1", port);
    const std::string name = "dual-stack.test";
    testsupport::ScriptedResolution resolution;
    resolution.answer(name, {silent.endpoint(), {boost::asio::ip::make_address("127.0.0.1"), port}});
    const std::string origin = "http://" + name + ":" + std::to_string(port);

    const network::RestRequest request(network::HttpMethod::Get, origin, "/small", web::json::value(), {}, {});
    const auto start = std::chrono::steady_clock::now();
    const network::RestResponse first = bed.send(request);
    const double oursMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (first.errorHappened()) throw std::runtime_error("request failed: " + first.errorText());
    const auto later = std::chrono::steady_clock::now();
    const network::RestResponse second = bed.send(request);
    const double oursLaterMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - later).count();
    if (second.errorHappened()) throw std::runtime_error("request failed: " + second.errorText());

    // curl's own time for the request, from its start of name resolution to the end.
    const std::string output = scratch + "/race";
    std::vector<std::string> curl = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail",
                                     "--happy-eyeballs-timeout-ms",
                                     "300",
                                     "--resolve",
                                     name + ":" + std::to_string(port) + ":[::1],127.0.0.1",
                                     "--output",
                                     "/dev/null",
                                     "--write-out",
                                     "%{time_total}",
                                     origin + "/small"};
    bench_support::measureProcess(curl, output);
    const double curlMs = std::stod(readFile(output)) * 1000;
    std::cout << "\nFirst HTTP GET to a name resolving to [::1]:" << port << " (never answers) and 127.0.0.1:" << port
              << " (nginx), the request alone on both sides (" << bench_support::machineNote(false) << ")\n"
              << std::fixed << std::setprecision(1) << "  request manager " << oursMs << " ms, curl " << curlMs
              << " ms (both wait out the 300 ms delay before trying IPv4)\n"
              << "  a second request on a new connection: request manager " << oursLaterMs
              << " ms (it goes to the address that won); curl races again on every new connection\n"
              << "  a behaviour, not a speed figure: no goal is judged on it\n";
}

}  // namespace

// `--small-gets` prints only the rows of small GETs (for profiling them); `--serve` only starts
// the kept-alive server, prints the small body's URL (beside it, /big.bin holds 64 MiB) and
// keeps it up until standard input ends (for counting one side's instructions, system calls and
// switches with callgrind, perf or strace: scripts/count-instructions.sh).
int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {"--small-gets", "--serve"},
                                                           "bench-http [--small-gets | --serve]"))
        return *status;
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool smallGetsOnly = mode == "--small-gets";
    try {
        bench_support::TemporaryFolder scratch("corlith-bench-http-");
        const std::string scratchPath = scratch.path().string();
        testsupport::NginxServer::Options keptOptions;
        keptOptions.tls = testsupport::loopbackServerTls();
        keptOptions.serverDirectives = bench_support::sameCipherServerDirectives();
        keptOptions.add(testsupport::answerRoute("= /small", 200, "application/json", kSmallBody));
        testsupport::NginxServer kept(keptOptions);
        if (mode == "--serve") {
            // A large body too, for counting a raw GET's instructions beside curl's.
            bench_support::writeNoiseFile(kept.folder() + "/root/big.bin", kServedBigBytes);
            std::cout << kept.origin() << "/small" << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        testsupport::NginxServer::Options closingOptions = keptOptions;
        closingOptions.serverDirectives.push_back("keepalive_timeout 0;");
        testsupport::NginxServer closing(closingOptions);
        testsupport::NginxServer plain(testsupport::NginxServer::Options{});

        std::cout << "HTTPS GETs of a small JSON body from nginx on 127.0.0.1 (cipher: TLS 1.3 "
                  << bench_support::kTls13Cipher << ", or TLS 1.2 " << bench_support::kTls12Cipher << ")\n";
        bench_support::printNegotiatedTls(kept, kept.origin() + "/small", testsupport::testRootFile());
        keptAliveRow(kept, kKeptAliveRequests, 1.5, 2.0, 2.0, scratchPath);
        requestRow(std::to_string(kNewConnections) + " GETs, each on a new connection", closing.origin() + "/small",
                   kNewConnections, 1.5, 1.5, scratchPath);
        if (smallGetsOnly) {
            bench_support::checkDevNull();
            return 0;
        }

        // The same file behind both servers.
        const std::string big = "big.bin";
        const std::string served = kept.folder() + "/root/" + big;
        bench_support::writeNoiseFile(served, kDownloadBytes);
        std::filesystem::create_directories(plain.folder() + "/root");
        std::filesystem::create_hard_link(served, plain.folder() + "/root/" + big);
        const bench_support::FileFacts facts = bench_support::factsOf(served);
        const std::string target = scratchPath + "/download";

        std::cout << "\n";
        downloadRow("256 MiB over HTTPS", kept.origin() + "/" + big, "", target, facts);
        downloadRow("256 MiB over HTTP", plain.origin() + "/" + big, "", target, facts);
        testsupport::SquidProxy squid{testsupport::SquidProxy::Options{}};
        downloadRow("256 MiB over HTTPS through squid's CONNECT tunnel (a new tunnel each run)",
                    kept.origin() + "/" + big, squid.address(), target, facts);

        raceBesideCurl(scratchPath);
        bench_support::checkDevNull();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-http: " << e.what() << "\n";
        return 1;
    }
}
