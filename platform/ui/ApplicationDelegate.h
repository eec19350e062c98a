#pragma once

namespace platform::ui {

enum class TerminateReply {
    Cancel = 0,  // the application goes on
    Now = 1,     // the application ends
};

// Told about the application's life. All calls on the main thread.
class IApplicationDelegate {
public:
    virtual ~IApplicationDelegate() = default;
    // Once, when the loop has started.
    virtual void applicationDidFinishLaunching() = 0;
    // Every request to end the application (Ctrl+Q, a termination signal, the last window
    // closing) comes here first.
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
    // A termination signal (SIGHUP, SIGINT, SIGQUIT or SIGTERM): whoever sent it cannot answer
    // a question. The default treats it as any other request to end.
    virtual TerminateReply applicationShouldTerminateAfterSignal() { return applicationShouldTerminate(); }
    // Whether closing the last visible window ends the application.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    // Right before the loop ends for good.
    virtual void applicationWillTerminate() {}
};

}  // namespace platform::ui
