#pragma once

// Another local user swapping two names in one folder as fast as it can (renameat2 with
// RENAME_EXCHANGE), as an attacker racing a check and the action after it would: a child
// process with a uid and gid of its own (no account needed) and no supplementary groups. The
// folder, and every folder above it, must let that user in. It runs until stopped, until the
// test process is gone, or for five minutes at most.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

namespace testing_support {

class ExchangeRacer {
public:
    static constexpr uid_t kUser = 54321;
    static constexpr gid_t kGroup = 54321;

    ExchangeRacer(const std::string& first, const std::string& second) {
        void* shared =
            mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        mExchanges = new (shared) std::atomic<long>(0);
        const pid_t parent = getpid();
        mChild = fork();
        if (mChild != 0) return;
        alarm(300);
        if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 || setresuid(kUser, kUser, kUser) != 0)
            _exit(3);
        while (getppid() == parent) {
            if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) ++*mExchanges;
        }
        _exit(0);
    }
    ~ExchangeRacer() {
        stop();
        if (mExchanges) munmap(mExchanges, sizeof(std::atomic<long>));
    }
    ExchangeRacer(const ExchangeRacer&) = delete;
    ExchangeRacer& operator=(const ExchangeRacer&) = delete;

    // How many exchanges went through so far.
    long exchanges() const { return mExchanges ? mExchanges->load() : 0; }

    void stop() {
        if (mChild <= 0) return;
        kill(mChild, SIGKILL);
        waitpid(mChild, nullptr, 0);
        mChild = -1;
    }

private:
    std::atomic<long>* mExchanges = nullptr;
    pid_t mChild = -1;
};

}  // namespace testing_support
