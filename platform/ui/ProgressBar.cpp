/*
 * Keeps the value within a range whose maximum exceeds its minimum, so that fraction never divides
 * by zero.
 */
#include "platform/ui/ProgressBar.h"

#include <algorithm>

namespace platform::ui {

void ProgressBar::setRange(double minValue, double maxValue) {
    // Negated so that a NaN bound is refused too.
    if (!(maxValue > minValue)) return;
    mMinValue = minValue;
    mMaxValue = maxValue;
    mValue = std::clamp(mValue, mMinValue, mMaxValue);
    didChange();
}

void ProgressBar::setValue(double value) {
    mValue = std::clamp(value, mMinValue, mMaxValue);
    didChange();
}

double ProgressBar::fraction() const { return (mValue - mMinValue) / (mMaxValue - mMinValue); }

}  // namespace platform::ui
