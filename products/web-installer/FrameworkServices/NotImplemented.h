#pragma once

#include <stdexcept>

namespace webinstaller {

// What the installer's stand-ins for framework services throw from an operation the
// installer does not offer.
constexpr const char* kNotImplementedText = "The method or operation is not implemented.";

[[noreturn]] inline void throwNotImplemented() { throw std::logic_error(kNotImplementedText); }

}  // namespace webinstaller
