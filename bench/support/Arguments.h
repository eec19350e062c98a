#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

namespace bench_support {

// A bench runs for minutes and what it prints is kept as a figure's evidence, so an argument it
// does not take (a typo, `--help`) stops it with its usage instead of starting the whole run.
// `modes` are the single arguments it takes besides none. Returns the status to leave with, or
// nothing when the arguments are ones it takes.
inline std::optional<int> exitUnlessTaken(int argc, char** argv, std::initializer_list<const char*> modes,
                                          const char* usage) {
    if (argc <= 1) return std::nullopt;
    const std::string first = argv[1];
    if (argc == 2) {
        for (const char* mode : modes) {
            if (first == mode) return std::nullopt;
        }
    }
    const bool asked = argc == 2 && (first == "--help" || first == "-h");
    std::fprintf(asked ? stdout : stderr, "usage: %s\n", usage);
    return asked ? 0 : 2;
}

}  // namespace bench_support
