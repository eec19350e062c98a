/*
 * Each setter stores its value, then calls didChange so that an existing peer is updated.
 */
#include "platform/ui/ImageView.h"

namespace platform::ui {

void ImageView::setImage(std::optional<Image> image) {
    mImage = std::move(image);
    didChange();
}

void ImageView::setScaling(ImageScaling scaling) {
    mScaling = scaling;
    didChange();
}

}  // namespace platform::ui
