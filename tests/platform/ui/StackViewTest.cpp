/*
 * Checks how a stack view places its shown subviews along and across its orientation, and how a
 * height constraint changes its view. No layout call is made: the frames are read straight after
 * each change.
 */
#include "platform/ui/StackView.h"

#include <gtest/gtest.h>

#include "platform/ui/LayoutConstraint.h"

namespace ui = platform::ui;

TEST(StackViewTest, CentresTheShownViewsAndClosesUpAroundHiddenOnes) {
    auto stack = std::make_shared<ui::StackView>(ui::Rect(0, 0, 400, 40));
    stack->setSpacing(10);
    auto close = std::make_shared<ui::View>(ui::Rect(0, 0, 120, 32));
    auto retry = std::make_shared<ui::View>(ui::Rect(0, 0, 100, 32));
    stack->addSubview(close);
    stack->addSubview(retry);

    // 120 + 10 + 100 = 230 wide, centred in 400.
    EXPECT_EQ(close->frame(), ui::Rect(85, 4, 120, 32));
    // 85 + 120 + 10 = 215; across the stack, (40 - 32) / 2 = 4.
    EXPECT_EQ(retry->frame(), ui::Rect(215, 4, 100, 32));

    retry->setHidden(true);
    // A hidden view takes neither width nor spacing: (400 - 120) / 2 = 140.
    EXPECT_EQ(close->frame(), ui::Rect(140, 4, 120, 32));

    retry->setHidden(false);
    stack->setOrientation(ui::Orientation::Vertical);
    stack->setFrame(ui::Rect(0, 0, 200, 200));
    // The column is 32 + 10 + 32 = 74 high, so it starts at (200 - 74) / 2 = 63 and the second
    // view at 63 + 32 + 10 = 105.
    EXPECT_EQ(close->frame(), ui::Rect(40, 63, 120, 32));
    EXPECT_EQ(retry->frame(), ui::Rect(50, 105, 100, 32));
}

TEST(StackViewTest, AHeightConstraintResizesItsViewAndDoesNotKeepItAlive) {
    auto link = std::make_shared<ui::View>(ui::Rect(10, 20, 200, 28));
    ui::LayoutConstraint height(link, ui::LayoutAttribute::Height, 28);
    height.setConstant(0);
    EXPECT_EQ(link->frame(), ui::Rect(10, 20, 200, 0));
    height.setConstant(28);
    EXPECT_EQ(link->frame(), ui::Rect(10, 20, 200, 28));
    link.reset();
    height.setConstant(5);  // the view is gone: nothing to do, nothing to crash
    EXPECT_EQ(height.constant(), 5);
}
