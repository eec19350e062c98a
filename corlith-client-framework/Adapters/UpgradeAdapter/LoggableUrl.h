#pragma once

#include <string>

namespace transport {

// Package URLs are signed CDN URLs whose query (and at times user information) carries the
// signature. Log lines and telemetry texts show them without those parts.
class LoggableUrl {
public:
    LoggableUrl() = delete;

    // The URL without user information, query and fragment: "https://u:p@h/a.7z?sig=1#x"
    // gives "https://h/a.7z". Text that is not a URL is cut the same way at "?" and "#".
    static std::string of(const std::string& url);
};

}  // namespace transport
