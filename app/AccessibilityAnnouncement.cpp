/*
 * Builds the text of the installer's spoken announcements by scanning a pattern by hand, and posts
 * finished text through the running application.
 */
#include "app/AccessibilityAnnouncement.h"

#include <cstdio>

#include "platform/ui/Application.h"

void postInstallerAnnouncement(const std::string& text) {
    if (text.empty()) return;
    auto* app = platform::ui::Application::current();
    if (app) app->postAccessibilityAnnouncement(app->mainWindow(), text, kAnnouncementPriorityHigh);
}

std::string formatPercentAnnouncement(const std::string& pattern, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%2.f", value);
    std::string text;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 4, "%2.f") == 0) {
            text += number;
            // Together with the loop's ++i this skips all four characters; 42.4 is inserted as
            // "42" and 5 as " 5".
            i += 3;
        } else if (pattern.compare(i, 2, "%%") == 0) {
            text += '%';
            i += 1;
        } else {
            text += pattern[i];
        }
    }
    return text;
}
