#include "platform/system/ScriptFirstLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"

using platform::ScriptFirstLine;
using testing_support::TestFolder;

namespace {

const char kArgumentsTo[] = "CORLITH_SCRIPT_ARGUMENTS_TO";

// This binary, run by the kernel as a script's interpreter: writes the arguments it was given
// (as /proc keeps them: each ended by a zero byte) to the file named in the environment, and
// ends before any test runs.
[[maybe_unused]] const bool kRunsAsInterpreter = [] {
    const char* to = std::getenv(kArgumentsTo);
    if (!to) return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(to, std::ios::binary) << arguments;
    _exit(0);
}();

// What the kernel hands the interpreter when it runs `script`, or nothing when it refuses to.
std::optional<std::vector<std::string>> kernelsArguments(const std::string& script, const std::string& record) {
    std::filesystem::remove(record);
    platform::ProcessOptions options;
    options.arguments = {script};
    options.environment = {{kArgumentsTo, record}};
    platform::ProcessRun run;
    if (platform::Process::run(options, run, std::chrono::minutes(1)) || !run.exit.succeeded()) return std::nullopt;
    std::vector<std::string> arguments;
    const std::string text = testing_support::fileContent(record);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// The first lines around the end of the kernel's 256 bytes, with the argument or the name
// ending at the boundary, tabs, zero bytes, with and without a newline: each is read as the
// kernel reads it, checked against the kernel itself by running the script, whose interpreter
// (this binary, under a name of the length the row needs) records what it was handed.
TEST(ScriptFirstLineTest, ReadsTheLineExactlyAsTheKernelRunsIt) {
    TestFolder folder;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string prefix = folder.path() + "/i";
    // The rows' lines end near the kernel's 256 bytes and the short ones well within: their
    // folder must leave room for both.
    ASSERT_LE(prefix.size(), std::size_t(200)) << "the temporary folder's path is too long: " << prefix;
    // An interpreter whose path is `length` bytes long.
    const auto interpreter = [&](std::size_t length) {
        const std::string path = prefix + std::string(length - prefix.size(), 'i');
        if (!std::filesystem::exists(path)) std::filesystem::create_symlink(self, path);
        return path;
    };
    struct Case {
        std::string name;
        std::string head;  // the file's whole content
        bool runs;
        std::string interpreter;
        std::optional<std::string> argument;
    };
    std::vector<Case> cases;
    for (std::size_t length = 253; length <= 258; ++length) {
        const std::string size = std::to_string(length);
        // "#!" + name + " ab": the argument ends 1 to 3 bytes past the kernel's last one.
        const std::string withArgument = interpreter(length - 5);
        const std::optional<std::string> kept = length <= 255   ? std::optional<std::string>("ab")
                                                : length == 256 ? std::optional<std::string>("a")
                                                                : std::nullopt;
        cases.push_back({"argument, line of " + size, "#!" + withArgument + " ab\n", true, withArgument, kept});
        cases.push_back({"argument, no newline, " + size, "#!" + withArgument + " ab", true, withArgument, kept});
        const std::string tabbed = interpreter(length - 5);
        cases.push_back({"argument after a tab, " + size, "#!" + tabbed + "\tab\n", true, tabbed, kept});
        // "#!" + name: a name the buffer cuts is refused.
        const std::string alone = interpreter(length - 2);
        const bool whole = length <= 255;
        cases.push_back({"name alone, line of " + size, "#!" + alone + "\n", whole, whole ? alone : "", std::nullopt});
        cases.push_back({"name alone, no newline, " + size, "#!" + alone, whole, whole ? alone : "", std::nullopt});
        cases.push_back({"name and a zero byte, " + size, "#!" + alone + std::string(1, '\0') + "rest\n", whole,
                         whole ? alone : "", std::nullopt});
    }
    // Short, wherever the temporary folder is.
    const std::string shortName = interpreter(prefix.size() + 8);
    const std::string zero(1, '\0');
    cases.push_back(
        {"blanks and tabs around", "#! \t " + shortName + " \t-x\tq  two \t\n", true, shortName, "-x\tq  two"});
    cases.push_back({"a zero byte in the argument", "#!" + shortName + " -x" + zero + "y z\n", true, shortName, "-x"});
    cases.push_back({"a zero byte after the name", "#!" + shortName + zero + " -x\n", true, shortName, std::nullopt});
    cases.push_back(
        {"blanks then a zero byte: an empty argument", "#!" + shortName + "   " + zero, true, shortName, ""});
    cases.push_back({"blanks then a newline: none", "#!" + shortName + "   \n", true, shortName, std::nullopt});
    cases.push_back({"a short file without a newline", "#!" + shortName, true, shortName, std::nullopt});
    cases.push_back({"a zero byte before the name", "#!" + zero + shortName + "\n", false, "", std::nullopt});
    cases.push_back({"no name", "#! \t\n", false, "", std::nullopt});
    cases.push_back({"only blanks, no newline", "#!" + std::string(300, ' '), false, "", std::nullopt});

    const std::string record = folder / "handed";
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = folder / ("script-" + std::to_string(++index));
        std::ofstream(script, std::ios::binary) << c.head;
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);

        const int file = open(script.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(file, 0);
        ScriptFirstLine line;
        const int error = platform::readScriptFirstLine(file, line);
        close(file);
        const std::optional<std::vector<std::string>> kernel = kernelsArguments(script, record);

        EXPECT_EQ(error, c.runs ? 0 : ENOEXEC);
        EXPECT_EQ(kernel.has_value(), c.runs) << "the kernel itself";
        if (error || !kernel) continue;
        EXPECT_EQ(line.interpreter, c.interpreter);
        EXPECT_EQ(line.hasArgument, c.argument.has_value());
        EXPECT_EQ(line.argument, c.argument.value_or(""));
        std::vector<std::string> judged = {line.interpreter};
        if (line.hasArgument) judged.push_back(line.argument);
        judged.push_back(script);
        EXPECT_EQ(judged, *kernel) << "what the kernel ran";
    }
}

// A file that does not start with "#!" is no script, whatever follows; one shorter than two
// bytes too.
TEST(ScriptFirstLineTest, AFileWithoutTheMarkIsNoScript) {
    for (const std::string& head : {std::string(), std::string("#"),
                                    std::string("\x7f"
                                                "ELF\2\1\1"),
                                    std::string(" #!/bin/sh\n"), std::string("#/bin/sh\n")}) {
        ScriptFirstLine line;
        line.interpreter = "left over";
        EXPECT_EQ(platform::parseScriptFirstLine(head, line), 0) << head;
        EXPECT_EQ(line.interpreter, "") << head;
        EXPECT_FALSE(line.hasArgument) << head;
    }
}

}  // namespace
