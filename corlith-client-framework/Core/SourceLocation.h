#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace corlith {
namespace external_input {
class hint;
class context_store;
}  // namespace external_input

namespace source {

// The call site that started a piece of asynchronous work, with the external-input
// hint and context store that were current on that thread when it was made.
// `file` and `function` are not owned: pass literals (__FILE__, __func__).
struct location {
    const char* file = "";
    const char* function = "";
    std::shared_ptr<const external_input::hint> hint;
    std::weak_ptr<external_input::context_store> store;
    int32_t line = 0;

    static location current(const char* file, int line, const char* function);

    std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const location& loc);

}  // namespace source
}  // namespace corlith

// The location of the line that uses it.
#define CORLITH_LOCATION ::corlith::source::location::current(__FILE__, __LINE__, __func__)
