/*
 * Launches the caffeinate command on macOS and later signals and reaps it, with pid_ holding the
 * child in between, while other platforms get stubs that launch nothing.
 */
#include "hlapi/platform/sleep_inhibitor.h"

#if defined(__APPLE__)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace hlapi {

SleepInhibitor::~SleepInhibitor() {
    terminate();
}

#if defined(__APPLE__)

bool SleepInhibitor::supported() {
    return true;
}

bool SleepInhibitor::start() {
    // A second start keeps the running child; overwriting pid_ would lose the only handle to it.
    if (running()) return true;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    // Process group 0: the child leads a group of its own, which terminate() ends as a whole.
    bool ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP) == 0 &&
              posix_spawnattr_setpgroup(&attr, 0) == 0;
    char name[] = "caffeinate";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (ok) ok = posix_spawnp(&pid, name, nullptr, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    if (!ok) return false;
    pid_ = pid;
    return true;
}

bool SleepInhibitor::terminate() {
    if (!running()) return true;
    const pid_t pid = pid_;
    pid_ = -1;
    // ESRCH leaves nothing to signal, but an exited child may still need reaping, so the wait goes
    // ahead.
    if (killpg(pid, SIGTERM) != 0 && errno != ESRCH) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal interrupting the wait repeats it; ECHILD means no child is left to reap.
        if (errno != EINTR) return errno == ECHILD;
    }
    return true;
}

#else

bool SleepInhibitor::supported() {
    return false;
}

bool SleepInhibitor::start() {
    return false;
}

bool SleepInhibitor::terminate() {
    return true;
}

#endif

}  // namespace hlapi
