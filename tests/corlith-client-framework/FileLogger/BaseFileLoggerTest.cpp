#include "FileLogger/BaseFileLogger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Utilities/FileUtils.h"
#include "tests/platform/system/support/TestEnvironment.h"

using corlith::BaseFileLogger;
using corlith::CaptureStdOut::StdOutConfig;
namespace fs = std::filesystem;

using testing_support::fileContent;

namespace {

const std::string kHeaderTitle = "... Halvo session info header ...\n\n";

bool isOwnerOnly(const std::string& path) {
    const fs::perms perms = fs::status(path).permissions();
    return (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

class BaseFileLoggerTest : public ::testing::Test {
protected:
    std::string logDir() const { return mHome.folder() / "home/.local/state/Logs/CorlithMacDesktop/web-installer"; }
    std::string inLog(const std::string& name) const { return logDir() + "/" + name; }
    void writeLog(const std::string& name, const std::string& content) const {
        fs::create_directories(logDir());
        std::ofstream(inLog(name), std::ios::binary) << content;
    }

    std::shared_ptr<BaseFileLogger> create(unsigned long sizeArgument, bool rotate,
                                           StdOutConfig config = StdOutConfig::None) {
        testing::internal::CaptureStdout();
        auto sink = BaseFileLogger::CreateInstance(logDir(), sizeArgument, mFileUtils, config, rotate);
        testing::internal::GetCapturedStdout();
        return sink;
    }

    // Redirection and exit handlers change the whole process, so those tests run in a child
    // process. The child starts afresh (other threads are not carried over by fork) and runs
    // the test again, with a new fixture: it takes the parent's log folder from the environment.
    std::string logDirForChild() {
        static const char* const kVariable = "CORLITH_FILE_LOGGER_TEST_LOG_DIR";
        if (const char* inherited = std::getenv(kVariable)) return inherited;
        mHome.environment().set(kVariable, logDir());
        return logDir();
    }

    static void log(BaseFileLogger& sink, const std::string& line) { sink.logMessage(line, corlith::LogComponents()); }

    testing_support::TestHome mHome;
    std::shared_ptr<IFileUtils> mFileUtils = std::make_shared<FileUtils>();
};

TEST_F(BaseFileLoggerTest, CreatesAnOwnerOnlyFolderAndLog) {
    auto sink = create(100, true);
    log(*sink, "first line");
    sink->flush();

    EXPECT_EQ(fileContent(inLog("current_log.txt")), "first line\n");
    EXPECT_TRUE(isOwnerOnly(logDir()));
    EXPECT_TRUE(isOwnerOnly(inLog("current_log.txt")));
    // Root passes every permission check, so ask as an ordinary user.
    testing_support::openToEveryone(fs::path(logDir()).parent_path().string());
    const std::string path = inLog("current_log.txt");
    EXPECT_EQ(testing_support::runAsNobody([&] { return std::ifstream(path).is_open(); }), false);
}

TEST_F(BaseFileLoggerTest, AppendsWithoutRotationAndTruncatesWithIt) {
    writeLog("current_log.txt", "earlier\n");
    {
        auto sink = create(100, false);
        log(*sink, "later");
        sink->finalize();
    }
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "earlier\nlater\n");
    EXPECT_FALSE(fs::exists(inLog("last_run_current_log.txt")));

    auto sink = create(100, true);
    sink->flush();
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "");
    EXPECT_EQ(fileContent(inLog("last_run_current_log.txt")), "earlier\nlater\n");
}

TEST_F(BaseFileLoggerTest, RotationAtStartMovesThePreviousRunAside) {
    writeLog("current_log.txt", "run 2 part 0\n");
    writeLog("current_log1.txt", "run 2 part 1\n");
    writeLog("current_log_header.txt", "run 2 header\n");
    writeLog("cout_current_log.txt", "run 2 cout\n");
    writeLog("cout_prev_log.txt", "run 2 cout prev\n");
    writeLog("last_run_current_log.txt", "run 1 part 0\n");
    writeLog("last_run_current_log_header.txt", "run 1 header\n");

    auto sink = create(100, true);
    sink->flush();

    const std::pair<const char*, const char*> moved[] = {
        {"last_run_current_log.txt", "run 2 part 0\n"},        {"last_run_current_log1.txt", "run 2 part 1\n"},
        {"last_run_current_log_header.txt", "run 2 header\n"}, {"cout_last_run_current_log.txt", "run 2 cout\n"},
        {"cout_last_run_prev_log.txt", "run 2 cout prev\n"},
    };
    for (const auto& [name, content] : moved) {
        EXPECT_EQ(fileContent(inLog(name)), content) << name;
        EXPECT_TRUE(isOwnerOnly(inLog(name))) << name;
    }
    for (const char* name : {"current_log1.txt", "current_log_header.txt", "cout_current_log.txt", "cout_prev_log.txt"})
        EXPECT_FALSE(fs::exists(inLog(name))) << name;
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "");
}

TEST_F(BaseFileLoggerTest, RotationAtStartWithMissingFiles) {
    // Only a current log this time: the older "last_run_" part belongs to a run before the
    // previous one and goes, so the "last_run_" files describe exactly one run.
    writeLog("current_log.txt", "previous\n");
    writeLog("last_run_current_log1.txt", "two runs ago\n");
    auto sink = create(100, true);
    sink->flush();
    EXPECT_EQ(fileContent(inLog("last_run_current_log.txt")), "previous\n");
    EXPECT_FALSE(fs::exists(inLog("last_run_current_log1.txt")));
    EXPECT_FALSE(fs::exists(inLog("last_run_current_log_header.txt")));

    // Nothing at all from before: the first run just starts.
    fs::remove_all(logDir());
    auto fresh = create(100, true);
    log(*fresh, "line");
    fresh->flush();
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "line\n");
}

TEST_F(BaseFileLoggerTest, RotatesBeforeTheLineThatWouldPassTheLimit) {
    // Size argument 1: a limit of 500,000 bytes. The existing log ends 10 bytes short of it.
    const std::string existing(499990, 'x');
    writeLog("current_log.txt", existing);
    writeLog("current_log1.txt", "an older part 1\n");
    auto sink = create(1, false);

    // Fits exactly: only its line end passes the limit.
    log(*sink, "0123456789");
    sink->flush();
    EXPECT_EQ(fs::file_size(inLog("current_log.txt")), 500001u);
    EXPECT_EQ(fileContent(inLog("current_log1.txt")), "an older part 1\n");

    log(*sink, "next");
    sink->flush();
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "next\n");
    EXPECT_EQ(fileContent(inLog("current_log1.txt")), existing + "0123456789\n");
    EXPECT_TRUE(isOwnerOnly(inLog("current_log1.txt")));

    // The header holds the title and the log's first 80,003 bytes.
    EXPECT_EQ(fileContent(inLog("current_log_header.txt")), kHeaderTitle + existing.substr(0, 80003));
    EXPECT_TRUE(isOwnerOnly(inLog("current_log_header.txt")));
}

TEST_F(BaseFileLoggerTest, RotatesRepeatedlyKeepingOnePartAndOneHeader) {
    auto sink = create(1, true);
    // 1,000-byte lines: each file holds 500 of them before the next one rotates.
    for (int i = 0; i < 1600; ++i) {
        std::string line = std::to_string(i);
        line.resize(999, '.');
        log(*sink, line);
    }
    sink->flush();

    const uintmax_t limit = 500000;
    EXPECT_LE(fs::file_size(inLog("current_log.txt")), limit + 1);
    EXPECT_LE(fs::file_size(inLog("current_log1.txt")), limit + 1);
    EXPECT_FALSE(fs::exists(inLog("current_log2.txt")));
    // Lines 1500 to 1599 are current; 1000 to 1499 are part 1; older ones are gone.
    EXPECT_EQ(fileContent(inLog("current_log.txt")).substr(0, 5), "1500.");
    EXPECT_EQ(fileContent(inLog("current_log1.txt")).substr(0, 5), "1000.");
    // The header comes from the first rotation only: it starts with line 0.
    const std::string header = fileContent(inLog("current_log_header.txt"));
    EXPECT_EQ(header.size(), kHeaderTitle.size() + 80003);
    EXPECT_EQ(header.substr(kHeaderTitle.size(), 2), "0.");
}

TEST_F(BaseFileLoggerTest, SizeZeroRotatesBeforeEveryLine) {
    auto sink = create(0, true);
    for (const char* line : {"A", "B", "C"}) log(*sink, line);
    sink->flush();
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "C\n");
    EXPECT_EQ(fileContent(inLog("current_log1.txt")), "B\n");
    // The first rotation came before the first line, when the log was still empty.
    EXPECT_EQ(fileContent(inLog("current_log_header.txt")), kHeaderTitle);
}

TEST_F(BaseFileLoggerTest, ClearRemovesEverythingButAnEmptyCurrentLog) {
    const char* removed[] = {"last_run_current_log.txt",
                             "last_run_current_log1.txt",
                             "current_log1.txt",
                             "last_run_current_log_header.txt",
                             "current_log_header.txt",
                             "last_run_prev_log.txt",
                             "prev_log.txt",
                             "cout_last_run_current_log.txt",
                             "cout_last_run_prev_log.txt",
                             "cout_current_log.txt",
                             "cout_prev_log.txt"};
    auto sink = create(100, true);
    log(*sink, "before clear");
    for (const char* name : removed) writeLog(name, "x");
    writeLog("unrelated.txt", "kept");

    sink->clear();
    log(*sink, "after clear");
    sink->flush();

    for (const char* name : removed) EXPECT_FALSE(fs::exists(inLog(name))) << name;
    EXPECT_EQ(fileContent(inLog("unrelated.txt")), "kept");
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "after clear\n");
}

TEST_F(BaseFileLoggerTest, LoggerInfoNamesBothParts) {
    auto sink = create(100, true);
    std::string info = "unchanged?";
    sink->getLoggerInfo(info);
    EXPECT_EQ(info, inLog("current_log.txt") + ";" + inLog("current_log1.txt"));
}

TEST_F(BaseFileLoggerTest, EmptyFolderMeansTheWorkingFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(mHome.folder().path());
    {
        testing::internal::CaptureStdout();
        auto sink = BaseFileLogger::CreateInstance("", 100, mFileUtils, StdOutConfig::None, true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(sink->getCurrentLogPath(), "current_log.txt");
        log(*sink, "here");
        sink->finalize();
    }
    fs::current_path(previous);
    EXPECT_EQ(fileContent(mHome.folder() / "current_log.txt"), "here\n");
}

TEST_F(BaseFileLoggerTest, UnopenableLogReportsAndDropsLines) {
    // The folder's place is taken by a file, so neither the folder nor the log can be made.
    const std::string blocked = mHome.folder().write("blocked", "a file");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto sink = BaseFileLogger::CreateInstance(blocked, 0, mFileUtils, StdOutConfig::None, false);
    testing::internal::GetCapturedStdout();
    // A failed stream never rotates, even with a size limit of 0.
    log(*sink, "lost");
    sink->flush();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Failed to open log file at :" + blocked + "/current_log.txt"), std::string::npos);
    EXPECT_EQ(fileContent(blocked), "a file");
}

TEST_F(BaseFileLoggerTest, NoneWritesOneLineToStandardOutput) {
    testing::internal::CaptureStdout();
    auto sink = BaseFileLogger::CreateInstance(logDir(), 100, mFileUtils, StdOutConfig::None, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "corlith::CaptureStdOut::StdOutConfig::None\n");
}

TEST_F(BaseFileLoggerTest, FileCapturesStandardOutputAndError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = logDirForChild();
    auto fileUtils = mFileUtils;
    EXPECT_EXIT(
        {
            auto sink = BaseFileLogger::CreateInstance(dir, 100, fileUtils, StdOutConfig::File, true);
            std::cout << "to cout" << std::endl;
            std::fprintf(stderr, "to stderr\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fileContent(inLog("cout_current_log.txt")),
              "Start of cout/cerr log file for Halvo\nto cout\nto stderr\n");
    EXPECT_TRUE(isOwnerOnly(inLog("cout_current_log.txt")));
}

TEST_F(BaseFileLoggerTest, NullDiscardsStandardOutputAndError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = logDirForChild();
    auto fileUtils = mFileUtils;
    // Death tests match what the child wrote to standard error: nothing may get through.
    EXPECT_EXIT(
        {
            auto sink = BaseFileLogger::CreateInstance(dir, 100, fileUtils, StdOutConfig::Null, true);
            std::cerr << "must not appear" << std::endl;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_FALSE(fs::exists(inLog("cout_current_log.txt")));
}

TEST_F(BaseFileLoggerTest, LastLinesReachTheFileAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = logDirForChild();
    auto fileUtils = mFileUtils;
    EXPECT_EXIT(
        {
            // Never released, as a process-wide logger is at exit; only every second line is flushed.
            auto* leaked = new std::shared_ptr<BaseFileLogger>(
                BaseFileLogger::CreateInstance(dir, 100, fileUtils, StdOutConfig::Null, true));
            for (const char* line : {"one", "two", "three", "four"}) (*leaked)->logMessage(line, {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "one\ntwo\nthree\nfour\n");
}

TEST_F(BaseFileLoggerTest, AnExistingFolderOfTheUserBecomesOwnerOnly) {
    // Start-up makes the folder before the sink does, and an earlier run leaves it behind.
    fs::create_directories(logDir());
    fs::permissions(logDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    auto sink = create(100, false);
    EXPECT_TRUE(isOwnerOnly(logDir()));

    // A folder of another user is not ours to change.
    const std::string foreign = mHome.folder().makeFolder("foreign");
    fs::permissions(foreign, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    testing::internal::CaptureStdout();
    auto other = BaseFileLogger::CreateInstance(foreign, 100, mFileUtils, StdOutConfig::None, false);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(isOwnerOnly(foreign));
}

TEST_F(BaseFileLoggerTest, LogFilesAreOpenedWithoutFollowingLinksAndClosedToChildren) {
    // A link planted where the log goes must not carry the log (or its permissions) elsewhere.
    const std::string victim = mHome.folder().write("victim", "untouched\n");
    fs::create_directories(logDir());
    fs::create_symlink(victim, inLog("current_log.txt"));
    testing::internal::CaptureStderr();
    {
        auto sink = create(100, false);
        log(*sink, "must not reach the victim");
        sink->finalize();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fileContent(victim), "untouched\n");
    EXPECT_FALSE(isOwnerOnly(victim));
    EXPECT_NE(errors.find("Failed to open log file at :" + inLog("current_log.txt")), std::string::npos);

    // A program the process starts (the client it launches) gets no descriptor of the log.
    fs::remove(inLog("current_log.txt"));
    auto sink = create(100, false);
    log(*sink, "line");
    sink->flush();
    const std::string log = fs::canonical(inLog("current_log.txt")).string();
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() != log) continue;
        ++found;
        std::istringstream info(fileContent("/proc/self/fdinfo/" + entry.path().filename().string()));
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "flags " << flags;
    }
    EXPECT_EQ(found, 1);
}

// A file system that refuses writes: the process's file-size limit, lifted again later,
// stands for a disk that fills up and gets space back.
TEST_F(BaseFileLoggerTest, WritingResumesAfterAFailedWrite) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = logDirForChild();
    fs::create_directories(dir);
    const std::string errorFile = (fs::path(dir).parent_path() / "stderr.txt").string();
    auto fileUtils = mFileUtils;
    EXPECT_EXIT(
        {
            std::freopen(errorFile.c_str(), "w", stderr);
            std::signal(SIGXFSZ, SIG_IGN);
            auto sink = BaseFileLogger::CreateInstance(dir, 100, fileUtils, StdOutConfig::None, true);
            sink->logMessage("before the disk filled up", {});
            sink->flush();
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t unlimited = limit.rlim_cur;
            // Room for the notice on standard error (a file too), not for the lines.
            limit.rlim_cur = 400;
            setrlimit(RLIMIT_FSIZE, &limit);
            for (int i = 0; i < 30; ++i) sink->logMessage("lost while the disk is full " + std::to_string(i), {});
            sink->flush();
            limit.rlim_cur = unlimited;
            setrlimit(RLIMIT_FSIZE, &limit);
            for (int i = 0; i < 200; ++i) sink->logMessage("after " + std::to_string(i), {});
            sink->finalize();
            std::fflush(stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string content = fileContent(inLog("current_log.txt"));
    EXPECT_EQ(content.rfind("before the disk filled up\n", 0), 0u) << content;
    EXPECT_NE(content.find("log lines lost: File too large"), std::string::npos) << content;
    EXPECT_NE(content.find("after 199\n"), std::string::npos) << content;
    // Said once, not once per lost line.
    const std::string errors = fileContent(errorFile);
    const std::string notice = "Failed to write log file at :" + inLog("current_log.txt");
    EXPECT_NE(errors.find(notice), std::string::npos) << errors;
    EXPECT_EQ(errors.find(notice, errors.find(notice) + 1), std::string::npos) << errors;
}

// The one way to make a rename fail for root: the file utilities the sink is given.
class RefusingRename : public FileUtils {
public:
    std::pair<bool, std::string> renameWithError(const std::string&, const std::string&) const override {
        return {false, "Operation not permitted"};
    }
};

TEST_F(BaseFileLoggerTest, AFailedRotationKeepsTheCurrentLog) {
    testing::internal::CaptureStdout();
    auto sink =
        BaseFileLogger::CreateInstance(logDir(), 0, std::make_shared<RefusingRename>(), StdOutConfig::None, true);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    // Size 0 asks for a rotation before every line; each one fails.
    for (const char* line : {"A", "B", "C"}) log(*sink, line);
    sink->flush();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fileContent(inLog("current_log.txt")), "A\nB\nC\n");
    const std::string notice = "Failed to rename log file. Operation not permitted";
    EXPECT_NE(errors.find(notice), std::string::npos) << errors;
    EXPECT_EQ(errors.find(notice, errors.find(notice) + 1), std::string::npos) << errors;
}

}  // namespace
