/*
 * Places the visible subviews in a centred row or column, recomputing all positions whenever a
 * setting, the set of subviews or their visibility changes.
 */
#include "platform/ui/StackView.h"

#include "platform/ui/LayoutDirection.h"

namespace platform::ui {

void StackView::setOrientation(Orientation orientation) {
    mOrientation = orientation;
    layout();
}

void StackView::setSpacing(double spacing) {
    mSpacing = spacing;
    layout();
}

void StackView::layout() {
    bool horizontal = mOrientation == Orientation::Horizontal;
    bool rightToLeft = userInterfaceLayoutDirection() == LayoutDirection::RightToLeft;
    double length = 0;
    int shown = 0;
    for (auto& subview : subviews()) {
        if (subview->isHidden()) continue;
        length += horizontal ? subview->frame().width() : subview->frame().height();
        ++shown;
    }
    // Spacing lies only between shown subviews, so one alone adds none.
    if (shown > 1) length += mSpacing * (shown - 1);

    // In a width of 100, widths 20 and 30 with spacing 8 take 58, so the row starts at 21 and the
    // second subview at 49. Right to left, they land at 59 and 21. Content that is too long starts
    // at a negative position and overflows both ends equally.
    double position = ((horizontal ? frame().width() : frame().height()) - length) / 2;
    for (auto& subview : subviews()) {
        if (subview->isHidden()) continue;
        Size size = subview->frame().size;
        if (horizontal) {
            // A row reads from the leading edge: from the right in a right-to-left interface.
            double x = rightToLeft ? frame().width() - position - size.width : position;
            subview->setFrame(Rect(x, (frame().height() - size.height) / 2, size.width, size.height));
            position += size.width + mSpacing;
        } else {
            subview->setFrame(Rect((frame().width() - size.width) / 2, position, size.width, size.height));
            position += size.height + mSpacing;
        }
    }
}

}  // namespace platform::ui
