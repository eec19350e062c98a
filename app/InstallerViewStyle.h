#pragma once

#include "platform/ui/AttributedString.h"
#include "platform/ui/Geometry.h"

// The measures and type every installer view shares: the views fill the window's content
// and put white text on the dark gradients.
namespace installer_style {

inline platform::ui::Size viewSize() { return platform::ui::Size{600, 400}; }

inline platform::ui::TextAttributes titleAttributes() {
    return platform::ui::TextAttributes{22, platform::ui::FontWeight::Semibold, platform::ui::Color::white(), 0};
}

inline platform::ui::TextAttributes captionAttributes() {
    return platform::ui::TextAttributes{13, platform::ui::FontWeight::Medium, platform::ui::Color::white(0.8), 0};
}

// Centres a block of `width` in the view.
inline double centredX(double width) { return (viewSize().width - width) / 2; }

}  // namespace installer_style
