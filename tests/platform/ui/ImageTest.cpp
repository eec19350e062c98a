/*
 * Checks that images are found by name in the resource folder and take their size from the PNG
 * header, and that a progress bar keeps its value and range consistent. The image test writes its
 * files into a temporary folder and makes that the resource directory, which it resets at the end
 * because the setting is not tied to the folder's lifetime.
 */
#include "platform/ui/Image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/ProgressBar.h"
#include "platform/ui/Resources.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace ui = platform::ui;

namespace {

// The first bytes of a PNG file: what the image reads its size from.
void writePngHeader(const std::filesystem::path& path, uint32_t width, uint32_t height) {
    std::ofstream out(path, std::ios::binary);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.write(reinterpret_cast<const char*>(signature), 8);
    const unsigned char length[4] = {0, 0, 0, 13};
    out.write(reinterpret_cast<const char*>(length), 4);
    out.write("IHDR", 4);
    // Big-endian, as PNG requires: 600 is 0x258 and goes out as 00 00 02 58.
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) out.put(char((value >> shift) & 0xff));
}

TEST(ImageTest, NamedImagesComeFromTheResourceFolderWithTheirSize) {
    testing_support::TestFolder folder;
    writePngHeader(folder / "gradient-error.png", 600, 400);
    // A GIF signature under a .png name: the content decides, not the extension.
    folder.write("not-a-png.png", "GIF89a");
    ui::setResourceDirectory(folder.path());

    auto image = ui::Image::named("gradient-error");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (ui::Size{600, 400}));
    EXPECT_FALSE(image->isMirrored());
    EXPECT_TRUE(image->mirrored().isMirrored());
    EXPECT_FALSE(image->mirrored().mirrored().isMirrored());
    EXPECT_FALSE(ui::Image::named("missing"));
    EXPECT_FALSE(ui::Image::named("not-a-png"));

    ui::setResourceDirectory("");
}

TEST(ProgressBarTest, TheAccessibilityValueIsTheFilledFraction) {
    ui::ProgressBar bar;
    bar.setValue(50);
    EXPECT_DOUBLE_EQ(*bar.accessibilityValue(), 0.5);
    bar.setValue(140);
    EXPECT_DOUBLE_EQ(bar.value(), 100);
    // The 140 above was cut to 100, which now lies at (100 - 50) / (150 - 50) = 0.5.
    bar.setRange(50, 150);
    EXPECT_DOUBLE_EQ(*bar.accessibilityValue(), 0.5);
    bar.setRange(10, 10);  // an empty range is refused
    EXPECT_DOUBLE_EQ(bar.maxValue(), 150);
}

}  // namespace
