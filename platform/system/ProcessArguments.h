#pragma once

#include <string>
#include <vector>

// Errors: nothing here fails with an error code.
namespace platform {

// The arguments the process was started with, the program path first.
// `main` saves them at once; until then (or after an empty save) they are read from
// /proc/self/cmdline. Saving is meant for start-up, reading works from any thread.
void saveProcessArguments(int argc, const char* const* argv);
std::vector<std::string> processArguments();

}  // namespace platform
