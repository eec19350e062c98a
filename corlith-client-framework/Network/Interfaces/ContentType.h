#pragma once

#include <cstdint>

namespace model {

// The kind of a shared content item, as the transfer telemetry names it (preview type) and
// numbers it (download type). The values are fixed: they travel between processes. The
// content-management kinds carry their number because only their telemetry is known here.
enum class ContentType : uint8_t {
    File = 0,
    Image = 1,
    Sticky = 2,
    Whiteboard = 3,
    Unfurl = 4,
    Giphy = 5,
    Ecm6 = 6,
    Ecm7 = 7,
    Ecm8 = 8,
    Ecm9 = 9,
    Ecm10 = 10,
    Unspecified11 = 11,
    Ecm12 = 12,
    Unspecified13 = 13,
    Bitmoji = 14,
};

}  // namespace model
