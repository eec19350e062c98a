#include "Core/Assert.h"

#include <utility>

namespace corlith {

namespace {

// Made on first use and never destroyed: task workers report through them while the
// process exits.
overrideable::AssertErrorLogFunc& errorLogHook() {
    static auto* hook = new overrideable::AssertErrorLogFunc();
    return *hook;
}

overrideable::AssertFunc& assertHook() {
    static auto* hook = new overrideable::AssertFunc();
    return *hook;
}

}  // namespace

namespace overrideable {
AssertErrorLogFunc& g_corlithAssertErrorLogFunc = errorLogHook();
AssertFunc& g_corlithAssertFunc = assertHook();
}  // namespace overrideable

void assertImpl(const std::string& file, int line, const std::string& function, const std::string& expression,
                const std::string& message) {
    // The text is composed only when somebody listens; the installer leaves both hooks empty.
    const overrideable::AssertErrorLogFunc& logHook = errorLogHook();
    if (logHook) {
        std::string text = "Assertion failed: " + expression;
        if (!message.empty()) {
            text += " with message: ";
            text += message;
        }
        logHook(text, line, file, function);
    }
    if (const overrideable::AssertFunc& hook = assertHook()) {
        hook(file, line, function, expression, message);
    }
}

}  // namespace corlith

namespace {
pplx_assert_function& pplxAssertHook() {
    static pplx_assert_function hook;
    return hook;
}
}  // namespace

void pplx_set_assert_function(pplx_assert_function func) { pplxAssertHook() = std::move(func); }

pplx_assert_function& pplx_get_assert_function() { return pplxAssertHook(); }
