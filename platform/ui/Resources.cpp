/*
 * Picks the resource folder: a non-empty override wins, otherwise the main bundle is asked at each
 * call.
 */
#include "platform/ui/Resources.h"

#include "platform/system/Bundle.h"

namespace platform::ui {
namespace {

std::string gOverride;

}  // namespace

std::string resourceDirectory() {
    if (!gOverride.empty()) return gOverride;
    return Bundle::main().resourcePath();
}

void setResourceDirectory(const std::string& path) { gOverride = path; }

}  // namespace platform::ui
