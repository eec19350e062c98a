/*
 * Turns a button into a link: both constructors apply the Link style, and the setters then supply
 * the image and the coloured title.
 */
#include "app/WebAppLink.h"

#include "platform/ui/LayoutDirection.h"

namespace ui = platform::ui;

WebAppLink::WebAppLink() { setStyle(ui::ButtonStyle::Link); }

WebAppLink::WebAppLink(const ui::Rect& frame) : ui::Button(frame) { setStyle(ui::ButtonStyle::Link); }

void WebAppLink::setLinkImage(const std::string& name) {
    setImage(ui::Image::named(name));
    setImageHugsTitle(true);
    setImagePosition(ui::userInterfaceLayoutDirection() == ui::LayoutDirection::LeftToRight
                         ? ui::ImagePosition::Leading
                         : ui::ImagePosition::Trailing);
}

void WebAppLink::setLinkText(const std::string& text) {
    ui::TextAttributes attributes;
    attributes.color = ui::Color::rgb255(100, 180, 250, 1.0);
    // The space keeps a gap between the text and the image that setLinkImage places against the
    // title: "Open" becomes " Open".
    setAttributedTitle(ui::AttributedString{" " + text, attributes});
}

void WebAppLink::resetCursorRects() { setCursor(ui::Cursor::PointingHand); }
