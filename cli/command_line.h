#pragma once
// The whole run of kvst-cli: options, targets file, wildcard scanning, identification, then a
// bulk read or write, and the result document on standard output.
namespace kvst::cli {

// Exit statuses: the document says "ok"; it says "fail"; the arguments or inputs were refused
// before anything was sent.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_INVALID = 2;

int commandLine(int argc, char** argv);

}  // namespace kvst::cli
