/*
 * Pairs a wall clock with a clock of awake time and compares the two spans to detect sleep. An end
 * time of 0 means still running, in which case each reader takes the current clock value instead;
 * finalizeTimes replaces the zeros with fixed readings.
 */
#include "Core/DurationTimer.h"

#include <cmath>

#include "Core/TimeUtils.h"

namespace corlith {

duration_timer::duration_timer()
    : mStartTime(TimeUtils::getNowUTC()), mStartUpTime(TimeUtils::getOSActiveRunningTime()) {}

duration_timer::duration_timer(const duration_timer& other) {
    std::lock_guard<std::mutex> lock(other.mMutex);
    mStartTime = other.mStartTime;
    mStartUpTime = other.mStartUpTime;
    mEndTime = other.mEndTime;
    mEndUpTime = other.mEndUpTime;
}

duration_timer& duration_timer::operator=(const duration_timer& other) {
    // Self-assignment would lock one mutex twice. For two timers scoped_lock avoids deadlock when
    // a = b and b = a run at once.
    if (this != &other) {
        std::scoped_lock lock(mMutex, other.mMutex);
        mStartTime = other.mStartTime;
        mStartUpTime = other.mStartUpTime;
        mEndTime = other.mEndTime;
        mEndUpTime = other.mEndUpTime;
    }
    return *this;
}

bool duration_timer::hasMachineSlept() const {
    // Both clocks are read under one lock so a concurrent finalizeTimes cannot pair a
    // frozen wall time with a live awake time.
    int64_t elapsed = 0;
    int64_t awake = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        elapsed = (mEndTime != 0 ? mEndTime : TimeUtils::getNowUTC()) - mStartTime;
        awake = (mEndUpTime != 0 ? mEndUpTime : TimeUtils::getOSActiveRunningTime()) - mStartUpTime;
    }
    if (elapsed <= 1000) {
        return false;
    }
    // Guards the division below; with no awake time measured the answer is false.
    if (awake == 0) {
        return false;
    }
    // The gap is relative to awake time: 10000 ms elapsed with 8000 awake gives 2000 / 8000 =
    // 0.25, so true; 9500 awake gives about 0.05, so false.
    const float difference = std::fabs(static_cast<float>(awake - elapsed)) / static_cast<float>(awake);
    return difference >= 0.1f;
}

int64_t duration_timer::getElapsedTime() const {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t end = mEndTime != 0 ? mEndTime : TimeUtils::getNowUTC();
    return end - mStartTime;
}

int64_t duration_timer::getElapsedUpTime() const {
    std::lock_guard<std::mutex> lock(mMutex);
    const int64_t end = mEndUpTime != 0 ? mEndUpTime : TimeUtils::getOSActiveRunningTime();
    return end - mStartUpTime;
}

void duration_timer::finalizeTimes() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEndTime == 0 || mEndUpTime == 0) {
        mEndTime = TimeUtils::getNowUTC();
        mEndUpTime = TimeUtils::getOSActiveRunningTime();
    }
}

}  // namespace corlith
