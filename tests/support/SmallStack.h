#pragma once

// Runs a piece of a test on a thread with a small stack, as the worker threads of a pool
// may have, so that code whose stack use grows with its input shows it by crashing.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <thread>

namespace testsupport {

// AddressSanitizer surrounds every frame's locals with guard zones, so the same calls take a
// few times the stack; what grows with its input still overflows the larger size.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStackBytes = 1024 * 1024;
#else
constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

// What a new thread takes of its stack before the code it runs: glibc carves the static
// thread-local storage (large under ThreadSanitizer) and the thread's descriptor out of
// the stack size it is given.
inline std::size_t stackTakenBeforeWork() {
    std::size_t taken = 0;
    std::thread([&taken] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
        void* low = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
        char here = 0;
        taken = static_cast<std::size_t>(static_cast<char*>(low) + size - &here);
    }).join();
    return taken;
}

// Runs `work` on a new thread that has `stackBytes` of stack for it and waits for it; false
// when the thread could not be started.
inline bool runOnSmallStack(const std::function<void()>& work, std::size_t stackBytes = kSmallStackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, stackBytes + stackTakenBeforeWork());
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            auto* job = static_cast<std::function<void()>*>(argument);
            (*job)();
            delete job;
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete job;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace testsupport
