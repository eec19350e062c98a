#pragma once

#include <string>

#include "platform/ui/Button.h"

// The failure view's link to the web application: borderless, in the link colour, with its
// image before the text in the reading direction and the pointing-hand cursor.
class WebAppLink : public platform::ui::Button {
public:
    WebAppLink();
    explicit WebAppLink(const platform::ui::Rect& frame);

    void awakeFromNib() {}
    // The image at its own size, right beside the title.
    void setLinkImage(const std::string& name);
    // The title, led by one space, all in the link colour.
    void setLinkText(const std::string& text);
    void resetCursorRects() override;
};
