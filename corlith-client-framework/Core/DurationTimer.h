#pragma once

#include <cstdint>
#include <mutex>

namespace corlith {

// Measures the wall time and the awake time that passed since construction (both through
// TimeUtils' hooks), and from the two tells whether the machine slept in between. It runs
// until finalizeTimes, then stays frozen. Readers may use it from several threads: the
// end times are read and finalised under its mutex.
class duration_timer {
public:
    duration_timer();
    duration_timer(const duration_timer& other);
    // Copies the times only; each timer keeps its own mutex.
    duration_timer& operator=(const duration_timer& other);
    virtual ~duration_timer() = default;

    // True when more than a second passed and the awake time differs from the wall time
    // by 10 % or more.
    virtual bool hasMachineSlept() const;
    // Wall milliseconds from construction to finalizeTimes (or to now while running).
    virtual int64_t getElapsedTime() const;
    // Awake milliseconds from construction to finalizeTimes (or to now while running).
    virtual int64_t getElapsedUpTime() const;
    // Freezes both end times at the current readings; later calls change nothing.
    virtual void finalizeTimes();

private:
    mutable std::mutex mMutex;
    int64_t mStartTime = 0;
    int64_t mStartUpTime = 0;
    int64_t mEndTime = 0;
    int64_t mEndUpTime = 0;
};

}  // namespace corlith
