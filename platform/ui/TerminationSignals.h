#pragma once

#include <vector>

namespace platform::ui {

// The signals by which a terminal, a session or a user ends a program: the terminal closed or
// the session ended (SIGHUP), Ctrl+C (SIGINT), Ctrl+\ (SIGQUIT), and what `kill` and a shutdown
// send (SIGTERM). Each one, whichever it is, is an ordinary termination request on the main
// thread; none of them ends the process by its default action. One table, which the loop
// without a window and the window's loop both read. Only a SIGHUP the process was started
// with ignored stays ignored (that is what nohup is for); SIGINT, SIGQUIT and SIGTERM end the
// run even when a script started it in the background with them ignored.
const std::vector<int>& terminationSignals();

// Holds the termination signals from now on: blocks them in the calling thread, so that every
// thread it starts later inherits the block, and opens the descriptor they are taken from. A
// signal that comes before a loop runs waits for it instead of ending the process. Call it
// first thing in main, before any thread starts (a thread started before keeps the default
// actions; a child started through platform::Process gets them back). Once per process: later
// calls do nothing. Programs started without it get it when their loop first runs.
void holdTerminationSignals();

// Readable while a termination signal waits to be taken; -1 when the signals are not held.
int terminationSignalDescriptor();

// True when at least one termination signal came since the last call; takes all that wait.
bool takeTerminationRequest();

}  // namespace platform::ui
