/*
 * Launches the front end, then checks the window's background through the window controller. One
 * test sets a background on the coordinator and reads the resulting image back from the
 * controller's view; the other checks that view's place and size.
 */
#include "app/MainWindowController.h"

#include "tests/app/FrontEndFixture.h"

namespace ui = platform::ui;

TEST_F(FrontEndTest, BackgroundsPickTheirGradientAndAreMirroredRightToLeft) {
    using B = WindowBackground;
    struct Case {
        WindowBackground background;
        const char* image;
    };
    // The casts 5 and 1000 stand for values outside the named ones used here; both must fall back
    // to the downloading gradient.
    const Case cases[] = {
        {B::Installing, "gradient-installing"},
        {B::Downloading, "gradient-downloading"},
        {B::Opening, "gradient-opening"},
        {B::AlreadyInstalled, "gradient-opening"},
        {B::Failure, "gradient-error"},
        {static_cast<B>(5), "gradient-downloading"},
        {static_cast<B>(1000), "gradient-downloading"},
    };
    launch();
    for (auto direction : {ui::LayoutDirection::LeftToRight, ui::LayoutDirection::RightToLeft}) {
        ui::setLayoutDirectionOverride(direction);
        for (const auto& c : cases) {
            const int value = static_cast<int>(c.background);
            coordinator().updateBackground(c.background);
            const auto& image = windowController().background()->image();
            // A null image ends the test here, because the next two checks dereference it.
            ASSERT_TRUE(image) << value;
            EXPECT_EQ(image->name(), c.image) << value;
            EXPECT_EQ(image->isMirrored(), direction == ui::LayoutDirection::RightToLeft) << value;
        }
    }
}

TEST_F(FrontEndTest, TheBackgroundFillsTheWindowBehindTheViews) {
    launch();
    const auto& content = window().contentView();
    ASSERT_FALSE(content->subviews().empty());
    EXPECT_EQ(content->subviews().front(), windowController().background());
    EXPECT_EQ(windowController().background()->frame(), ui::Rect(0, 0, 600, 400));
}
