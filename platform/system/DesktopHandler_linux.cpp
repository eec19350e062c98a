#include "platform/system/DesktopHandler.h"

#include <gio/gio.h>

#include "platform/system/Process.h"

namespace platform {
namespace {

// GIO's error codes, kept as they are so that the number reported for a refused URL is the
// desktop's own.
class DesktopErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "desktop"; }
    std::string message(int code) const override {
        return "The desktop could not open the URL (GIO error " + std::to_string(code) + ")";
    }
};

}  // namespace

const std::error_category& desktopErrorCategory() {
    static const DesktopErrorCategory category;
    return category;
}

std::error_code openWithDesktopHandler(const std::string& url, GAppLaunchContext* launchContext, std::string& reason) {
    // GIO forks to start the handler: the signal start comes with the fork.
    if (!childrenStartWithDefaultSignals()) {
        reason = "the started program's signals cannot be reset";
        return std::error_code(G_IO_ERROR_FAILED, desktopErrorCategory());
    }
    GAppLaunchContext* context =
        launchContext ? G_APP_LAUNCH_CONTEXT(g_object_ref(launchContext)) : g_app_launch_context_new();
    g_app_launch_context_setenv(context, "PATH", startedProgramSearchPath().c_str());
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (launched) return {};
    const int code = error ? error->code : G_IO_ERROR_FAILED;
    reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::error_code(code, desktopErrorCategory());
}

}  // namespace platform
