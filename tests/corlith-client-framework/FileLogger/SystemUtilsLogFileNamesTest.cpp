/*
 * Pins log file names to literal strings, so a changed prefix, suffix or part number fails here.
 * The main log's name depends on the process-wide command line parser, so tests that rely on it
 * first parse their own arguments through a scoped object, which parses a bare program name when
 * it goes. The expected names build on one another: last-run names put last_run_ before the whole
 * current name, and part lists hold the plain name followed by part 1.
 */
#include "FileLogger/SystemUtilsLogFileNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/SystemUtilsCommandLineParser.h"

namespace {

// Parses a command line for the life of the object and forgets it afterwards.
class ScopedCommandLine {
public:
    explicit ScopedCommandLine(std::vector<std::string> arguments) : mArguments(std::move(arguments)) {
        std::vector<char*> argv;
        // The pointers lead into the strings held by mArguments, not into the constructor's
        // parameter, so they stay valid as long as this object lives.
        for (std::string& argument : mArguments) argv.push_back(&argument[0]);
        // Ends argv with a null pointer as main's argv does; the count passed to parse leaves it
        // out.
        argv.push_back(nullptr);
        SystemUtils::CommandLineParser::Instance().parse(static_cast<int>(mArguments.size()), argv.data());
    }
    ~ScopedCommandLine() {
        // A writable array, because argv takes char* and a string literal can't be bound to that.
        char program[] = "program";
        char* argv[] = {program, nullptr};
        SystemUtils::CommandLineParser::Instance().parse(1, argv);
    }

private:
    std::vector<std::string> mArguments;
};

TEST(LogFileNamesTest, DefaultNames) {
    ScopedCommandLine commandLine({"program"});
    EXPECT_EQ(SystemUtils::getCorlithLogName(), "current_log.txt");
    EXPECT_EQ(SystemUtils::getLastRunCorlithLogName(), "last_run_current_log.txt");
    EXPECT_EQ(SystemUtils::getCorlithSecureLogName(), "sec_current_log.txt");
    EXPECT_EQ(SystemUtils::getLastRunCorlithSecureLogName(), "last_run_sec_current_log.txt");
    EXPECT_EQ(SystemUtils::getCorlithInitialSecureLogName(), "_current_log.txt");
    EXPECT_EQ(SystemUtils::getCorlithLogHeader(), "current_log_header.txt");
    EXPECT_EQ(SystemUtils::getLastRunCorlithLogHeader(), "last_run_current_log_header.txt");
    EXPECT_EQ(SystemUtils::getCorlithLogParts(), (std::vector<std::string>{"current_log.txt", "current_log1.txt"}));
    EXPECT_EQ(SystemUtils::getLastRunCorlithLogParts(),
              (std::vector<std::string>{"last_run_current_log.txt", "last_run_current_log1.txt"}));
    EXPECT_EQ(SystemUtils::getCorlithSecureLogParts(),
              (std::vector<std::string>{"sec_current_log.txt", "sec_current_log1.txt"}));
    EXPECT_EQ(SystemUtils::getLastRunCorlithSecureLogParts(),
              (std::vector<std::string>{"last_run_sec_current_log.txt", "last_run_sec_current_log1.txt"}));
}

TEST(LogFileNamesTest, PartFileNames) {
    struct Case {
        const char* name;
        int part;
        const char* expected;
    };
    // Part 0 leaves the name alone. For later parts one trailing .txt makes way for the number and
    // .txt again, so a.txt.txt gives a1.txt, while run.log has no .txt to lose and becomes
    // run.log1.txt.
    const Case cases[] = {
        {"current_log.txt", 0, "current_log.txt"},
        {"current_log.txt", 1, "current_log1.txt"},
        {"current_log.txt", 12, "current_log12.txt"},
        {"run.log", 0, "run.log"},
        {"run.log", 1, "run.log1.txt"},
        {"a.txt.txt", 1, "a1.txt"},
        {"", 1, "1.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemUtils::getPartFileName(c.name, c.part), c.expected) << c.name << " part " << c.part;
}

TEST(LogFileNamesTest, LogFileOptionNamesTheLog) {
    struct Case {
        const char* option;
        const char* expected;
    };
    const Case cases[] = {
        {"/logFile=run.log", "run.log"},
        {"/logFile=a.txt.txt", "a.txt.txt"},
        {"/logFile=", "current_log.txt"},
        // The option may name the file, never move it to another folder.
        {"/logFile=../escape.txt", "current_log.txt"},
        {"/logFile=/etc/owned.txt", "current_log.txt"},
        {"/logFile=..", "current_log.txt"},
        {"/logfile=other.txt", "current_log.txt"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case's option is reset before the next case is
        // parsed.
        ScopedCommandLine commandLine({"program", c.option});
        EXPECT_EQ(SystemUtils::getCorlithLogName(), c.expected) << c.option;
    }
    // Must come after the loop: the destructor of a case's object parses a bare command line and
    // would replace this option.
    ScopedCommandLine commandLine({"program", "/logFile=run.log"});
    EXPECT_EQ(SystemUtils::getLastRunCorlithLogName(), "last_run_run.log");
    EXPECT_EQ(SystemUtils::getCorlithLogParts(), (std::vector<std::string>{"run.log", "run.log1.txt"}));
}

TEST(LogFileNamesTest, CollectedLogNames) {
    // These collected logs carry their number after the extension, from .1 to .4, unlike the main
    // log's parts.
    EXPECT_EQ(SystemUtils::getEccLogParts(),
              (std::vector<std::string>{"ecc.txt", "ecc.txt.1", "ecc.txt.2", "ecc.txt.3", "ecc.txt.4"}));
    EXPECT_EQ(
        SystemUtils::getQuorlanLogParts(),
        (std::vector<std::string>{"quorlan.log", "quorlan.log.1", "quorlan.log.2", "quorlan.log.3", "quorlan.log.4"}));
    EXPECT_EQ(SystemUtils::getAuxiliaryLogFiles(),
              (std::vector<std::string>{"FinderLog.log", "HelperLog.log", "StartupLog.log"}));
    EXPECT_EQ(SystemUtils::getVDIMaxLogFileSize(), 0u);
}

}  // namespace
