#pragma once

// The termination signals a test sends, one case each, read from the table the program itself
// holds and takes: a signal added there is tried everywhere at once. The table's own content
// is pinned by ApplicationTest.

#include <string.h>

#include <string>
#include <vector>

#include "platform/ui/TerminationSignals.h"

namespace testsupport {

struct TerminationSignalCase {
    std::string name;  // "SIGTERM"
    int signal;
};

inline std::vector<TerminationSignalCase> terminationSignalCases() {
    std::vector<TerminationSignalCase> cases;
    for (const int signal : platform::ui::terminationSignals()) {
        const char* abbreviation = sigabbrev_np(signal);
        cases.push_back({std::string("SIG") + (abbreviation ? abbreviation : std::to_string(signal)), signal});
    }
    return cases;
}

}  // namespace testsupport
