#include "app/MainWindowController.h"

#include "tests/app/FrontEndFixture.h"

namespace ui = platform::ui;

TEST_F(FrontEndTest, BackgroundIndicesPickTheirGradientAndAreMirroredRightToLeft) {
    struct Case {
        unsigned index;
        const char* image;
    };
    const Case cases[] = {
        {0, "gradient-installing"}, {1, "gradient-downloading"}, {2, "gradient-opening"},
        {3, "gradient-opening"},    {4, "gradient-error"},       {5, "gradient-downloading"},
        {1000, "gradient-downloading"},
    };
    launch();
    for (auto direction : {ui::LayoutDirection::LeftToRight, ui::LayoutDirection::RightToLeft}) {
        ui::setLayoutDirectionOverride(direction);
        for (const auto& c : cases) {
            coordinator().updateBackground(c.index);
            const auto& image = windowController().background()->image();
            ASSERT_TRUE(image) << c.index;
            EXPECT_EQ(image->name(), c.image) << c.index;
            EXPECT_EQ(image->isMirrored(), direction == ui::LayoutDirection::RightToLeft) << c.index;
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
