/*
 * Keeps the shown text apart from the label's own attributes and reports each change through
 * didChange.
 */
#include "platform/ui/Label.h"

namespace platform::ui {

void Label::setText(const std::string& text) { setAttributedText(AttributedString{text, mAttributes}); }

void Label::setAttributedText(const AttributedString& text) {
    mText = text;
    didChange();
}

void Label::setTextAttributes(const TextAttributes& attributes) {
    mAttributes = attributes;
    // Restyles even a text that brought its own attributes.
    mText.attributes = attributes;
    didChange();
}

void Label::setAlignment(TextAlignment alignment) {
    mAlignment = alignment;
    didChange();
}

}  // namespace platform::ui
