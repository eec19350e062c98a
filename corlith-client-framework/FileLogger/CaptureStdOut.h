#pragma once

#include <cstdint>

namespace corlith {
namespace CaptureStdOut {

// What a file logger does with the process's standard output and error at set-up.
enum class StdOutConfig : int32_t {
    File = 0,  // captured into the log folder's capture file
    Null = 1,  // discarded
    None = 2,  // left alone
};

}  // namespace CaptureStdOut
}  // namespace corlith
