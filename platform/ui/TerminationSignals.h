#pragma once

namespace platform::ui {

// SIGTERM and SIGINT turned into a flag the headless loop polls, so a signal becomes an
// ordinary termination request on the main thread. Install and remove on the main thread;
// the flag may be read from any thread.
void installTerminationSignalHandlers();
void removeTerminationSignalHandlers();
// True once for every burst of signals since the last call.
bool takeTerminationRequest();

}  // namespace platform::ui
