/*
 * Exercises the asynchronous logger from the logging call to the sink: records go through a queue,
 * are filtered and masked, and reach capturing sinks or real files whose contents the tests
 * compare. Because registration, masking and writing happen as queued work, a test calls flush
 * before it reads a sink; where the queue is held up on purpose or may lag, a gate or a polling
 * wait takes over. The fixture gives a test its own logger and queue, while the wrapper tests at
 * the end share the process-wide logger and so pick out their own lines by text.
 */
#include "Core/RootLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/AsyncQueue.h"
#include "Core/ExternalInputHint.h"
#include "Core/LogMacros.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/ThreadUtilities.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"
#include "tests/support/WaitUntil.h"

using corlith::LogComponents;
using corlith::RootLogger;
using corlith::RootLoggerLevel;
using corlith::RootLoggerWrapper;
using corlith::testing::CapturingSink;
using corlith::testing::Gate;

namespace {

// A logger of its own, with its own queue and a registered sink, so tests do not see
// each other's lines.
class RootLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { makeLogger(std::chrono::seconds(RootLogger::kFlushTimeoutSeconds)); }
    void makeLogger(std::chrono::milliseconds flushTimeout) {
        // When a test calls this a second time, the old logger is destroyed here, while the
        // fixture still holds its queue and sink.
        mLogger.reset();
        mQueue = std::make_shared<AsyncQueue>("TestLogger", false);
        mLogger = std::make_unique<RootLogger>(mQueue, flushTimeout);
        mSink = std::make_shared<CapturingSink>();
        mLogger->registerLogger(mSink);
        // Waits until the registration has run, since records logged before the first registration
        // are dropped.
        mLogger->flush();
    }
    // Destroys the logger while mSink is still held. Left to the members' own destruction, which
    // runs in reverse order, the fixture would give up its sink first.
    void TearDown() override { mLogger.reset(); }

    void log(RootLoggerLevel::Level level, const std::string& message, const std::string& file = "t.cc") {
        mLogger->logMessage(message, level, 7, file, "fn", "");
    }
    // Returns the texts that mSink has received, in arrival order. The logger's own lines are
    // among them, so tests that provoke such lines search the list instead of comparing it as a
    // whole.
    std::vector<std::string> messages() {
        // Twice: queued work may itself log (block-list additions do), behind the first.
        mLogger->flush();
        mLogger->flush();
        std::vector<std::string> result;
        for (const auto& record : mSink->records()) result.push_back(record.message);
        return result;
    }

    std::shared_ptr<AsyncQueue> mQueue;
    std::unique_ptr<RootLogger> mLogger;
    std::shared_ptr<CapturingSink> mSink;
};

// Blocks a logger's queue until released, so that work piles up behind it. The gates belong
// to the blocking task too: it may still be waking up on them when the blocker is gone.
struct QueueBlocker {
    struct Gates {
        Gate entered, release;
    };
    QueueBlocker(IAsyncQueue& queue) : gates(std::make_shared<Gates>()) {
        queue.create_task(
            "block",
            [gates = gates] {
                gates->entered.open();
                gates->release.wait();
            },
            NORMAL, DEFAULT_TASK_TYPE);
        // Returns only once the worker is inside the task. Without this wait, work queued next
        // could still run ahead of the block, and the test would not see a held-up queue.
        gates->entered.wait();
    }
    // Lets the worker go on. Tests put the blocker in an inner scope, so the closing brace decides
    // when the piled-up work may run.
    ~QueueBlocker() { gates->release.open(); }
    std::shared_ptr<Gates> gates;
};

// Both lines are logged on a second thread, so the id in the text can be told apart from that of
// the thread running the test.
TEST_F(RootLoggerTest, FormatsTheLineFromTheCallersThread) {
    std::string callerId;
    std::thread caller([&] {
        callerId = ThreadUtilities::getThreadIdHexString();
        mLogger->logMessage("Booting", RootLoggerLevel::Info, 120, "/src/app\\Installer.cpp", "start", "");
        // Set after the first line, so "Booting" shows an empty second bracket and "Joined" shows
        // [004711].
        corlith::external_input::scoped_hint hint("004711", "join");
        mLogger->logMessage("Joined", RootLoggerLevel::Warn, 9, "Join.cpp", "join", "ctx");
    });
    caller.join();
    mLogger->flush();
    const auto lines = mSink->lines();
    ASSERT_EQ(lines.size(), 2u);
    // The path "/src/app\Installer.cpp" is cut to "Installer.cpp", so both kinds of slash end a
    // directory. With no context, the two colons after "start" stand directly side by side.
    const std::regex utc(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z <Info> \[(0x[0-9a-f]+)\]\[\]Installer\.cpp:120 start::Booting$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, utc)) << lines[0];
    // The id matches what the caller read for itself, so it has to be taken during logMessage and
    // not when the queue's worker writes the line.
    EXPECT_EQ(match[1].str(), callerId);
    EXPECT_NE(callerId, ThreadUtilities::getThreadIdHexString());
    // Here the context "ctx" fills the place between the two colons: "join:ctx:Joined".
    EXPECT_NE(lines[1].find(" <Warn> [" + callerId + "][004711]Join.cpp:9 join:ctx:Joined"), std::string::npos)
        << lines[1];
    const auto records = mSink->records();
    EXPECT_EQ(records[0].file, "Installer.cpp");
    EXPECT_EQ(records[0].line, 120);
    EXPECT_EQ(records[1].externalInputHintId, "004711");

    // Local time ends in a numeric offset such as +0200 where UTC has Z. The switch is set before
    // the next record is logged, and the two earlier lines stay as they were.
    mLogger->setLogLocalTime(true);
    log(RootLoggerLevel::Info, "local");
    mLogger->flush();
    const std::regex local(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} <Info> .*:local$)");
    EXPECT_TRUE(std::regex_match(mSink->lines().back(), local)) << mSink->lines().back();
}

// Three rules meet here. The level is a lower bound, so Error (5) hides Info (3); the trace switch
// overrides that bound and is also the only way to get Trace written; Private depends on the pii
// switch alone. For example, level 5 with trace on writes Info and Trace but still not Private,
// while Test is written even at level 7.
TEST_F(RootLoggerTest, FiltersByLevelTraceSwitchAndPrivateSwitch) {
    struct Case {
        const char* name;
        // Compared by number, from Trace as 1 to Test as 7. A 0 in this table means that
        // setLogLevel is not called and the default stays.
        int logLevel;
        bool trace;
        bool pii;
        RootLoggerLevel::Level level;
        bool written;
    } cases[] = {
        {"default debug", 0, false, false, RootLoggerLevel::Debug, true},
        {"default trace", 0, false, false, RootLoggerLevel::Trace, false},
        {"default private", 0, false, false, RootLoggerLevel::Private, false},
        {"default test", 0, false, false, RootLoggerLevel::Test, true},
        {"error level hides info", 5, false, false, RootLoggerLevel::Info, false},
        {"error level keeps error", 5, false, false, RootLoggerLevel::Error, true},
        {"trace switch lets info through", 5, true, false, RootLoggerLevel::Info, true},
        {"trace switch writes trace", 5, true, false, RootLoggerLevel::Trace, true},
        {"trace switch keeps private out", 5, true, false, RootLoggerLevel::Private, false},
        {"pii writes private", 0, false, true, RootLoggerLevel::Private, true},
        {"test passes the highest level", 7, false, false, RootLoggerLevel::Test, true},
        {"highest level hides error", 7, false, false, RootLoggerLevel::Error, false},
    };
    for (const auto& c : cases) {
        // A new logger for each row keeps the switches of one case from leaking into the next.
        RootLogger logger(std::make_shared<AsyncQueue>("Levels", false));
        auto sink = std::make_shared<CapturingSink>();
        logger.registerLogger(sink);
        logger.flush();
        if (c.logLevel != 0) logger.setLogLevel(static_cast<RootLoggerLevel::Level>(c.logLevel));
        logger.setTraceLevel(c.trace);
        logger.setCanLogPii(c.pii);
        // shouldLog and logMessage are checked against the same expectation, because call sites
        // rely on the first to predict what the second will do.
        EXPECT_EQ(logger.shouldLog(c.level), c.written) << c.name;
        logger.logMessage("probe", c.level, 1, "f.cc", "", "");
        logger.flush();
        EXPECT_EQ(sink->records().size(), c.written ? 1u : 0u) << c.name;
    }
    // Level 0 is ignored.
    mLogger->setLogLevel(static_cast<RootLoggerLevel::Level>(0));
    // The default bound is already Trace, the lowest level. That Trace records are not written by
    // default comes from the trace switch, not from this value.
    EXPECT_EQ(mLogger->getLogLevel(), RootLoggerLevel::Trace);
}

TEST_F(RootLoggerTest, RecordsBeforeTheFirstRegistrationAreDropped) {
    RootLogger logger(std::make_shared<AsyncQueue>("Early", false));
    auto sink = std::make_shared<CapturingSink>();
    // Call sites ask first, so a record that would be dropped is not even composed.
    EXPECT_FALSE(logger.shouldLog(RootLoggerLevel::Error));
    // Calls logMessage without heeding shouldLog: the record is dropped for good, not kept for the
    // sink that is registered next.
    logger.logMessage("too early", RootLoggerLevel::Error, 1, "f.cc", "", "");
    logger.registerLogger(sink);
    logger.registerLogger(sink);  // the same sink twice still gets each line once
    logger.flush();
    EXPECT_TRUE(logger.shouldLog(RootLoggerLevel::Error));
    logger.logMessage("in time", RootLoggerLevel::Error, 1, "f.cc", "", "");
    logger.flush();
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "in time");
    // The second registration of the same sink added no entry, which is also why "in time" arrives
    // once.
    EXPECT_EQ(logger.getLoggerCount(), 1u);
}

// Order matters when one private string contains another. Were "secret" replaced first,
// "mysecretpassword" would become "my********password" and its rest would show; taking the longer
// string first hides it whole. The mask has eight asterisks whatever the length of the text it
// replaces.
TEST_F(RootLoggerTest, MasksPrivateStringsLongestFirst) {
    mLogger->blockListString("secret");
    mLogger->blockListString("mysecretpassword");
    mLogger->blockListString("ab");  // too short: refused with a Debug record
    log(RootLoggerLevel::Info, "pw=mysecretpassword and secret twice secret");
    const auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(), "pw=******** and ******** twice ********"), all.end());
    EXPECT_NE(
        std::find(all.begin(), all.end(), "Attempting to add a string below minimum length to blocklist! Length: 2"),
        all.end());
    // The notice gives only the length, 16 for "mysecretpassword", so the log does not reveal the
    // string that is being hidden.
    EXPECT_NE(std::find(all.begin(), all.end(), "Adding blocklisted string of length: 16"), all.end());

    std::vector<std::string> items;
    // The list arrives through a callback, so items is not read until after the flush below.
    mLogger->getBlockListItems([&](const std::vector<std::string>& list) { items = list; });
    mLogger->blockListString("secret");  // already there
    mLogger->flush();
    // Sorted by falling length, although "secret" was added first.
    EXPECT_EQ(items, (std::vector<std::string>{"mysecretpassword", "secret"}));
    EXPECT_EQ(mLogger->filterStrings("a secret"), "a ********");
}

// This variant works on a list passed in and applies it in the given order, without sorting. With
// {"long", "longer"}, "longer" is hit by "long" first and ends as "********er"; with the longer
// word in front it is masked whole.
TEST_F(RootLoggerTest, StaticMaskingAlwaysEnds) {
    // The second row shows why the search must go on behind each inserted mask: the mask itself
    // contains "***", so searching it again would never end. "x******y" holds two matches and
    // therefore gets sixteen asterisks. An empty list entry, which would match at every position,
    // is skipped.
    struct Case {
        const char* text;
        std::vector<std::string> list;
        const char* expected;
    } cases[] = {
        {"abcabc", {"abc"}, "****************"},
        {"x******y", {"***"}, "x****************y"},
        {"keep", {""}, "keep"},
        {"longer short", {"longer", "long"}, "******** short"},
        {"long longer", {"long", "longer"}, "******** ********er"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        RootLoggerWrapper::filterStrings(text, c.list);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST_F(RootLoggerTest, PrivateStringsOvertakeQueuedRecords) {
    {
        // Holds the worker so that the record and the private string are both still waiting when
        // the block is lifted.
        QueueBlocker blocked(*mQueue);
        log(RootLoggerLevel::Info, "token hunter2 queued");
        // Added after the record that contains it, yet the record comes out masked. The addition
        // has to run ahead of queued records, and masking has to happen when a line is written,
        // not when it is logged.
        mLogger->blockListString("hunter2");
    }
    const auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(), "token ******** queued"), all.end());
}

TEST_F(RootLoggerTest, FilterStringsDoesNotWaitForAStoppedQueue) {
    mLogger->blockListString("classified");
    // The string must be on the list before the queue stops, as the next check expects it to be
    // masked.
    mLogger->flush();
    mLogger->stop();
    EXPECT_TRUE(mQueue->isStopped());
    // Nothing runs on the stopped queue any more, so a call that handed its work over and waited
    // would hang here. It has to mask on the calling thread.
    EXPECT_EQ(mLogger->filterStrings("top classified"), "top ********");
    // The worker itself masks directly.
    auto queue = std::make_shared<AsyncQueue>("Worker", false);
    RootLogger logger(queue);
    logger.blockListString("classified");
    std::string masked;
    Gate done;
    queue->create_task(
        "mask",
        [&] {
            // Runs on the logger's own queue. Waiting there for another task of the same queue
            // would block the worker on itself.
            masked = logger.filterStrings("a classified b");
            done.open();
        },
        NORMAL, DEFAULT_TASK_TYPE);
    // The task writes to masked by reference, so it may be read only after the gate has opened.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(masked, "a ******** b");
}

TEST_F(RootLoggerTest, FlushGivesUpOnABusyQueueAndTheTaskRunsLater) {
    // The bound must stay well below kFlushTimeoutSeconds, since the elapsed time is compared with
    // that value to show that the shorter bound was used.
    makeLogger(std::chrono::milliseconds(50));
    // makeLogger has flushed already, so later counts are taken relative to this one.
    const int before = mSink->flushes();
    {
        QueueBlocker blocked(*mQueue);
        // Returns although the queue can not run the flush (after its bound).
        const auto start = std::chrono::steady_clock::now();
        mLogger->flush();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(RootLogger::kFlushTimeoutSeconds));
        // The flush call came back, but its task is still waiting behind the blocked one, so the
        // sink has seen nothing yet.
        EXPECT_EQ(mSink->flushes(), before);
    }
    // The queued flush runs once the queue is free, and so does a new one, whether or not
    // the new call waited long enough (its bound is short) to see it.
    mLogger->flush();
    // Two more flushes are expected: the one that was given up on and the one just asked for.
    // Polling is needed because the second call may also return before its task has run.
    EXPECT_TRUE(testsupport::waitUntil([&] { return mSink->flushes() == before + 2; }));
}

TEST_F(RootLoggerTest, CountsLinesAndFilesLeavingOutTraceAndPrivate) {
    mLogger->setTraceLevel(true);
    // Both switches are on so that the Trace and Private records really are written; they must be
    // missing from the statistics for their level, not because they were filtered out.
    mLogger->setCanLogPii(true);
    for (int i = 0; i < 3; ++i) mLogger->logMessage("busy", RootLoggerLevel::Info, 5, "dir/busy.cc", "", "");
    mLogger->logMessage("once", RootLoggerLevel::Error, 9, "dir/other.cc", "", "");
    mLogger->logMessage("trace", RootLoggerLevel::Trace, 9, "dir/other.cc", "", "");
    mLogger->logMessage("private", RootLoggerLevel::Private, 9, "dir/other.cc", "", "");
    RootLogger::LineStats lines, files;
    uint64_t totalLines = 0, totalBytes = 0;
    // Asks for the single busiest entry. Lines are keyed as "busy.cc: 5" and files as "busy.cc",
    // without the directory, and both have 3 hits against 1 for other.cc.
    mLogger->getLoggingInfo(1, [&](RootLogger::LineStats l, RootLogger::LineStats f, uint64_t tl, uint64_t tb) {
        lines = std::move(l);
        files = std::move(f);
        totalLines = tl;
        totalBytes = tb;
    });
    mLogger->flush();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (std::pair<std::string, int32_t>("busy.cc: 5", 3)));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (std::pair<std::string, int32_t>("busy.cc", 3)));
    // Three "busy" lines and one "once". The totals cover all counted lines and are not cut down
    // by the limit of 1.
    EXPECT_EQ(totalLines, 4u);
    std::size_t bytes = 0;
    for (const auto& line : mSink->lines()) {
        if (line.find("<Trace>") == std::string::npos && line.find("<Private>") == std::string::npos) {
            // Adds up the formatted lines as the sink received them, without a line break, to
            // match how totalBytes is counted.
            bytes += line.size();
        }
    }
    EXPECT_EQ(totalBytes, bytes);

    // Resets the statistics and is passed on to the sink as well, as the last check shows.
    mLogger->clear();
    mLogger->getLoggingInfo(10, [&](RootLogger::LineStats l, RootLogger::LineStats, uint64_t tl, uint64_t) {
        lines = std::move(l);
        totalLines = tl;
    });
    mLogger->flush();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(totalLines, 0u);
    EXPECT_EQ(mSink->clears(), 1);
}

TEST_F(RootLoggerTest, SinksComeAndGoInOrder) {
    auto second = std::make_shared<CapturingSink>();
    second->mInfo = "second sink";
    mLogger->registerLogger(second);
    log(RootLoggerLevel::Info, "to both");
    std::vector<std::string> infos;
    // Queued between the registration and the removal of the second sink, so it still sees both.
    // mSink is given no mInfo here and adds no entry to the list.
    mLogger->getLoggerInfo([&](const std::vector<std::string>& list) { infos = list; });
    mLogger->unregisterLogger(second);
    // Only leaves a message in the log: finalize is not called again, so its count stays at 1.
    mLogger->unregisterLogger(second);  // no longer registered
    log(RootLoggerLevel::Info, "to first");
    mLogger->flush();
    EXPECT_EQ(infos, (std::vector<std::string>{"second sink"}));
    EXPECT_EQ(second->finalizes(), 1);
    // The sink gets "to both" and not "to first", because removal keeps its place among the
    // records logged before and after it.
    EXPECT_EQ(second->records().size(), 1u);
    EXPECT_EQ(mLogger->getLoggerCount(), 1u);
    const auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(), "Logger not found in unregisterLogger "), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "to first"), all.end());
}

// Routing goes by the file name of the record: "VMQ" leads to the media sink and "App.cpp" to the
// ordinary one, and neither record appears in both.
TEST_F(RootLoggerTest, MediaRecordsGoToTheMediaSinkOnly) {
    RootLogger logger(std::make_shared<AsyncQueue>("Media", false));
    auto sink = std::make_shared<CapturingSink>();
    auto media = std::make_shared<CapturingSink>();
    logger.initLogger(sink, media, "/tmp/logs", true);
    EXPECT_TRUE(logger.checkSecureLogEnabled());
    EXPECT_EQ(logger.getDefaultDir(), "/tmp/logs");
    logger.flush();
    logger.logMessage("media", RootLoggerLevel::Info, 1, "VMQ", "", "");
    logger.logMessage("app", RootLoggerLevel::Info, 1, "App.cpp", "", "");
    logger.flush();
    ASSERT_EQ(media->records().size(), 1u);
    EXPECT_EQ(media->records()[0].message, "media");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "app");
    // One for each of the two flush calls above: flushing covers the media sink too, although it
    // is kept apart for records.
    EXPECT_EQ(media->flushes(), 2);
}

TEST_F(RootLoggerTest, AThrowingSinkLosesOneLineAndTheOthersGoOn) {
    struct Throwing : CapturingSink {
        void logMessage(const std::string& line, const LogComponents& c) override {
            // Fails for one message only, so the test can show that this sink is still served
            // afterwards and has not been dropped.
            if (c.message == "poison") throw std::runtime_error("sink failed");
            CapturingSink::logMessage(line, c);
        }
    };
    auto throwing = std::make_shared<Throwing>();
    mLogger->registerLogger(throwing);
    log(RootLoggerLevel::Info, "poison");
    log(RootLoggerLevel::Info, "next");
    mLogger->flush();
    // The whole list is compared, so the failure neither kept "poison" from the other sink nor
    // added a line of its own there.
    EXPECT_EQ(messages(), (std::vector<std::string>{"poison", "next"}));
    ASSERT_EQ(throwing->records().size(), 1u);
    EXPECT_EQ(throwing->records()[0].message, "next");
}

TEST_F(RootLoggerTest, PrepareExitWritesTheLastLineAndDropsTheSinks) {
    log(RootLoggerLevel::Info, "before exit");
    // Takes its turn behind the record already logged: "before exit" is written, then the closing
    // line, and then the sink is finalized and released. "after exit" finds no sink left.
    mLogger->prepareExit();
    log(RootLoggerLevel::Info, "after exit");
    mLogger->flush();
    const auto all = mSink->records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].message, "Exiting. Shutting down logger");
    EXPECT_EQ(all[1].file, "RootLogger");
    EXPECT_EQ(mSink->finalizes(), 1);
}

// The facade over the process-wide logger, read through real files written from several
// threads at once.

class FileSink : public corlith::ILogger {
public:
    // Truncates, so lines left behind by an earlier run under the same path are not read as new
    // ones.
    explicit FileSink(const std::string& path) : mOut(path, std::ios::trunc) {}
    // Takes no lock of its own. Whole lines therefore depend on the logger not calling a sink from
    // two threads at once.
    void logMessage(const std::string& line, const LogComponents&) override { mOut << line << '\n'; }
    void clear() override {}
    void finalize() override { mOut.flush(); }
    void flush() override { mOut.flush(); }
    void getLoggerInfo(std::string& info) override { info = "file"; }

private:
    std::ofstream mOut;
};

// In the build tree, so that a death test's child process, which runs the test again
// from its start, finds the same file.
std::string temporaryPath(const std::string& name) { return std::string(CORLITH_BINARY_DIR) + "/" + name + ".txt"; }

// Checks that lines are not torn or lost and that each thread's lines keep their order. The order
// between threads is left open: t=0 i=0, t=3 i=0, t=0 i=1 is fine and leaves next[0] at 2.
TEST(RootLoggerWrapperTest, LinesFromManyThreadsReachTheFileWholeAndInOrder) {
    const std::string path = temporaryPath("corlith-log-threads");
    auto sink = std::make_shared<FileSink>(path);
    RootLoggerWrapper::registerLogger(sink);
    RootLoggerWrapper::flush();

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids] {
            // Each thread writes only its own element of a vector that does not grow, and the ids
            // are read after the join, so no lock is needed.
            ids[t] = ThreadUtilities::getThreadIdHexString();
            for (int i = 0; i < kLines; ++i) CORLITH_LOG_INFO("multi-thread-check t=" << t << " i=" << i);
        });
    }
    for (auto& thread : threads) thread.join();
    RootLoggerWrapper::flush();
    // The logger outlives this test, so the sink is taken out again. The flush that follows waits
    // for the removal before the file is read.
    RootLoggerWrapper::unregisterLogger(sink);
    RootLoggerWrapper::flush();

    std::ifstream in(path);
    std::string line;
    std::vector<int> next(kThreads, 0);
    const std::regex shape(
        R"(^\S+ <Info> \[(0x[0-9a-f]+)\]\[\]RootLoggerTest\.cpp:\d+ \S+::multi-thread-check t=(\d) i=(\d+)$)");
    while (std::getline(in, line)) {
        // The process-wide logger may write other lines as well; only those of this test have to
        // fit the pattern.
        if (line.find("multi-thread-check") == std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[2].str());
        EXPECT_EQ(match[1].str(), ids[t]) << line;
        // The number must be exactly the next one expected for its thread, so a lost, repeated or
        // swapped line fails at the place where it occurs.
        EXPECT_EQ(std::stoi(match[3].str()), next[t]) << line;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
    std::remove(path.c_str());
}

TEST(RootLoggerWrapperTest, AdapterFillsMissingPartsAndIsShared) {
    auto adapter = RootLoggerWrapper::sharedInstance(nullptr);
    // The queue passed here has no effect, since the adapter already exists and is handed out
    // again.
    EXPECT_EQ(adapter, RootLoggerWrapper::sharedInstance(std::make_shared<AsyncQueue>("Ignored", false)));
    auto sink = std::make_shared<CapturingSink>();
    RootLoggerWrapper::registerLogger(sink);
    RootLoggerWrapper::flush();
    LogComponents components;
    components.level = "warn";
    components.file = "x/y/Adapted.cpp";
    components.function = "fn";
    components.message = "adapter-check";
    components.line = 3;
    // Time and thread id are left empty in the components and get filled in on the way. The
    // ready-made line in the first argument is not used; the record is built from the components.
    adapter->logMessage("ignored line", components);
    ASSERT_TRUE(sink->waitFor("adapter-check"));
    RootLoggerWrapper::unregisterLogger(sink);
    RootLoggerWrapper::flush();
    LogComponents written;
    for (const auto& record : sink->records()) {
        if (record.message == "adapter-check") written = record;
    }
    EXPECT_FALSE(written.time.empty());
    // The adapter was called on this thread, so this is the id that must be filled in, not that of
    // the queue's worker.
    EXPECT_EQ(written.threadId, ThreadUtilities::getThreadIdHexString());
    EXPECT_EQ(written.file, "Adapted.cpp");
    EXPECT_EQ(written.level, "warn");
    std::string info = "unchanged";
    adapter->getLoggerInfo(info);
    EXPECT_EQ(info, "unchanged");
}

TEST(RootLoggerWrapperTest, LinesLoggedBeforeExitAreFlushedToTheSink) {
    // In this style the child process starts the test program afresh instead of continuing after a
    // fork, which would carry over only the calling thread and leave the logger without its
    // worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = temporaryPath("corlith-log-exit");
    // The sink writes only when flushed, so the line reaches the file only through the
    // flush that runs as the process exits.
    class BufferedSink : public FileSink {
    public:
        using FileSink::FileSink;
        void logMessage(const std::string& line, const LogComponents&) override { mPending += line + "\n"; }
        void flush() override {
            write(mPending);
            mPending.clear();
            FileSink::flush();
        }

    private:
        void write(const std::string& text) {
            // Cuts off the last line break because FileSink adds one: "a\nb\n" is passed on as
            // "a\nb". Empty text is given length 0 so that size() - 1 does not wrap around; it
            // still produces an empty line.
            FileSink::logMessage(text.substr(0, text.empty() ? 0 : text.size() - 1), {});
        }
        std::string mPending;
    };
    // The block runs in the child only. This process never creates the sink and so does not
    // truncate the file before reading it below.
    EXPECT_EXIT(
        {
            RootLoggerWrapper::registerLogger(std::make_shared<BufferedSink>(path));
            RootLoggerWrapper::flush();
            CORLITH_LOG_ERROR("the last words");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("the last words"), std::string::npos) << content.str();
    std::remove(path.c_str());
}

}  // namespace
