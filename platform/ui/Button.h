#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/AttributedString.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class ButtonStyle {
    Push,  // a rounded button with a border
    Link,  // text (and image) only, no border
};

// Where a button's image sits beside its title, in the reading direction of the interface:
// leading is left in a left-to-right interface and right in a right-to-left one.
enum class ImagePosition {
    Leading,
    Trailing,
};

// A button: a title, an optional image, an action run on a click, and a key equivalent that
// runs the action from anywhere in its window ("\r" makes it the window's default button).
class Button : public View {
public:
    Button() = default;
    explicit Button(const Rect& frame) : View(frame) {}

    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& title);
    // A title with its own attributes; empty when the plain title is used.
    const std::optional<AttributedString>& attributedTitle() const { return mAttributedTitle; }
    void setAttributedTitle(const AttributedString& title);

    const std::optional<Image>& image() const { return mImage; }
    void setImage(std::optional<Image> image);
    ImagePosition imagePosition() const { return mImagePosition; }
    void setImagePosition(ImagePosition position);
    // Whether the image stays right beside the title rather than at the button's edge.
    bool imageHugsTitle() const { return mImageHugsTitle; }
    void setImageHugsTitle(bool hugs);

    ButtonStyle style() const { return mStyle; }
    void setStyle(ButtonStyle style);

    const std::string& keyEquivalent() const { return mKeyEquivalent; }
    void setKeyEquivalent(const std::string& key);
    bool isDefaultButton() const { return mKeyEquivalent == "\r"; }

    bool isEnabled() const { return mEnabled; }
    void setEnabled(bool enabled);

    // Runs on the main thread for every click or key equivalent.
    void setAction(std::function<void()> action) { mAction = std::move(action); }
    // Runs the action as a click would: only while the button is shown and enabled.
    // True when the action ran.
    bool performClick();

    bool acceptsFirstResponder() const override { return mEnabled; }

private:
    std::string mTitle;
    std::optional<AttributedString> mAttributedTitle;
    std::optional<Image> mImage;
    ImagePosition mImagePosition = ImagePosition::Leading;
    bool mImageHugsTitle = false;
    ButtonStyle mStyle = ButtonStyle::Push;
    std::string mKeyEquivalent;
    bool mEnabled = true;
    std::function<void()> mAction;
};

}  // namespace platform::ui
