#pragma once

// The gradient behind the installer's views, one per view; mirrored in a right-to-left
// interface (MainWindowController::updateBackground).
enum class WindowBackground {
    Installing = 0,
    Downloading = 1,
    Opening = 2,
    AlreadyInstalled = 3,  // drawn as Opening
    Failure = 4,
};
