#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace kvst::cli {

namespace {

std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

struct sigaction previousInt {};
struct sigaction previousTerm {};

extern "C" void onStopSignal(int signal) {
    if (stops.fetch_add(1) == 0) return;
    // Asked twice: the signal's own action (the end of the program).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

InterruptHandler::InterruptHandler() {
    stops = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls carry on: the workers' sockets and sleeps are not to fail.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptHandler::~InterruptHandler() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool InterruptHandler::requested() {
    return stops.load() > 0;
}

}  // namespace kvst::cli
