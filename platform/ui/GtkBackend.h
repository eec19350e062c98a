#pragma once

#include <memory>

#include "platform/ui/Backend.h"

namespace platform::ui {

// The GTK 3 backend, or null when GTK cannot open a display. GTK is initialised once per
// process, on the first call; later calls reuse that display.
std::unique_ptr<IBackend> makeGtkBackend();

}  // namespace platform::ui
