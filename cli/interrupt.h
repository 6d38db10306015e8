#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP (a closed terminal, a dropped remote session) while
// kvst-cli runs. The first one only asks the running
// operation to stop: the progress loop sees it and calls the operation's own abort (a firmware
// update aborts every transfer through its manager, a reboot stops before the next address, a
// read or an identification stops its workers), and the run ends with an "Interrupted" document.
// A second one ends the program at once, as the signal would have without this handler.
// SIGPIPE is ignored meanwhile: a reader of standard error or output that goes away makes the
// writes fail quietly, and the operation runs to its end.
//
// Threads: the handler only counts (a lock-free atomic); any thread may ask.
namespace kvst::cli {

class InterruptHandler {
public:
    // Installs the handler for SIGINT, SIGTERM and SIGHUP, ignores SIGPIPE, and forgets earlier
    // requests.
    InterruptHandler();
    // Puts the previous handlers back.
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

    // A stop was asked for since the handler was installed.
    static bool requested();
};

}  // namespace kvst::cli
