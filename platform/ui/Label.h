#pragma once

#include "platform/ui/AttributedString.h"
#include "platform/ui/View.h"

namespace platform::ui {

// A text field that only shows text. Plain text takes the label's own attributes; an
// attributed text brings its own. Long text wraps at the label's width.
class Label : public View {
public:
    Label() = default;
    explicit Label(const Rect& frame) : View(frame) {}

    const std::string& text() const { return mText.text; }
    // Shows `text` with the label's attributes.
    void setText(const std::string& text);
    const AttributedString& attributedText() const { return mText; }
    void setAttributedText(const AttributedString& text);

    // The attributes plain text is shown with; setting them restyles the current text.
    const TextAttributes& textAttributes() const { return mAttributes; }
    void setTextAttributes(const TextAttributes& attributes);

    TextAlignment alignment() const { return mAlignment; }
    void setAlignment(TextAlignment alignment);

private:
    AttributedString mText;
    TextAttributes mAttributes;
    TextAlignment mAlignment = TextAlignment::Leading;
};

}  // namespace platform::ui
