#include "Core/SourceLocation.h"

#include <ostream>
#include <sstream>

#include "Core/ExternalInputContextStore.h"
#include "Core/ExternalInputHint.h"

namespace corlith {
namespace source {

location location::current(const char* file, int line, const char* function) {
    location result;
    result.file = file ? file : "";
    result.function = function ? function : "";
    result.line = line;
    auto hint = external_input::hint::getExternalInputHint();
    auto store = external_input::context_store::getStore();
    // Both travel together, or neither: work started here carries the thread's whole
    // external-input context, and a location made without one costs no allocation.
    if (hint || !store.expired()) {
        result.hint = std::move(hint);
        result.store = std::move(store);
    }
    return result;
}

std::string location::to_string() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const location& loc) {
    os << "source location:"
       << " function=" << loc.function << " file=" << loc.file << " line=" << loc.line;
    if (loc.hint && !loc.hint->getHintName().empty()) {
        os << " externalInputHint=" << *loc.hint;
    }
    return os;
}

}  // namespace source
}  // namespace corlith
