#pragma once
// Waiting on the GUI thread without blocking it: a local event loop that handles every event
// (so abort buttons and repaints work) and checks a condition at a nominal interval of the
// library clock, so that tests running a scaled clock wait scaled too. GUI thread only.
#include <functional>

class GuiWait {
public:
    // Returns once done() gives true. done() is asked at once, then every `interval` nominal
    // seconds; it runs on the GUI thread between events.
    static void until(const std::function<bool()>& done, double interval);

    // Runs work on a new thread and waits for its end as above (polling every `interval`). work
    // must not throw: a failure is logged and ends the thread, and the wait ends with it.
    static void run(const std::function<void()>& work, double interval = 0.1);
};
