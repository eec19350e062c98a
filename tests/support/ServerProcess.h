#pragma once

#include <memory>
#include <system_error>

#include "platform/system/Process.h"

namespace testsupport {

// Starts a server a test or a benchmark runs for itself (nginx, squid, a session bus, the
// local upgrade service): every one goes through here, so none outlives the program that
// started it, however that program ends (a signal, SIGKILL, a crash). Start it from the
// thread that owns it (see ProcessOptions::endsWithCaller).
inline std::error_code startServer(platform::ProcessOptions options, std::unique_ptr<platform::Process>& server) {
    options.endsWithCaller = true;
    return platform::Process::start(options, server);
}

}  // namespace testsupport
