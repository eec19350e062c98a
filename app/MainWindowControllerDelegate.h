#pragma once

// What the main window asks of whoever runs its views. Main thread.
class MainWindowControllerDelegate {
public:
    virtual ~MainWindowControllerDelegate() = default;
    // The user chose "Quit" in the quit alert.
    virtual void stopInstaller() = 0;
    // Whether closing the window must ask the user first (an installation is under way).
    virtual bool shouldDisplayQuitInstallerAlert() = 0;
};
