// How mkpackage fails: the exit codes and the two kinds of failure every
// layer throws.  The commands turn them into a message and an exit code.
#pragma once
#include <stdexcept>

// Exit codes: 0 success, 1 a failure of the input or the package, 2 a
// command line that cannot be acted on.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command line that cannot be acted on (exit 2).  The text names the option.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input or a package that is unsound (exit 1).  The text names the file.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
