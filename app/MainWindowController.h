#pragma once

#include "app/WindowBackground.h"

#include <memory>
#include <string>

#include "app/MainWindowControllerDelegate.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowController.h"

namespace platform::ui {
class Alert;
class ImageView;
}  // namespace platform::ui

// The installer's one window: a gradient background behind whichever view the coordinator
// shows, and the alert that asks before an installation is abandoned. Make it with
// std::make_shared (the window reaches it weakly). Main thread only.
class MainWindowController : public platform::ui::WindowController,
                             public platform::ui::IWindowDelegate,
                             public std::enable_shared_from_this<MainWindowController> {
public:
    MainWindowController();
    ~MainWindowController() override;

    std::string windowNibName() const { return "MainWindowController"; }

    void setDelegate(std::weak_ptr<MainWindowControllerDelegate> delegate) { mDelegate = std::move(delegate); }

    // Closing while an installation runs shows the quit alert instead; on any other view it
    // ends the run through its own exit, which sends the held result first.
    bool windowShouldClose(platform::ui::Window& window) override;
    void showQuitInstallerAlert();
    // Ends the quit alert without an answer when it is on screen.
    void checkDismissQuitInstallerAlert();
    // The background for a view, mirrored in a right-to-left interface; a value outside the
    // enumeration gets the downloading one.
    void updateBackground(WindowBackground background);
    platform::ui::Image flipImage(const platform::ui::Image& image) const;

    const std::shared_ptr<platform::ui::Alert>& quitInstallerAlert() const { return mQuitInstallerAlert; }
    const std::shared_ptr<platform::ui::ImageView>& background() const { return mBackground; }

protected:
    std::unique_ptr<platform::ui::Window> loadWindow() override;
    void windowDidLoad() override;

private:
    std::weak_ptr<MainWindowControllerDelegate> mDelegate;
    std::shared_ptr<platform::ui::Alert> mQuitInstallerAlert;
    std::shared_ptr<platform::ui::ImageView> mBackground;
};
