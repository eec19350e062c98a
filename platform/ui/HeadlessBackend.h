#pragma once

#include <memory>

#include "platform/ui/Backend.h"

namespace platform::ui {

// The backend with no display: windows and views exist only as the model, input is
// delivered straight to the model, announcements are logged. Timers run on the real
// monotonic clock or, with `manualClock`, on a clock that only advanceClock moves.
std::unique_ptr<IBackend> makeHeadlessBackend(bool manualClock);

}  // namespace platform::ui
