#pragma once
// The exit statuses of kvst-cli, as --help lists them.
namespace kvst::cli {

// The document says "ok" (or "plan": nothing was changed) and nothing is missing.
inline constexpr int EXIT_OK = 0;
// The document says "fail" (or the workbook could not be written).
inline constexpr int EXIT_FAIL = 1;
// The arguments or inputs were refused before anything was sent.
inline constexpr int EXIT_INVALID = 2;
// "ok", but partial: a target did not answer on any protocol, a write status is not true, a
// transfer or renumbering did not succeed, or a ring did not come back after a reboot.
inline constexpr int EXIT_PARTIAL = 3;
// --apply without --yes: every unit could be brought to the desired state, and the plan
// would write something to get there.
inline constexpr int EXIT_CHANGES_PENDING = 4;
// Stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP: the running operation was aborted cleanly.
inline constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kvst::cli
