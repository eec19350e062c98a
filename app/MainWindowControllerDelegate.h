#pragma once

// What the main window asks of whoever runs its views. Main thread.
class MainWindowControllerDelegate {
public:
    virtual ~MainWindowControllerDelegate() = default;
    // The user chose "Quit" in the quit alert.
    virtual void stopInstaller() = 0;
    // Whether closing the window must ask the user first (an installation is under way).
    virtual bool shouldDisplayQuitInstallerAlert() = 0;
    // The window is to close with nothing under way to ask about (a failure view, say):
    // true when the run ends by its own exit instead, which sends the run's held result with
    // the same delay as the failure view's "Close", so the window must not end the
    // application at once; false lets it close now.
    virtual bool endRunOnWindowClose() = 0;
};
