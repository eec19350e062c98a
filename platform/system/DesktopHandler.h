#pragma once

#include <string>
#include <system_error>

// The desktop's own handler of a URL (GIO's default application for its scheme or type),
// which the desktop finds and starts for us. The one way this code base has a URL opened by
// the desktop: the handler starts as every program of ours does (platform/system/Process.h),
// with the PATH of judged folders and with default signal dispositions and no blocked signals.
//
// Errors: a std::error_code in desktopErrorCategory() holding GIO's own error code.

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform {

// The category of the desktop's refusals: the value is the desktop's (GIO's) error code.
const std::error_category& desktopErrorCategory();

// Asks the desktop to open `url` with its default handler, started before this returns.
// `launchContext` is the display's (for its startup notification), or null for a plain one;
// it is not taken over. On failure `reason` holds the desktop's own words.
std::error_code openWithDesktopHandler(const std::string& url, GAppLaunchContext* launchContext, std::string& reason);

}  // namespace platform
