#pragma once
// Keeps the machine awake while a firmware update runs. A firmware transfer is open loop and
// time based: a laptop that goes to sleep half way leaves the ring with a half-written image.
// Only macOS gets one (the system command "caffeinate", run in a process group of its own so
// that ending the group ends the command and anything it started); on every other platform the
// inhibitor is unsupported and does nothing. The platform is chosen at compile time.
#include <sys/types.h>

namespace hlapi {

class SleepInhibitor {
public:
    // True on the platforms that have a sleep inhibitor (macOS).
    static bool supported();

    SleepInhibitor() = default;
    // Ends the inhibitor if it still runs.
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Launches the inhibitor; false when the platform has none or the launch failed.
    bool start();
    bool running() const { return pid_ > 0; }
    // Terminates the inhibitor's process group and reaps it; false when that failed (the
    // inhibitor is forgotten in either case). True when nothing ran.
    bool terminate();

private:
    pid_t pid_ = -1;
};

}  // namespace hlapi
