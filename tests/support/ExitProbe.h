#pragma once

// Tells whether a process-wide object is destroyed while the process exits. Worker threads
// may still use such objects then, so they must never be destroyed: a hook set to a
// function that holds a probe keeps the probe alive for as long as the hook lives. When the
// last holder goes, the probe names itself on standard error and ends the process with
// kProbeDestroyed, so an exit that destroys the hook cannot end with 0.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace testsupport {

constexpr int kProbeDestroyed = 3;

class ExitProbe {
public:
    static std::shared_ptr<ExitProbe> make(std::string name) { return std::make_shared<ExitProbe>(std::move(name)); }

    explicit ExitProbe(std::string name) : mName(std::move(name)) {}
    ~ExitProbe() {
        std::fprintf(stderr, "destroyed at exit: %s\n", mName.c_str());
        std::fflush(stderr);
        _exit(kProbeDestroyed);
    }
    ExitProbe(const ExitProbe&) = delete;
    ExitProbe& operator=(const ExitProbe&) = delete;

private:
    std::string mName;
};

}  // namespace testsupport
