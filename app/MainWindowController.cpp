/*
 * Builds the installer window with its background image, swaps that image as views change, and
 * decides what a request to close leads to. loadWindow creates the window and mBackground
 * together, and windowDidLoad makes this object the window's delegate, which is how close requests
 * reach windowShouldClose. The answer depends on mDelegate, held weakly: close now, leave the
 * ending to the run's own exit, or ask through a sheet whose second button calls stopInstaller.
 */
#include "app/MainWindowController.h"

#include "Core/LogMacros.h"
#include "app/InstallerViewStyle.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/Localization.h"
#include "platform/ui/View.h"

namespace ui = platform::ui;

namespace {

const char* backgroundImageName(WindowBackground background) {
    switch (background) {
        case WindowBackground::Installing: return "gradient-installing";
        case WindowBackground::Downloading: return "gradient-downloading";
        case WindowBackground::Opening: return "gradient-opening";
        case WindowBackground::AlreadyInstalled: return "gradient-opening";
        case WindowBackground::Failure: return "gradient-error";
    }
    return "gradient-downloading";
}

}  // namespace

MainWindowController::MainWindowController() = default;

MainWindowController::~MainWindowController() = default;

std::unique_ptr<ui::Window> MainWindowController::loadWindow() {
    ui::Size size = installer_style::viewSize();
    auto window = std::make_unique<ui::Window>(size);
    mBackground = std::make_shared<ui::ImageView>(ui::Rect(0, 0, size.width, size.height));
    mBackground->setIdentifier("background");
    mBackground->setScaling(ui::ImageScaling::AxesIndependently);
    mBackground->setFillsSuperview(true);
    mBackground->setAccessibilityHidden(true);
    mBackground->setImage(ui::Image::named("gradient-downloading"));
    window->contentView()->addSubview(mBackground);
    return window;
}

void MainWindowController::windowDidLoad() {
    ui::Window* w = window();
    w->setTitle(ui::localizedString("Halvo Installer"));
    w->setBackgroundColor(ui::Color{0, 0, 0, 1.0});
    // weak_from_this is empty unless a shared_ptr already owns this object, and the window would
    // then have no delegate to ask before closing.
    w->setDelegate(weak_from_this());
}

bool MainWindowController::windowShouldClose(ui::Window& window) {
    auto delegate = mDelegate.lock();
    if (!delegate) return true;
    // The result is inverted: true from endRunOnWindowClose means the run ends by itself, so the
    // window must refuse to close here.
    if (!delegate->shouldDisplayQuitInstallerAlert()) return !delegate->endRunOnWindowClose();
    if (!window.isVisible()) {
        // Nobody can answer a sheet on a window that is not on screen (a silent run asked to
        // end by a signal): take the request as the answer "Quit".
        CORLITH_LOG_INFO("Quit requested while the window is hidden: stopping the installer");
        delegate->stopInstaller();
        return false;
    }
    showQuitInstallerAlert();
    return false;
}

void MainWindowController::showQuitInstallerAlert() {
    // Built once and reused for later requests. The order of the addButton calls matters, because
    // the handler below recognises "Quit" as the second button.
    if (!mQuitInstallerAlert) {
        mQuitInstallerAlert = std::make_shared<ui::Alert>();
        mQuitInstallerAlert->setIcon(ui::Image::named("05-close"));
        mQuitInstallerAlert->addButton(ui::localizedString("Continue Installation"));
        mQuitInstallerAlert->addButton(ui::localizedString("Quit"));
        // Escape backs out of a question, as everywhere: the installation goes on.
        mQuitInstallerAlert->setEscapeResponse(ui::kAlertFirstButtonReturn);
        mQuitInstallerAlert->setMessageText(ui::localizedString("Quit Halvo Installation?"));
        mQuitInstallerAlert->setInformativeText(ui::localizedString(
            "Halvo app installation is still in progress. If you quit now, the installation will be cancelled."));
    }
    ui::Window* w = window();
    if (!w) return;
    // The handler captures a weak copy of the delegate and not this, so an answer that arrives
    // after either is gone stops nothing and touches no freed object.
    std::weak_ptr<MainWindowControllerDelegate> weakDelegate = mDelegate;
    mQuitInstallerAlert->beginSheetModal(*w, [weakDelegate](long response) {
        if (response != ui::kAlertSecondButtonReturn) return;
        if (auto delegate = weakDelegate.lock()) delegate->stopInstaller();
    });
}

void MainWindowController::checkDismissQuitInstallerAlert() {
    if (!mQuitInstallerAlert || !mQuitInstallerAlert->window() || !mQuitInstallerAlert->isWindowVisible()) return;
    ui::Application* app = ui::Application::current();
    ui::Window* mainWindow = app ? app->mainWindow() : nullptr;
    // kModalResponseStop is not the second button's response, so ending the sheet this way does
    // not stop the installer.
    if (mainWindow) mainWindow->endSheet(*mQuitInstallerAlert, ui::kModalResponseStop);
}

void MainWindowController::updateBackground(WindowBackground background) {
    window();  // the background view comes with the window
    auto image = ui::Image::named(backgroundImageName(background));
    // Failure in a right-to-left interface, for example, gives "gradient-error" mirrored. When no
    // image is found the flip is skipped, since there is nothing to dereference.
    if (image && ui::userInterfaceLayoutDirection() == ui::LayoutDirection::RightToLeft) image = flipImage(*image);
    mBackground->setImage(image);
}

ui::Image MainWindowController::flipImage(const ui::Image& image) const { return image.mirrored(); }
