/*
 * Writes a fixed width or height into a view's frame, on construction and at each new constant.
 */
#include "platform/ui/LayoutConstraint.h"

#include "platform/ui/View.h"

namespace platform::ui {

LayoutConstraint::LayoutConstraint(const std::shared_ptr<View>& view, LayoutAttribute attribute, double constant)
    : mView(view), mAttribute(attribute), mConstant(constant) {
    apply();
}

void LayoutConstraint::setConstant(double constant) {
    mConstant = constant;
    apply();
}

void LayoutConstraint::apply() {
    auto view = mView.lock();
    // The view may be gone by now; the constant is still stored.
    if (!view) return;
    // Starting from the current frame preserves the other dimension.
    Rect frame = view->frame();
    if (mAttribute == LayoutAttribute::Width)
        frame.size.width = mConstant;
    else
        frame.size.height = mConstant;
    view->setFrame(frame);
}

}  // namespace platform::ui
