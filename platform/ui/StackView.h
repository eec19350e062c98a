#pragma once

#include "platform/ui/View.h"

namespace platform::ui {

enum class Orientation {
    Horizontal,
    Vertical,
};

// Lines its subviews up one after another, each at its own size, with a fixed spacing,
// the whole row centred in the stack view. A horizontal row begins at the leading edge: the
// first subview is rightmost in a right-to-left interface. Hidden subviews take no room, so the others
// close up around them.
class StackView : public View {
public:
    StackView() = default;
    explicit StackView(const Rect& frame) : View(frame) {}

    Orientation orientation() const { return mOrientation; }
    void setOrientation(Orientation orientation);
    double spacing() const { return mSpacing; }
    void setSpacing(double spacing);

    void layout() override;

protected:
    void subviewVisibilityChanged(View& subview) override { layout(); }
    void subviewsDidChange() override { layout(); }

private:
    Orientation mOrientation = Orientation::Horizontal;
    double mSpacing = 8;
};

}  // namespace platform::ui
