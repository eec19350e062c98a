#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Image.h"

namespace platform::ui {

class Button;
class ImageView;
class Label;
class View;
class Window;

// Responses a sheet ends with.
constexpr long kModalResponseStop = -1000;       // ended from code
constexpr long kAlertFirstButtonReturn = 1000;   // the first button added
constexpr long kAlertSecondButtonReturn = 1001;  // the second button added
constexpr long kAlertThirdButtonReturn = 1002;

// A message with an icon, an explanation and buttons, shown as a sheet on a window.
// The first button added answers the Return key and has the focus when the sheet is shown;
// Tab walks the buttons. Make alerts with std::make_shared: the buttons reach their alert
// through a weak reference. Main thread only.
class Alert : public std::enable_shared_from_this<Alert> {
public:
    Alert();
    ~Alert();

    const std::optional<Image>& icon() const { return mIcon; }
    void setIcon(std::optional<Image> icon);
    const std::string& messageText() const { return mMessageText; }
    void setMessageText(const std::string& text);
    const std::string& informativeText() const { return mInformativeText; }
    void setInformativeText(const std::string& text);

    // The n-th button added ends the sheet with kAlertFirstButtonReturn + n.
    std::shared_ptr<Button> addButton(const std::string& title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return mButtons; }
    // The response Escape ends the sheet with when no button has Escape as its key
    // equivalent; without one Escape does nothing.
    const std::optional<long>& escapeResponse() const { return mEscapeResponse; }
    void setEscapeResponse(std::optional<long> response) { mEscapeResponse = response; }

    // Shows the alert as a sheet on `window` (see Window::beginSheet).
    void beginSheetModal(Window& window, std::function<void(long response)> completion);

    // The panel the alert is drawn in; null until the alert is first shown.
    const std::shared_ptr<View>& window() const { return mPanel; }
    // Shown as a sheet on a window that is itself visible.
    bool isWindowVisible() const;

    // Called by the window that shows or ends the sheet.
    void attachToWindow(Window* window);
    static constexpr double kPanelWidth = 420;

private:
    void buildPanel();

    std::optional<Image> mIcon;
    std::string mMessageText;
    std::string mInformativeText;
    std::vector<std::shared_ptr<Button>> mButtons;
    std::optional<long> mEscapeResponse;
    std::shared_ptr<View> mPanel;
    std::shared_ptr<ImageView> mIconView;
    std::shared_ptr<Label> mMessageLabel;
    std::shared_ptr<Label> mInformativeLabel;
    Window* mSheetParent = nullptr;
};

}  // namespace platform::ui
