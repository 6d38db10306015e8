#pragma once
// Kills a process in the middle of saving a file, again and again, and looks at what is left.
// A child process (fork) saves versions 1, 2, 3 ... of one file without end; after a random
// delay it is killed with SIGKILL. The file must then be whole and hold a version that was
// written: the one before the round or one of the child's. No test framework is needed, so that
// the GoogleTest and the QtTest suites share it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace kvst::test {

// save(version): writes the file holding that version (in the child; may throw, never returns
// normally without end). readVersion(): the version the file holds, or no value when it is not
// a whole file of the writer. The file must hold version 0 before the first round. Returns an
// empty text when every kill left a whole file of a written version, else what was found.
inline std::string killDuringSave(int rounds, const std::function<void(long)>& save,
                                  const std::function<std::optional<long>()>& readVersion,
                                  std::chrono::microseconds longestDelay = std::chrono::milliseconds(20)) {
    constexpr long ROUND = 1000000;  // versions of round r: r * ROUND + 1 on
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(0, longestDelay.count());
    long last = 0;
    for (int round = 1; round <= rounds; ++round) {
        const long first = round * ROUND + 1;
        const pid_t child = ::fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
            try {
                for (long version = first;; ++version) save(version);
            } catch (...) {
            }
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status)) return "round " + std::to_string(round) + ": the writer stopped by itself";
        const auto found = readVersion();
        if (!found) return "round " + std::to_string(round) + ": the file is not whole";
        if (*found != last && (*found < first || *found >= first + ROUND))
            return "round " + std::to_string(round) + ": the file holds version " + std::to_string(*found) +
                   ", which was never written";
        last = *found;
    }
    return {};
}

}  // namespace kvst::test
