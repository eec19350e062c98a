// A program whose work never returns, for CompletionSchedulerTest's exit rows: hands a piece
// that never returns to the pool or lane it is told of, waits until the piece runs, writes a
// line to its standard output without flushing it and exits with 3.
//   exit-with-held-work <ordinary | first | task-pool>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "HttpTransport/CompletionLanes.h"
#include "HttpTransport/CompletionScheduler.h"

namespace {

std::atomic<bool> gHeld{false};

// A caller's callback or task that waits for something that never comes.
void neverReturn(void*) {
    gHeld = true;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<pplx::scheduler_interface> scheduler;
    if (argc == 2 && std::strcmp(argv[1], "ordinary") == 0) {
        scheduler = network::transport::completion_scheduler();
    } else if (argc == 2 && std::strcmp(argv[1], "first") == 0) {
        scheduler = network::transport::completion_scheduler_first();
    } else if (argc == 2 && std::strcmp(argv[1], "task-pool") == 0) {
        scheduler = network::transport::task_pool_scheduler();
    } else {
        std::fprintf(stderr, "usage: %s <ordinary | first | task-pool>\n", argv[0]);
        return 2;
    }
    scheduler->schedule(&neverReturn, nullptr);
    while (!gHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("exiting");
    std::exit(3);
}
