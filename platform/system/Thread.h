#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Threads of the own process: ids, names, signals and stack traces.
//
// Thread ids are the kernel's system-wide ids. The id of another thread is known only
// when that thread has registered itself, which it does the first time it asks for its
// own id or sets its name (the registration ends with the thread). The kernel keeps 15
// bytes of a thread name; up to 63 bytes of the name given to setCurrentName are kept here
// and are what the name queries answer. Names are cut at a character boundary. Every
// function may be called from any thread; the registry lives for the whole process, even
// while it exits.
//
// Errors: operations that can fail return a std::error_code holding the system's error
// number (std::system_category()); their work, if any, comes back through the last out
// argument, which is defined if and only if the code is success.
namespace platform {
namespace thread {

using Handle = std::thread::native_handle_type;

// Longest name the kernel keeps, in bytes.
constexpr std::size_t kKernelNameLength = 15;
// Longest name kept, in bytes.
constexpr std::size_t kMaxNameLength = 63;

int processId();
Handle currentHandle();
// The calling thread's system-wide id; registers the thread.
int currentId();
// The id of a registered thread, 0 when it is not known.
int idOf(Handle thread);
// The handle of a registered thread, a default handle when it is not known.
Handle handleOf(int id);
// The ids of every thread of the process in the kernel's order.
std::error_code listIds(std::vector<int>& ids);

// Names the calling thread for good (as a thread of ours is named at its start): the kernel
// gets the name cut to 15 bytes, the registry keeps up to 63. Fails when the kernel refuses.
std::error_code setCurrentName(const std::string& name);
// Names the calling thread for one piece of work: the name queries answer `name` (up to 63
// bytes) at once, and the kernel is told only on a thread that has no name of its own from
// setCurrentName. A named thread taking one piece of work after another so keeps the name
// tools show for it (/proc/<pid>/task/*/comm), and costs no system call per piece. Fails when
// the kernel refuses.
std::error_code setCurrentWorkName(const std::string& name);
// Keeps the calling thread's kernel name as it is now from here on, as setCurrentName would
// without naming it: for a thread that is not ours (a caller's, which runs the manager's work
// while it waits for its answers), whose name in the tools belongs to whoever made it.
void keepCurrentKernelName();
// The calling thread's full name, or the kernel's name when none was set here.
std::string currentName();
// The full name of a thread of this process, or its kernel name; ESRCH (or the system's
// reason) when the thread does not exist.
std::error_code nameOf(int id, std::string& name);

// Sends `signalNumber` (0 only tests that the thread exists) to a thread of this process.
std::error_code sendSignal(int id, int signalNumber);

// Stack traces of other threads: a signal makes the target thread copy its return
// addresses into a buffer prepared beforehand and post a semaphore; the handler does
// nothing else (no lock, no allocation, no other code), so it can not block its thread.
int stackTraceSignal();
// Installs the handler; fails when the system refuses. Safe to call more than once.
std::error_code installStackTraceHandler();

enum class CaptureStatus {
    Captured,      // the frames were taken
    SignalFailed,  // the signal could not be sent (signalError says why)
    NotStarted,    // the thread did not react within the start wait
    NotFinished,   // the thread started but did not finish within the finish wait
    Busy,          // an earlier capture is still under way on its thread
};

struct CaptureResult {
    CaptureStatus status = CaptureStatus::NotStarted;
    std::error_code signalError;
    // Symbolised frames, innermost first.
    std::vector<std::string> frames;
};

// Takes up to `maxFrames` (at most 100) frames of thread `id`. The caller of the own
// thread's id gets its frames directly. Captures are serialised; each waits at most
// `startWait` for the thread to react and then `finishWait` for it to finish.
CaptureResult captureStackTrace(int id, std::chrono::milliseconds startWait, std::chrono::milliseconds finishWait);

}  // namespace thread
}  // namespace platform
