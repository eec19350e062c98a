#include "platform/system/WakeSignal.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

namespace platform {
namespace {

static_assert(sizeof(sem_t) <= 64, "the storage holds a semaphore");

sem_t* semaphore(unsigned char* storage) { return reinterpret_cast<sem_t*>(storage); }

}  // namespace

// A semaphore of the process's own, starting at zero, is always to be had.
WakeSignal::WakeSignal() { ::sem_init(semaphore(mStorage), 0, 0); }

WakeSignal::~WakeSignal() { ::sem_destroy(semaphore(mStorage)); }

void WakeSignal::signal() { ::sem_post(semaphore(mStorage)); }

bool WakeSignal::waitFor(std::chrono::steady_clock::duration most) {
    sem_t* sem = semaphore(mStorage);
    // Without a wait when a signal is there already.
    if (::sem_trywait(sem) == 0) return true;
    if (most < std::chrono::steady_clock::duration::zero()) most = std::chrono::steady_clock::duration::zero();
    timespec deadline{};
    // On the wall clock: the waits that race checkers know of take no other.
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(most).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        if (::sem_timedwait(sem, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
