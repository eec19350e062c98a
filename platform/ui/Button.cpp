/*
 * Holds a button's state: each setter stores its value and calls didChange, even when the value is
 * the same as before. A plain title clears the attributed one, while an attributed title also
 * fills the plain one, so title() answers in both cases.
 */
#include "platform/ui/Button.h"

namespace platform::ui {

void Button::setTitle(const std::string& title) {
    mTitle = title;
    mAttributedTitle.reset();
    didChange();
}

void Button::setAttributedTitle(const AttributedString& title) {
    mTitle = title.text;
    mAttributedTitle = title;
    didChange();
}

void Button::setImage(std::optional<Image> image) {
    mImage = std::move(image);
    didChange();
}

void Button::setImagePosition(ImagePosition position) {
    mImagePosition = position;
    didChange();
}

void Button::setImageHugsTitle(bool hugs) {
    mImageHugsTitle = hugs;
    didChange();
}

void Button::setStyle(ButtonStyle style) {
    mStyle = style;
    didChange();
}

void Button::setKeyEquivalent(const std::string& key) {
    mKeyEquivalent = key;
    didChange();
}

void Button::setEnabled(bool enabled) {
    mEnabled = enabled;
    didChange();
}

bool Button::performClick() {
    if (!mEnabled || isHiddenOrHasHiddenAncestor() || !mAction) return false;
    // The action may replace the view this button lives in; keep the button until it returns.
    auto self = shared_from_this();
    // Runs a copy, because the action may call setAction on this button and so replace the
    // function that is still executing.
    auto action = mAction;
    action();
    return true;
}

}  // namespace platform::ui
