#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <iterator>

namespace kvst::cli {

namespace {

std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// The signals that end a run as Ctrl-C does: a closed terminal or a dropped remote session
// (SIGHUP) and a polite kill (SIGTERM) must not cut a transfer off midway either.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousStop[std::size(STOP_SIGNALS)] = {};
struct sigaction previousPipe {};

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
    for (size_t n = 0; n < std::size(STOP_SIGNALS); ++n)
        ::sigaction(STOP_SIGNALS[n], &action, &previousStop[n]);
    // A reader of the progress lines or of the document that goes away (2>&1 | head) must not end
    // the program halfway through a transfer: the writes to the closed pipe fail quietly instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
}

InterruptHandler::~InterruptHandler() {
    for (size_t n = 0; n < std::size(STOP_SIGNALS); ++n)
        ::sigaction(STOP_SIGNALS[n], &previousStop[n], nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
}

bool InterruptHandler::requested() {
    return stops.load() > 0;
}

}  // namespace kvst::cli
