#pragma once

#include <optional>

#include "platform/ui/View.h"

namespace platform::ui {

// A determinate progress bar over a range (0 to 100 unless set otherwise).
class ProgressBar : public View {
public:
    ProgressBar() = default;
    explicit ProgressBar(const Rect& frame) : View(frame) {}

    double minValue() const { return mMinValue; }
    double maxValue() const { return mMaxValue; }
    // An empty range (max not above min) is ignored.
    void setRange(double minValue, double maxValue);

    double value() const { return mValue; }
    // Clamped to the range.
    void setValue(double value);

    // The share of the range filled, from 0 to 1: what assistive technology reads.
    double fraction() const;
    std::optional<double> accessibilityValue() const { return fraction(); }

private:
    double mMinValue = 0;
    double mMaxValue = 100;
    double mValue = 0;
};

}  // namespace platform::ui
