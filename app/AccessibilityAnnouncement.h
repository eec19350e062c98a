#pragma once

#include <string>

// The priority the installer's announcements are made with: high, read at once.
constexpr int kAnnouncementPriorityHigh = 90;

// Posts `text` on the application's main window, unless it is empty.
void postInstallerAnnouncement(const std::string& text);

// `pattern` with its one "%2.f" replaced by `value` printed that way and "%%" by "%". The
// pattern may come from a translation table, so it is never used as a printf format.
std::string formatPercentAnnouncement(const std::string& pattern, double value);
