/*
 * Checks the parser for "/name=value" options and the Argv class that owns copies of an argument
 * vector. Parsing returns the indexes of the arguments it recognized and stores their values for
 * the getters. Options added by hand fill gaps in the parsed ones, and a separate set of
 * instrument parameters survives later parses. The last test runs in a child process to check that
 * the shared parser still works while the process exits.
 */
#include "Utilities/SystemUtilsCommandLineParser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

using SystemUtils::Argv;
using SystemUtils::CommandLineParser;

namespace {

// A mutable argument vector such as main receives.
struct Arguments {
    // All texts are in place before their addresses are taken, since growing the vector afterwards
    // could move them. The pointers aim into this object's own mTexts, and the closing null is not
    // counted by argc().
    explicit Arguments(std::vector<std::string> texts) : mTexts(std::move(texts)) {
        for (auto& text : mTexts) mPointers.push_back(&text[0]);
        mPointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(mTexts.size()); }
    char** argv() { return mPointers.data(); }

    std::vector<std::string> mTexts;
    std::vector<char*> mPointers;
};

TEST(CommandLineParserTest, TakesSlashNameEqualsValueArguments) {
    CommandLineParser parser;
    Arguments args({"program", "/serverEnv=integration", "x", "/proxy=", "/a=b=c", "plain=1", "/noValue"});
    // Index 3 shows that an empty value is accepted. "/a=b=c" is refused for its second equals
    // sign, "plain=1" for lacking the slash and "/noValue" for lacking an equals sign, yet argc
    // and argv still cover all seven.
    EXPECT_EQ(parser.parse(args.argc(), args.argv()), (std::vector<int>{1, 3}));
    EXPECT_EQ(parser.getServerEnv(), "integration");
    EXPECT_EQ(parser.getProxy(), "");
    EXPECT_EQ(parser.getArgs(), (std::map<std::string, std::string>{{"/serverEnv", "integration"}, {"/proxy", ""}}));
    EXPECT_EQ(parser.getValue("/a"), "");
    EXPECT_EQ(parser.argc(), 7);
    EXPECT_STREQ(parser.argv()[1], "/serverEnv=integration");
    EXPECT_EQ(parser.argv()[7], nullptr);
}

TEST(CommandLineParserTest, FirstOccurrenceWinsAndNamesAreCaseSensitive) {
    CommandLineParser parser;
    Arguments args({"program", "/logLevel=Debug", "/logLevel=Error", "/ServerEnv=prod"});
    // The repeated option is reported as recognized at index 2 although its value is dropped.
    EXPECT_EQ(parser.parse(args.argc(), args.argv()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(parser.getLogLevel(), "Debug");
    EXPECT_EQ(parser.getServerEnv(), "");
    EXPECT_EQ(parser.getValue("/ServerEnv"), "prod");
}

TEST(CommandLineParserTest, NamedGettersReadTheirOptions) {
    CommandLineParser parser;
    Arguments args({"program", "/xdvUrl=x", "/ciUrl=c", "/r4kUrl=r", "/testUserUrl=t", "/qkx_feature_toggle=q",
                    "/count=42abc", "/flag=TRUE", "/migrationFrom=ZQV"});
    parser.parse(args.argc(), args.argv());
    EXPECT_EQ(parser.getXdvUrl(), "x");
    EXPECT_EQ(parser.getCiUrl(), "c");
    EXPECT_EQ(parser.getR4kUrl(), "r");
    EXPECT_EQ(parser.getTestUserUrl(), "t");
    EXPECT_EQ(parser.getQKXFeatureTogglePath(), "q");
    EXPECT_EQ(parser.getInt("/count"), 42);  // whatever prefix parses
    EXPECT_EQ(parser.getInt("/absent"), 0);
    EXPECT_TRUE(parser.getBool("/flag"));
    EXPECT_FALSE(parser.getBool("/absent"));
    EXPECT_TRUE(parser.isZQVtoHalvoMigration());

    // Parsing again on the same parser replaces the earlier options, so this answer comes from
    // "zqv2" alone, which does not count as a match.
    Arguments other({"program", "/migrationFrom=zqv2"});
    parser.parse(other.argc(), other.argv());
    EXPECT_FALSE(parser.isZQVtoHalvoMigration());
}

TEST(CommandLineParserTest, InstrumentParametersBackTheServerSettings) {
    CommandLineParser parser;
    // For these parameters too the first value stays. With nothing parsed yet, getConfigServer has
    // only them to draw on.
    parser.addInstrumentParameters("/config_server", "https://config.test");
    parser.addInstrumentParameters("/config_server", "ignored");
    parser.addInstrumentParameters("/meeting_site", "site");
    parser.addInstrumentParameters("/on", "1");
    EXPECT_EQ(parser.getConfigServer(), "https://config.test");
    EXPECT_EQ(parser.getTestMeetingSite(), "site");
    EXPECT_TRUE(parser.getInstrumentBool("/on"));

    Arguments args({"program", "/config_server=https://cli.test"});
    parser.parse(args.argc(), args.argv());
    // The command line takes precedence, but the instrument value is neither overwritten nor
    // cleared by the parse.
    EXPECT_EQ(parser.getConfigServer(), "https://cli.test");
    EXPECT_EQ(parser.getInstrumentValue("/config_server"), "https://config.test");
}

TEST(CommandLineParserTest, ASecondParseForgetsEarlierOptionsAndExtras) {
    CommandLineParser parser;
    Arguments first({"program", "/serverEnv=one"});
    parser.parse(first.argc(), first.argv());
    // Extras only add names that are missing, so "/serverEnv" keeps the parsed "one".
    parser.addExtraParameters({{"/extra", "e"}, {"/serverEnv", "ignored"}});
    EXPECT_EQ(parser.getValue("/extra"), "e");
    EXPECT_EQ(parser.getServerEnv(), "one");

    Arguments second({"program", "/proxy=p"});
    parser.parse(second.argc(), second.argv());
    EXPECT_EQ(parser.getServerEnv(), "");
    EXPECT_EQ(parser.getValue("/extra"), "");
    EXPECT_EQ(parser.getProxy(), "p");

    // The cast picks the char** overload, as a bare nullptr would fit the wide one equally well.
    // An empty parse also drops the stored arguments.
    EXPECT_TRUE(parser.parse(0, static_cast<char**>(nullptr)).empty());
    EXPECT_EQ(parser.argc(), 0);
    EXPECT_EQ(parser.argv(), nullptr);
}

TEST(CommandLineParserTest, ParsesWideArguments) {
    CommandLineParser parser;
    std::wstring program = L"program", option = L"/serverEnv=int\u00e9gration";
    wchar_t* argv[] = {&program[0], &option[0], nullptr};
    EXPECT_EQ(parser.parse(2, argv), std::vector<int>{1});
    // Wide text is stored as UTF-8, so U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(parser.getServerEnv(), "int\xc3\xa9gration");
}

TEST(CommandLineParserTest, InstanceIsOneProcessWideParser) {
    EXPECT_EQ(&CommandLineParser::Instance(), &CommandLineParser::Instance());
}

TEST(ArgvTest, OwnsNullTerminatedCopies) {
    // The third text is 8 bytes long with a null after "c", so seen as a C string it ends there.
    Argv args(std::vector<std::string>{"a", "b", std::string("c\0hidden", 8)});
    ASSERT_EQ(args.argc(), 3);
    EXPECT_STREQ(args.argv()[2], "c");
    EXPECT_EQ(args.argv()[3], nullptr);

    // Adding must move the terminating null along: it sat at index 3 and is now expected at index
    // 5.
    args.add({"d", "e"});
    ASSERT_EQ(args.argc(), 5);
    EXPECT_STREQ(args.argv()[4], "e");
    EXPECT_EQ(args.argv()[5], nullptr);

    Argv copy(args);
    EXPECT_NE(copy.argv()[0], args.argv()[0]);  // deep copy
    EXPECT_STREQ(copy.argv()[0], "a");
    // Self-assignment must not free the texts before copying them.
    copy = copy;
    EXPECT_EQ(copy.argc(), 5);

    Argv moved(std::move(copy));
    EXPECT_EQ(moved.argc(), 5);
    // A moved-from Argv is expected to be empty with a null argv, the same state as a
    // default-constructed one.
    EXPECT_EQ(copy.argc(), 0);
    EXPECT_EQ(copy.argv(), nullptr);

    Argv empty;
    EXPECT_EQ(empty.argv(), nullptr);
    empty.swap(moved);
    EXPECT_EQ(empty.argc(), 5);
    EXPECT_EQ(moved.argc(), 0);
    // No arguments means a null argv, not an array holding only the terminator.
    EXPECT_EQ(Argv(std::vector<std::string>{}).argv(), nullptr);
}

TEST(ArgvTest, CopiesCStyleVectors) {
    Arguments source({"prog", "x"});
    Argv args(source.argc(), source.argv());
    // Changing the source afterwards shows that the characters were copied, not just the pointers.
    source.mTexts[1][0] = 'y';
    EXPECT_STREQ(args.argv()[1], "x");
    // A negative count gives an empty Argv even though the pointer is valid.
    EXPECT_EQ(Argv(-1, source.argv()).argc(), 0);
}

// Runs after the statics made later than its registration are destroyed, as a worker that
// reads an option while the process exits would.
void parseAgainAtExit() {
    Arguments args({"program", "/serverEnv=late"});
    CommandLineParser::Instance().parse(args.argc(), args.argv());
    // A distinct exit code tells the parent that the late read failed; _exit ends the process at
    // once, without running further exit handlers.
    if (CommandLineParser::Instance().getServerEnv() != "late") _exit(4);
}

TEST(CommandLineParserTest, TheProcessWideParserOutlivesExit) {
    // The threadsafe style starts the test program afresh, so the shared parser does not yet exist
    // in the child. Exit handlers and static destructors run in reverse order of registration;
    // registering the handler before the first Instance() call therefore makes it run after the
    // destructor of any static created by that call. A plain fork would inherit a parser already
    // made by an earlier test and lose that order.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&parseAgainAtExit);
            Arguments args({"program", "/serverEnv=integration", "/proxy=p"});
            CommandLineParser::Instance().parse(args.argc(), args.argv());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
