#include "Core/Assert.h"

#include <utility>

namespace corlith {

namespace overrideable {
AssertErrorLogFunc g_corlithAssertErrorLogFunc;
AssertFunc g_corlithAssertFunc;
}  // namespace overrideable

void assertImpl(const std::string& file, int line, const std::string& function, const std::string& expression,
                const std::string& message) {
    // The text is composed only when somebody listens; the installer leaves both hooks empty.
    if (overrideable::g_corlithAssertErrorLogFunc) {
        std::string text = "Assertion failed: " + expression;
        if (!message.empty()) {
            text += " with message: ";
            text += message;
        }
        overrideable::g_corlithAssertErrorLogFunc(text, line, file, function);
    }
    if (overrideable::g_corlithAssertFunc) {
        overrideable::g_corlithAssertFunc(file, line, function, expression, message);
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
