#pragma once

#include <functional>
#include <string>

namespace corlith {

// Reports a failed expectation of framework code. It never stops the program: it composes
// "Assertion failed: <expression>" (plus " with message: <message>" when the message is not
// empty), hands that text with line, file and function to g_corlithAssertErrorLogFunc, then
// the five raw values to g_corlithAssertFunc, each only when set, in that order. With both
// hooks empty it has no effect. It throws nothing itself; an exception thrown by a hook
// reaches the asserting code. Callable from any thread.
void assertImpl(const std::string& file, int line, const std::string& function, const std::string& expression,
                const std::string& message);

namespace overrideable {

using AssertErrorLogFunc =
    std::function<void(const std::string& text, int line, const std::string& file, const std::string& function)>;
using AssertFunc = std::function<void(const std::string& file, int line, const std::string& function,
                                      const std::string& expression, const std::string& message)>;

// Both empty after static initialisation. They are read without a lock: set them during
// start-up, before other threads can assert, and make them safe to call from any thread.
// Never destroyed: task workers may still assert while the process exits.
extern AssertErrorLogFunc& g_corlithAssertErrorLogFunc;
extern AssertFunc& g_corlithAssertFunc;

}  // namespace overrideable
}  // namespace corlith

// The hook through which a task library reports a stored task exception that nobody
// observed (file, line, function, expression, message). Empty unless set.
// Note: the stock task library we build against never calls this hook; it exists so an
// embedding application can install the same handler it would for a library that does,
// and unobserved task exceptions are simply dropped meanwhile.
using pplx_assert_function = std::function<void(const std::string& file, int line, const std::string& function,
                                                const std::string& expression, const std::string& message)>;
void pplx_set_assert_function(pplx_assert_function func);
pplx_assert_function& pplx_get_assert_function();

// Assertion sites: the condition is evaluated once and reported only when false; execution
// always continues after the check.
#define CORLITH_ASSERT_MSG(condition, message)                                          \
    do {                                                                                \
        if (!(condition)) {                                                             \
            ::corlith::assertImpl(__FILE__, __LINE__, __func__, #condition, (message)); \
        }                                                                               \
    } while (0)

#define CORLITH_ASSERT(condition) CORLITH_ASSERT_MSG(condition, std::string())
