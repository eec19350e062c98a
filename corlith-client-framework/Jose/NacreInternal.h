#pragma once

// Shared by the nacre sources only.

#include "Jose/Nacre.h"

namespace nacre_internal {

void setError(nacre_error* error, nacre_error_code code, const char* function, const char* file, unsigned long line);

}  // namespace nacre_internal

// Records the failure site in the caller's error record, when there is one.
#define NACRE_SET_ERROR(error, code, function) \
    ::nacre_internal::setError((error), (code), (function), __FILE__, __LINE__)
