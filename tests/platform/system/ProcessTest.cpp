#include "platform/system/Process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/platform/system/support/ExchangeRacer.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/SignalStartProbe.h"

using platform::Process;
using platform::ProcessExit;
using platform::ProcessOptions;
using platform::ProcessRun;
using platform::StreamTarget;
using testing_support::TestFolder;
using namespace std::chrono_literals;

namespace {

ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.arguments = {"sh", "-c", script, "sh"};
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    return options;
}

ProcessRun runOrFail(const ProcessOptions& options) {
    ProcessRun run;
    const std::error_code error = Process::run(options, run, 20s);
    EXPECT_FALSE(error) << error.message();
    return run;
}

// Whether the process still exists as anything but a zombie.
bool alive(int processId) {
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// This binary run again by the test of endsWithCaller, as the caller: starts a child that is
// to end with it, prints the child's id and waits to be ended, before any test runs.
[[maybe_unused]] const bool kRunsAsCaller = [] {
    if (!std::getenv("CORLITH_PROCESS_TEST_CALLER")) return false;
    ProcessOptions options;
    options.arguments = {"sleep", "600"};
    options.endsWithCaller = true;
    std::unique_ptr<Process> child;
    if (Process::start(options, child)) _exit(1);
    std::cout << "child " << child->id() << std::endl;
    std::this_thread::sleep_for(600s);
    _exit(1);
}();

bool waitUntilGone(int processId) {
    for (int i = 0; i < 1000 && alive(processId); ++i) std::this_thread::sleep_for(10ms);
    return !alive(processId);
}

TEST(ProcessTest, ArgumentsReachTheProgramWholeAndStreamsGoWhereTheyAreSent) {
    TestFolder folder;
    ProcessOptions options;
    options.arguments = {"printf", "%s|", "a b", "$(touch pwned)", "'q'; x", ""};
    options.output = StreamTarget::pipe();
    options.workingFolder = folder.path();
    ProcessRun run = runOrFail(options);
    EXPECT_EQ(run.output, "a b|$(touch pwned)|'q'; x||");
    EXPECT_TRUE(run.exit.succeeded());
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));

    // Input from a file, output to a file (emptied, then appended to), errors apart.
    const std::string input = folder.write("in.txt", "line\n");
    const std::string log = folder.write("out.txt", "an older, longer content\n");
    options = shell("cat; pwd; echo oops >&2");
    options.input = StreamTarget::file(input);
    options.output = StreamTarget::file(log);
    options.workingFolder = folder.path();
    run = runOrFail(options);
    options.output = StreamTarget::file(log, true);
    runOrFail(options);
    const std::string place = std::filesystem::canonical(folder.path()).string();
    EXPECT_EQ(testing_support::fileContent(log), "line\n" + place + "\nline\n" + place + "\n");
    EXPECT_EQ(run.errorOutput, "oops\n");
    EXPECT_EQ(run.output, "");

    // Nothing redirected reads and writes nothing: the streams are on /dev/null.
    options = shell("cat; echo gone");
    options.output = StreamTarget::null();
    run = runOrFail(options);
    EXPECT_TRUE(run.exit.succeeded());
    EXPECT_EQ(run.output, "");
}

TEST(ProcessTest, ReportsHowTheChildEndedAndWhyItCouldNotStart) {
    TestFolder folder;
    ProcessRun run = runOrFail(shell("exit 3"));
    EXPECT_EQ(run.exit.kind, ProcessExit::Kind::Exited);
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_FALSE(run.exit.succeeded());

    run = runOrFail(shell("kill -9 $$"));
    EXPECT_EQ(run.exit.kind, ProcessExit::Kind::Signaled);
    EXPECT_EQ(run.exit.status, SIGKILL);

    run = runOrFail(shell("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done"));
    EXPECT_GT(run.exit.peakResidentBytes, 0);
    EXPECT_GT(run.exit.userTime.count() + run.exit.systemTime.count(), 0);
    EXPECT_GE(run.exit.wallTime, run.exit.userTime);

    const std::string notExecutable = folder.write("plain", "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* name;
        ProcessOptions options;
        std::errc error;
    };
    ProcessOptions empty;
    ProcessOptions missing;
    missing.arguments = {"corlith-no-such-program"};
    ProcessOptions missingPath;
    missingPath.arguments = {folder / "missing"};
    ProcessOptions plain;
    plain.arguments = {notExecutable};
    ProcessOptions nowhere = shell("true");
    nowhere.workingFolder = folder / "missing";
    ProcessOptions badDescriptor = shell("true");
    badDescriptor.descriptors = {{0, 2}};
    ProcessOptions unwritable = shell("true");
    unwritable.output = StreamTarget::file(folder / "missing/out.txt");
    ProcessOptions zeroByte = shell("true");
    zeroByte.arguments.push_back(std::string("cut\0short", 9));
    ProcessOptions badVariable = shell("true");
    badVariable.environment = {{"A=B", "x"}};
    const Case cases[] = {
        {"no arguments", empty, std::errc::invalid_argument},
        {"not in PATH", missing, std::errc::no_such_file_or_directory},
        {"no such file", missingPath, std::errc::no_such_file_or_directory},
        {"not executable", plain, std::errc::permission_denied},
        {"no working folder", nowhere, std::errc::no_such_file_or_directory},
        {"a descriptor over a standard stream", badDescriptor, std::errc::invalid_argument},
        {"an output file that cannot be made", unwritable, std::errc::no_such_file_or_directory},
        {"an argument with a zero byte", zeroByte, std::errc::invalid_argument},
        {"a variable name with \"=\"", badVariable, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Process> process;
        EXPECT_EQ(Process::start(c.options, process), c.error) << c.name;
        EXPECT_FALSE(process) << c.name;
    }
}

TEST(ProcessTest, LongOutputOnBothStreamsDoesNotStallTheChild) {
    // Far more than a pipe holds before its reader must drain it, on both streams at once.
    const ProcessRun run = runOrFail(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end >&2"));
    EXPECT_TRUE(run.exit.succeeded());
    EXPECT_EQ(run.output.size(), 3000000u);
    EXPECT_EQ(run.errorOutput.size(), 2000004u);
}

TEST(ProcessTest, TheChildGetsACleanStart) {
    // A leaked descriptor of ours and one handed over. (Its signals are read by the program
    // itself, below: the shell here clears its own mask as it starts.)
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The leaked end is looked for by its number in the child, so it must not be the number the
    // other end is handed at (7), as it is where the test starts with six descriptors open.
    const int leaked = fcntl(ends[1], F_DUPFD, 100);
    ASSERT_GE(leaked, 100);
    close(ends[1]);
    ends[1] = leaked;

    ProcessOptions options;
    options.arguments = {"sh", "-c",
                         "test -e /proc/self/fd/$1 && echo leaked; test -e /proc/self/fd/7 && echo handed;"
                         " echo \"$CORLITH_SET-${HOME-unset}\";"
                         " read a b c d e session rest < /proc/self/stat; echo \"$session $$\"",
                         "sh", std::to_string(ends[1])};
    options.output = StreamTarget::pipe();
    options.descriptors = {{ends[0], 7}};
    options.environment = {{"CORLITH_SET", "set"}, {"HOME", std::nullopt}};
    options.newSession = true;
    std::unique_ptr<Process> process;
    const std::error_code error = Process::start(options, process);

    close(ends[0]);
    close(ends[1]);
    ASSERT_FALSE(error) << error.message();

    std::string output;
    std::string errors;
    ASSERT_FALSE(process->collectOutput(output, errors));
    ProcessExit exit;
    ASSERT_FALSE(process->wait(20000ms, exit));
    const std::string id = std::to_string(process->id());
    EXPECT_EQ(output, "handed\nset-unset\n" + id + " " + id + "\n");
}

// With the termination signals held blocked (as the installer holds them in every thread) and
// signals ignored, a program started by any way that forks gets none of it: this class, GLib's
// own spawn (as the session bus's start and the desktop's launch use it) and a bare fork and
// exec (as any other library's). Read by the program itself. The first row is a bare fork and
// exec in a process of its own, made by starting this binary afresh, where nothing of ours has
// started a program yet: what holds there was arranged as the library loaded.
TEST(ProcessTest, EveryWayOfStartingAProgramGivesItTheDefaultSignals) {
    const std::string reporter = testsupport::signalStartReporter();
    const auto forkAndExec = [&](const std::string& report) {
        char* argv[] = {const_cast<char*>(reporter.c_str()), const_cast<char*>(report.c_str()), nullptr};
        const pid_t child = fork();
        if (child == 0) {
            execv(argv[0], argv);
            _exit(127);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestFolder first;
            const std::string report = first / "report-first-fork";
            bool started = false;
            {
                testsupport::HeldSignals held;
                started = forkAndExec(report);
            }
            const std::string read = started ? testsupport::waitForSignalStartReport(report) : "";
            std::cerr << (started ? read : "not started") << std::endl;
            std::_Exit(read == testsupport::kDefaultSignalStart ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "the first program a fresh process forks";

    TestFolder folder;
    struct Case {
        const char* name;
        std::function<bool(const std::string& report)> start;
    };
    const std::vector<Case> cases = {
        {"Process",
         [&](const std::string& report) {
             ProcessRun run;
             ProcessOptions options;
             options.arguments = {reporter, report};
             return !Process::run(options, run, 60s) && run.exit.succeeded();
         }},
        {"GLib's spawn",
         [&](const std::string& report) {
             gchar* argv[] = {const_cast<gchar*>(reporter.c_str()), const_cast<gchar*>(report.c_str()), nullptr};
             gint status = 0;
             GError* error = nullptr;
             const bool ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                                           &status, &error);
             if (error) g_error_free(error);
             return ran && status == 0;
         }},
        {"fork and exec", forkAndExec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = folder / (std::string("report-") + std::to_string(&c - cases.data()));
        bool started = false;
        {
            testsupport::HeldSignals held;
            started = c.start(report);
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(testsupport::waitForSignalStartReport(report), testsupport::kDefaultSignalStart);
    }
}

// A program a library starts by name (GLib's own spawn, as its start of the session bus does)
// is looked up on this process's own PATH: once the installer's start-up step has run, a folder
// its caller put first there holds no program it finds.
TEST(ProcessTest, AProgramALibraryStartsIsNotFoundOnTheCallersPath) {
    TestFolder folder;
    const std::string marker = folder / "started";
    const std::string fake = folder.write("bin/corlith-path-probe", "#!/bin/sh\ntouch '" + marker + "'\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    const char* before = getenv("PATH");
    const std::string saved = before ? before : "";
    const std::string callers = folder / "bin";
    ASSERT_EQ(setenv("PATH", (callers + ":" + saved).c_str(), 1), 0);

    auto spawnProbe = [] {
        gchar* argv[] = {const_cast<gchar*>("corlith-path-probe"), nullptr};
        GError* error = nullptr;
        const gboolean started = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, &error);
        if (error) g_error_free(error);
        return started != FALSE;
    };
    // The fake is there to be found before the step.
    ASSERT_TRUE(spawnProbe());
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);

    const bool confined = platform::searchProgramsOnlyInStartedProgramPath();
    const std::string after = getenv("PATH") ? getenv("PATH") : "";
    const bool started = spawnProbe();
    setenv("PATH", saved.c_str(), 1);

    ASSERT_TRUE(confined);
    EXPECT_EQ(after, platform::startedProgramSearchPath());
    EXPECT_EQ(after.find(callers), std::string::npos) << after;
    EXPECT_FALSE(started);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, WaitsWithATimeLimitAndStopsPolitelyThenFirmly) {
    std::unique_ptr<Process> process;
    ASSERT_FALSE(Process::start(shell("echo ready; exec sleep 30"), process));
    ProcessExit exit;
    EXPECT_EQ(process->wait(50ms, exit), std::errc::timed_out);
    EXPECT_EQ(process->wait(-5ms, exit), std::errc::timed_out) << "a time-out already over";
    ASSERT_FALSE(process->stop(5s, exit));
    EXPECT_EQ(exit.kind, ProcessExit::Kind::Signaled);
    EXPECT_EQ(exit.status, SIGTERM);
    EXPECT_EQ(process->wait(0ms, exit), std::errc::no_child_process) << "collected once only";
    EXPECT_EQ(process->signal(SIGTERM), std::errc::no_such_process);

    // A child that ignores the request is killed once the grace time is over.
    ASSERT_FALSE(Process::start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"), process));
    std::string output;
    std::string errors;
    process->collectOutput(output, errors, std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(process->stop(200ms, exit));
    EXPECT_EQ(exit.kind, ProcessExit::Kind::Signaled);
    EXPECT_EQ(exit.status, SIGKILL);

    // An end collected by something else (the system, with SIGCHLD ignored) is no clean exit.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    ASSERT_FALSE(Process::start(shell("echo ready; exec sleep 30"), process));
    process->collectOutput(output, errors, std::chrono::steady_clock::now() + 300ms);
    exit = ProcessExit{};
    const std::error_code uncollected = process->stop(5s, exit);
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(uncollected, std::errc::no_child_process);

    ProcessRun run;
    // A huge time limit is no limit, not an overflow.
    ASSERT_FALSE(Process::run(shell("exit 4"), run, std::chrono::milliseconds::max()));
    EXPECT_EQ(run.exit.status, 4);

    // A run past its time limit is killed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Process::run(shell("exec sleep 30"), run, 100ms), std::errc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessTest, NoChildOutlivesItsOwnerUnlessDetachedAndNoneStaysAZombie) {
    int dropped = 0;
    {
        std::unique_ptr<Process> process;
        ASSERT_FALSE(Process::start(shell("exec sleep 30"), process));
        dropped = process->id();
    }
    EXPECT_FALSE(alive(dropped));
    EXPECT_NE(access(("/proc/" + std::to_string(dropped)).c_str(), F_OK), 0) << "collected, not left a zombie";

    int detached = 0;
    {
        std::unique_ptr<Process> process;
        // Long enough that only its owner's drop could have ended it by the check below, on
        // however loaded a machine; ended here once it has outlived its owner.
        ASSERT_FALSE(Process::start(shell("exec sleep 30"), process));
        detached = process->id();
        process->detach();
    }
    EXPECT_TRUE(alive(detached));
    ASSERT_EQ(kill(detached, SIGTERM), 0);
    ASSERT_TRUE(waitUntilGone(detached));
    for (int i = 0; i < 500 && access(("/proc/" + std::to_string(detached)).c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(access(("/proc/" + std::to_string(detached)).c_str(), F_OK), 0) << "its end was collected";
}

// A server started to end with its caller: the caller ended by SIGTERM (no handler runs, no
// destructor stops the child) or by SIGKILL, and the child ends too.
TEST(ProcessTest, AChildStartedToEndWithItsCallerEndsHoweverTheCallerEnds) {
    TestFolder folder;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string printed = folder.path() + "/caller-" + std::to_string(signal) + ".out";
        ProcessOptions options;
        options.arguments = {std::filesystem::read_symlink("/proc/self/exe").string()};
        options.environment["CORLITH_PROCESS_TEST_CALLER"] = "1";
        options.output = StreamTarget::file(printed);
        std::unique_ptr<Process> caller;
        ASSERT_FALSE(Process::start(options, caller));
        int child = 0;
        for (int i = 0; i < 6000 && child == 0; ++i) {
            std::ifstream in(printed);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("child ", 0) == 0) child = std::stoi(line.substr(6));
            }
            if (child == 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(child, 0) << "the caller printed no child";
        ASSERT_TRUE(alive(child));
        ASSERT_FALSE(caller->signal(signal));
        ProcessExit ended;
        ASSERT_FALSE(caller->wait(30s, ended));
        EXPECT_EQ(ended.kind, ProcessExit::Kind::Signaled);
        EXPECT_TRUE(waitUntilGone(child)) << "the child outlived its caller";
        if (alive(child)) kill(child, SIGKILL);
    }
}

TEST(ProcessTest, StopsAProcessByItsIdWhoeverStartedIt) {
    // Grandchildren: not ours to collect, found by the number they print.
    const ProcessRun polite = runOrFail(shell("sleep 30 >/dev/null 2>&1 & echo $!"));
    const ProcessRun stubborn =
        runOrFail(shell("(trap '' TERM; while :; do sleep 0.05; done) >/dev/null 2>&1 & echo $!"));
    const int politeId = std::stoi(polite.output);
    const int stubbornId = std::stoi(stubborn.output);
    ASSERT_TRUE(alive(politeId));
    ASSERT_TRUE(alive(stubbornId));

    EXPECT_FALSE(platform::stopProcess(politeId, 5s));
    EXPECT_FALSE(alive(politeId));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::stopProcess(stubbornId, 200ms));
    EXPECT_FALSE(alive(stubbornId));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    EXPECT_FALSE(platform::stopProcess(politeId, 1s)) << "one that is gone already";
    EXPECT_EQ(platform::stopProcess(getpid(), 1s), std::errc::invalid_argument);
    EXPECT_EQ(platform::stopProcess(0, 1s), std::errc::invalid_argument);
}

// The program run is the file the descriptor was opened on: another user exchanging its name
// with a program of their own between the open and the start never gets theirs run.
TEST(ProcessTest, ADescriptorStartsTheFileItWasOpenedOnWhateverItsNameLeadsToNow) {
    TestFolder folder;
    const std::string judged = folder / "judged";
    const std::string planted = folder / "planted";
    std::filesystem::copy_file("/bin/true", judged);
    std::filesystem::copy_file("/bin/false", planted);
    testing_support::openToEveryone(folder.path());
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);

    const int program = open(judged.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(program, 0);
    ProcessOptions options;
    options.arguments = {judged};
    options.programDescriptor = program;
    testing_support::ExchangeRacer racer(judged, planted);
    int planteds = 0;
    for (int round = 0; round < 1000; ++round) {
        ProcessRun run;
        ASSERT_FALSE(Process::run(options, run, 20s));
        planteds += run.exit.succeeded() ? 0 : 1;
    }
    racer.stop();
    EXPECT_GT(racer.exchanges(), 0) << "the names were never exchanged: the race was not run";
    EXPECT_EQ(planteds, 0) << "the program at the name was run, not the one opened";
    close(program);

    // A descriptor that is not open is refused before anything starts.
    options.programDescriptor = 987654;
    ProcessRun run;
    EXPECT_EQ(Process::run(options, run), std::errc::bad_file_descriptor);
}

// A started program gets a PATH made for it: the system's folders, or the caller's choice
// kept to the folders nobody but this user or root could fill, never the caller's own PATH.
// Another user's folder first on the caller's PATH, holding programs of the names the child
// and its script ask for, never has one of them run.
TEST(ProcessTest, AStartedProgramFindsProgramsOnlyInFoldersNobodyElseCouldFill) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root (the CI runs as root)";
    using testing_support::ExchangeRacer;
    TestFolder folder;
    const std::string theirs = folder.makeFolder("theirs");
    const std::string theirsRan = folder / "theirs-ran";
    for (const std::string name : {"sh", "mark-program"}) {
        const std::string program = folder.write("theirs/" + name, "#!/bin/sh\n: > '" + theirsRan + "'\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(lchown(program.c_str(), ExchangeRacer::kUser, ExchangeRacer::kGroup), 0);
    }
    ASSERT_EQ(lchown(theirs.c_str(), ExchangeRacer::kUser, ExchangeRacer::kGroup), 0);
    const std::string ours = folder.makeFolder("ours");
    const std::string ourProgram = folder.write("ours/mark-program", "#!/bin/sh\nprintf ours\n");
    ASSERT_EQ(chmod(ourProgram.c_str(), 0755), 0);
    const std::string sticky = folder.makeFolder("sticky");
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);

    testing_support::ScopedEnvironment environment;
    const char* callers = std::getenv("PATH");
    environment.set("PATH", theirs + ":" + (callers ? callers : "/usr/bin:/bin"));
    std::string found;
    ASSERT_FALSE(platform::findProgram("sh", found));
    EXPECT_NE(found, theirs + "/sh");

    const std::string standard = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    struct Case {
        const char* name;
        std::optional<std::optional<std::string>> path;  // nothing: not chosen; an empty choice: removed
        std::string output;
    };
    const std::vector<Case> cases = {
        {"the caller's own PATH is never handed on", std::nullopt, standard + "|"},
        {"a chosen PATH keeps the folders that pass",
         std::optional<std::string>(theirs + ":" + ours + "::relative:" + sticky + ":/usr/bin"),
         ours + ":/usr/bin|ours"},
        {"a chosen PATH of which no folder passes", std::optional<std::string>(theirs), "/dev/null|"},
        {"a PATH removed", std::optional<std::optional<std::string>>(std::optional<std::string>()), "/dev/null|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options = shell("printf '%s|' \"$PATH\"; mark-program 2>/dev/null; true");
        options.arguments[0] = "/bin/sh";
        if (c.path) options.environment["PATH"] = *c.path;
        const ProcessRun run = runOrFail(options);
        EXPECT_EQ(run.output, c.output);
    }
    // The program itself, named without a folder, is found the same way.
    ProcessOptions byName = shell("printf '%s' \"$0\"");
    EXPECT_TRUE(runOrFail(byName).exit.succeeded());
    EXPECT_FALSE(std::filesystem::exists(theirsRan)) << "a program of the other user's ran";
}

}  // namespace
