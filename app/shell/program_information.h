#pragma once
// What the program answers before it starts: --help and --version (printed on standard output,
// no display needed, so that help2man and bug reports can ask), and a data file that cannot be
// found (named on standard error with the folders searched: the program never starts with a
// form or an image missing).

#include <optional>

// The exit status when the program is to end before it starts; no value when start-up goes on.
// "--help" or "--version" anywhere among the arguments: the text, status 0. A required data file
// missing: the message, status 1.
std::optional<int> answerBeforeStart(int argc, char** argv);
