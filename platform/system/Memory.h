#pragma once

#include <cstddef>
#include <system_error>

// The process's own memory.
//
// Errors: the functions return a std::error_code holding the system's error number
// (std::system_category()); on failure nothing changed.
namespace platform {

// Makes the pages that hold [address, address + size) present and writable, as a first write
// to each would, without changing what they hold: a thread that writes them later does not
// wait for the system to supply them. Another thread may read and write them meanwhile.
// EINVAL where the system offers no such thing.
std::error_code prepareForWriting(void* address, std::size_t size);

}  // namespace platform
