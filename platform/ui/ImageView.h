#pragma once

#include <optional>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class ImageScaling {
    ProportionallyUpOrDown,  // as large as fits, keeping the aspect ratio, centred
    AxesIndependently,       // stretched to the whole view
    None,                    // the image's own size, centred
};

// Shows one image, or nothing.
class ImageView : public View {
public:
    ImageView() = default;
    explicit ImageView(const Rect& frame) : View(frame) {}

    const std::optional<Image>& image() const { return mImage; }
    void setImage(std::optional<Image> image);

    ImageScaling scaling() const { return mScaling; }
    void setScaling(ImageScaling scaling);

private:
    std::optional<Image> mImage;
    ImageScaling mScaling = ImageScaling::ProportionallyUpOrDown;
};

}  // namespace platform::ui
