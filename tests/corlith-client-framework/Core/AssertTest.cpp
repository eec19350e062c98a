/*
 * Checks assertImpl, the assertion macros and the pplx hook by installing callbacks that record
 * what they receive. A failed assertion goes first to the log hook as one composed text and then
 * to the assert hook as separate parts; the fixture keeps both kinds of call, and the order in
 * which they came. The hooks are process-wide, so TearDown empties them, and the tests count on
 * starting with them empty.
 */
#include "Core/Assert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Filled by aggregate initialisation in installLogHook, so the field order must follow the log
// hook's parameters: the text comes first, then line before file.
struct LogCall {
    std::string text;
    int line;
    std::string file;
    std::string function;
};

// Here file comes before line, as in the assert hook's parameters; the two hooks do not share one
// argument order.
struct AssertCall {
    std::string file;
    int line;
    std::string function;
    std::string expression;
    std::string message;
};

// Installs recording hooks and empties them again afterwards: they are process-wide.
class AssertTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The recording lambdas capture `this`, so a hook left in place would write into a fixture
        // object that no longer exists.
        corlith::overrideable::g_corlithAssertErrorLogFunc = nullptr;
        corlith::overrideable::g_corlithAssertFunc = nullptr;
        pplx_set_assert_function(nullptr);
    }

    void installLogHook() {
        corlith::overrideable::g_corlithAssertErrorLogFunc =
            [this](const std::string& text, int line, const std::string& file, const std::string& function) {
                mOrder.push_back("log");
                mLogCalls.push_back({text, line, file, function});
            };
    }

    void installAssertHook() {
        corlith::overrideable::g_corlithAssertFunc = [this](const std::string& file, int line,
                                                            const std::string& function, const std::string& expression,
                                                            const std::string& message) {
            mOrder.push_back("assert");
            mAssertCalls.push_back({file, line, function, expression, message});
        };
    }

    // Written by both hooks, so it shows their relative order, which the two separate call lists
    // cannot.
    std::vector<std::string> mOrder;
    std::vector<LogCall> mLogCalls;
    std::vector<AssertCall> mAssertCalls;
};

TEST_F(AssertTest, HooksAreEmptyByDefaultAndThenNothingHappens) {
    EXPECT_FALSE(corlith::overrideable::g_corlithAssertErrorLogFunc);
    EXPECT_FALSE(corlith::overrideable::g_corlithAssertFunc);
    EXPECT_FALSE(pplx_get_assert_function());
    // With both hooks empty nobody is told about the failure; the call must simply return.
    EXPECT_NO_THROW(corlith::assertImpl("file.cpp", 1, "fn", "false", "message"));
}

TEST_F(AssertTest, ComposedText) {
    struct Case {
        const char* expression;
        const char* message;
        const char* text;
    };
    // The " with message: " part appears only for a non-empty message. An empty expression is not
    // special: the prefix with its trailing blank is still reported.
    const Case cases[] = {
        {"mFileUtils", "", "Assertion failed: mFileUtils"},
        {"false", "Not implemented!", "Assertion failed: false with message: Not implemented!"},
        {"!hostUri.empty()", "", "Assertion failed: !hostUri.empty()"},
        {"", "", "Assertion failed: "},
    };
    installLogHook();
    installAssertHook();
    for (const Case& c : cases) {
        // Both lists are emptied for each case, so that index 0 below is the call made for this
        // case.
        mLogCalls.clear();
        mAssertCalls.clear();
        corlith::assertImpl("InstallerCore.cpp", 42, "init", c.expression, c.message);
        // A fatal check, because the lines below index element 0 and must not run on an empty
        // list.
        ASSERT_EQ(mLogCalls.size(), 1u) << c.expression;
        EXPECT_EQ(mLogCalls[0].text, c.text);
        EXPECT_EQ(mLogCalls[0].line, 42);
        EXPECT_EQ(mLogCalls[0].file, "InstallerCore.cpp");
        EXPECT_EQ(mLogCalls[0].function, "init");
        // The assertion hook gets the raw parts, not the composed text.
        ASSERT_EQ(mAssertCalls.size(), 1u);
        EXPECT_EQ(mAssertCalls[0].file, "InstallerCore.cpp");
        EXPECT_EQ(mAssertCalls[0].line, 42);
        EXPECT_EQ(mAssertCalls[0].function, "init");
        EXPECT_EQ(mAssertCalls[0].expression, c.expression);
        EXPECT_EQ(mAssertCalls[0].message, c.message);
    }
}

TEST_F(AssertTest, LogHookRunsBeforeAssertHook) {
    // Installed in the reverse of the expected order, so that "log" coming first can only be due
    // to assertImpl and not to the order of installation.
    installAssertHook();
    installLogHook();
    corlith::assertImpl("f", 1, "g", "x", "");
    EXPECT_EQ(mOrder, (std::vector<std::string>{"log", "assert"}));
}

TEST_F(AssertTest, EachHookWorksAlone) {
    installLogHook();
    corlith::assertImpl("f", 1, "g", "mFileUtils", "");
    ASSERT_EQ(mLogCalls.size(), 1u);
    EXPECT_EQ(mLogCalls[0].text, "Assertion failed: mFileUtils");

    // From here only the assert hook is set: the log list must stay at the one call made above
    // while the second assertion reaches the other list.
    corlith::overrideable::g_corlithAssertErrorLogFunc = nullptr;
    installAssertHook();
    corlith::assertImpl("f", 2, "g", "false", "Not implemented!");
    EXPECT_EQ(mLogCalls.size(), 1u);
    ASSERT_EQ(mAssertCalls.size(), 1u);
    EXPECT_EQ(mAssertCalls[0].message, "Not implemented!");
}

TEST_F(AssertTest, ExceptionFromAHookReachesTheCaller) {
    corlith::overrideable::g_corlithAssertErrorLogFunc = [](const std::string&, int, const std::string&,
                                                            const std::string&) { throw std::runtime_error("stop"); };
    // The log hook runs first and throws, so this hook is installed to show that it is then not
    // reached.
    installAssertHook();
    EXPECT_THROW(corlith::assertImpl("f", 1, "g", "x", ""), std::runtime_error);
    EXPECT_TRUE(mAssertCalls.empty());
}

TEST_F(AssertTest, MacroReportsOnlyFalseConditionsWithTheSiteAndGoesOn) {
    installAssertHook();
    int evaluations = 0;
    // Counts its calls, since a macro that used its condition twice would repeat side effects. Two
    // macros with one call each must give 2.
    auto check = [&evaluations](bool value) {
        ++evaluations;
        return value;
    };
    CORLITH_ASSERT(check(true));
    EXPECT_TRUE(mAssertCalls.empty());

    // Names the line of the macro below, so the two lines must stay adjacent.
    const int line = __LINE__ + 1;
    CORLITH_ASSERT_MSG(check(false), "Not implemented!");
    ASSERT_EQ(mAssertCalls.size(), 1u);
    EXPECT_EQ(evaluations, 2);
    // The macro hands over the source text of its condition, not the value.
    EXPECT_EQ(mAssertCalls[0].expression, "check(false)");
    EXPECT_EQ(mAssertCalls[0].message, "Not implemented!");
    EXPECT_EQ(mAssertCalls[0].line, line);
    EXPECT_EQ(mAssertCalls[0].file, __FILE__);
    // gtest compiles a test's body as a member function named TestBody, and that is the function
    // the macro sees.
    EXPECT_EQ(mAssertCalls[0].function, "TestBody");
}

TEST_F(AssertTest, TaskLibraryHookIsSetAndReplaced) {
    std::string seen;
    pplx_set_assert_function([&seen](const std::string&, int line, const std::string& function,
                                     const std::string& expression, const std::string& message) {
        seen = function + "|" + std::to_string(line) + "|" + expression + "|" + message;
    });
    ASSERT_TRUE(pplx_get_assert_function());
    // The hook is fetched and called directly, so no task has to fail for this test.
    pplx_get_assert_function()("pplxtasks.h", 971, "~_ExceptionHolder", "_M_stdException != 0", "boom");
    EXPECT_EQ(seen, "~_ExceptionHolder|971|_M_stdException != 0|boom");

    pplx_set_assert_function(nullptr);
    EXPECT_FALSE(pplx_get_assert_function());
    // The two assertion paths are separate.
    EXPECT_FALSE(corlith::overrideable::g_corlithAssertFunc);
}

}  // namespace
