#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Threads of the own process: ids, names, signals and stack traces.
//
// Thread ids are the kernel's system-wide ids. The id of another thread is known only
// when that thread has registered itself, which it does the first time it asks for its
// own id or sets its name (the registration ends with the thread). The kernel keeps 15
// bytes of a thread name; the full name given to setCurrentThreadName is kept here and
// is what the name queries answer. Every function may be called from any thread; the
// registry lives for the whole process, even while it exits.
namespace platform {
namespace thread {

using Handle = std::thread::native_handle_type;

// Longest name the kernel keeps, in bytes.
constexpr std::size_t kKernelNameLength = 15;

int processId();
Handle currentHandle();
// The calling thread's system-wide id; registers the thread.
int currentId();
// The id of a registered thread, 0 when it is not known.
int idOf(Handle thread);
// The handle of a registered thread, a default handle when it is not known.
Handle handleOf(int id);
// The ids of every thread of the process in the kernel's order; false and `error` set
// (errno) when they can not be read.
bool listIds(std::vector<int>& ids, int& error);

// Names the calling thread: the kernel gets the name cut to 15 bytes (at a character
// boundary), the registry keeps it whole. False and `error` set when the kernel refuses.
bool setCurrentName(const std::string& name, int& error);
// The calling thread's full name, or the kernel's name when none was set here.
std::string currentName();
// The full name of a thread of this process, or its kernel name; false and `error`
// set when the thread does not exist.
bool nameOf(int id, std::string& name, int& error);

// Sends `signalNumber` (0 only tests that the thread exists) to a thread of this
// process; 0 or the error number.
int sendSignal(int id, int signalNumber);

// The text of an error number.
std::string errorMessage(int error);

// Stack traces of other threads: a signal makes the target thread copy its return
// addresses into a buffer prepared beforehand and post a semaphore; the handler does
// nothing else (no lock, no allocation, no other code), so it can not block its thread.
int stackTraceSignal();
// Installs the handler; false and `result`/`error` (the call's return value and errno)
// when the system refuses. Safe to call more than once.
bool installStackTraceHandler(int& result, int& error);

enum class CaptureStatus {
    Captured,     // the frames were taken
    SignalFailed, // the signal could not be sent (signalError says why)
    NotStarted,   // the thread did not react within the start wait
    NotFinished,  // the thread started but did not finish within the finish wait
    Busy,         // an earlier capture is still under way on its thread
};

struct CaptureResult {
    CaptureStatus status = CaptureStatus::NotStarted;
    int signalError = 0;
    // Symbolised frames, innermost first.
    std::vector<std::string> frames;
};

// Takes up to `maxFrames` (at most 100) frames of thread `id`. The caller of the own
// thread's id gets its frames directly. Captures are serialised; each waits at most
// `startWait` for the thread to react and then `finishWait` for it to finish.
CaptureResult captureStackTrace(int id, std::chrono::milliseconds startWait, std::chrono::milliseconds finishWait);

}  // namespace thread
}  // namespace platform
