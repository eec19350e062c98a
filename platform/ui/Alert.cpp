#include "platform/ui/Alert.h"

#include <algorithm>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

constexpr double kMargin = 20;
constexpr double kIconSize = 64;
constexpr double kTextX = kMargin + kIconSize + 16;
constexpr double kButtonHeight = 28;
constexpr double kButtonSpacing = 10;

// A frame laid out from the left edge, placed from the leading edge of the panel: mirrored
// in a right-to-left interface, as the rest of the window is.
Rect leading(const Rect& frame) {
    if (userInterfaceLayoutDirection() != LayoutDirection::RightToLeft) return frame;
    return Rect(Alert::kPanelWidth - frame.maxX(), frame.minY(), frame.width(), frame.height());
}

double buttonWidth(const std::string& title) {
    // Wide enough for the title in the system font, never narrower than a standard button.
    return std::max(96.0, 7.5 * double(title.size()) + 32);
}

}  // namespace

Alert::Alert() = default;

Alert::~Alert() = default;

void Alert::setIcon(std::optional<Image> icon) {
    mIcon = std::move(icon);
    if (mIconView) mIconView->setImage(mIcon);
}

void Alert::setMessageText(const std::string& text) {
    mMessageText = text;
    if (mMessageLabel) mMessageLabel->setText(text);
}

void Alert::setInformativeText(const std::string& text) {
    mInformativeText = text;
    if (mInformativeLabel) mInformativeLabel->setText(text);
}

std::shared_ptr<Button> Alert::addButton(const std::string& title) {
    auto button = std::make_shared<Button>();
    button->setTitle(title);
    if (mButtons.empty()) button->setKeyEquivalent("\r");
    long response = kAlertFirstButtonReturn + long(mButtons.size());
    std::weak_ptr<Alert> weakAlert = weak_from_this();
    button->setAction([weakAlert, response] {
        auto alert = weakAlert.lock();
        if (alert && alert->mSheetParent) alert->mSheetParent->endSheet(*alert, response);
    });
    mButtons.push_back(button);
    if (mPanel) buildPanel();
    return button;
}

void Alert::beginSheetModal(Window& window, std::function<void(long)> completion) {
    window.beginSheet(shared_from_this(), std::move(completion));
}

bool Alert::isWindowVisible() const { return mPanel && mSheetParent && mSheetParent->isVisible(); }

void Alert::attachToWindow(Window* window) {
    mSheetParent = window;
    if (window && !mPanel) buildPanel();
}

void Alert::buildPanel() {
    if (!mPanel) {
        mPanel = std::make_shared<View>();
        mPanel->setIdentifier("alert");
        mPanel->setBackgroundColor(Color{0.93, 0.93, 0.94, 1});
        mPanel->setCornerRadius(10);
        mIconView = std::make_shared<ImageView>(leading(Rect(kMargin, kMargin, kIconSize, kIconSize)));
        mIconView->setAccessibilityHidden(true);
        mMessageLabel = std::make_shared<Label>(leading(Rect(kTextX, kMargin, kPanelWidth - kTextX - kMargin, 20)));
        mMessageLabel->setTextAttributes(TextAttributes{14, FontWeight::Bold, Color{0.11, 0.11, 0.12, 1}, 0});
        mInformativeLabel =
            std::make_shared<Label>(leading(Rect(kTextX, kMargin + 26, kPanelWidth - kTextX - kMargin, 52)));
        mInformativeLabel->setTextAttributes(TextAttributes{12, FontWeight::Regular, Color{0.2, 0.2, 0.22, 1}, 2});
        mPanel->addSubview(mIconView);
        mPanel->addSubview(mMessageLabel);
        mPanel->addSubview(mInformativeLabel);
    }
    mIconView->setImage(mIcon);
    mMessageLabel->setText(mMessageText);
    mInformativeLabel->setText(mInformativeText);

    // Buttons along the bottom edge, the first one at the trailing end as in every alert of
    // the system (rightmost left to right).
    double buttonsTop = kMargin + 26 + 52 + 16;
    double right = kPanelWidth - kMargin;
    for (auto& button : mButtons) {
        double width = buttonWidth(button->title());
        button->setFrame(leading(Rect(right - width, buttonsTop, width, kButtonHeight)));
        right -= width + kButtonSpacing;
        if (button->superview() != mPanel.get()) mPanel->addSubview(button);
    }
    // Tab walks the buttons in reading order, from the leading end to the trailing one (the
    // first button), then round again.
    for (size_t i = 0; i < mButtons.size(); ++i)
        mButtons[i]->setNextKeyView(mButtons[(i + mButtons.size() - 1) % mButtons.size()]);
    mPanel->setFrame(Rect(0, 0, kPanelWidth, buttonsTop + kButtonHeight + kMargin));
}

}  // namespace platform::ui
