// SPDX-License-Identifier: Zlib
// How mkpackage fails: the exit codes and the kinds of failure every layer
// throws.  The commands turn them into a message and an exit code.
#pragma once
#include <stdexcept>

// Exit codes: 0 success, 1 a failure of the input or the package, 2 a
// command line that cannot be acted on, 3 warnings under --strict (a
// failure wins over them).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWarnings = 3;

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

// Warnings given under --strict (exit 3): the command did what it does, and
// nothing was written.  The text names the warnings' identifiers.
class StrictFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
