#pragma once

#include <string>

#include "platform/ui/Color.h"

namespace platform::ui {

enum class FontWeight {
    Light,
    Regular,
    Medium,
    Semibold,
    Bold,
};

enum class TextAlignment {
    Leading,
    Center,
    Trailing,
};

// How a whole text is drawn. The system font is used throughout; only its size and weight
// change.
struct TextAttributes {
    double fontSize = 13;  // in window units
    FontWeight weight = FontWeight::Regular;
    Color color = Color::black();
    double lineSpacing = 0;  // extra space between lines, in window units
};

inline bool operator==(const TextAttributes& a, const TextAttributes& b) {
    return a.fontSize == b.fontSize && a.weight == b.weight && a.color == b.color && a.lineSpacing == b.lineSpacing;
}

// A text with one set of attributes over its whole length: all our labels and titles need.
struct AttributedString {
    std::string text;  // UTF-8
    TextAttributes attributes;
};

}  // namespace platform::ui
