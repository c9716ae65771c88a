// The vendor's sign command: where it comes from, the placeholders {in}
// and {out}, and running it once for one file through the system's shell.
// What it made is checked by the caller (package/Signing.h).
#pragma once
#include <optional>
#include <string>

#include "host/Errors.h"

// The sign command for build: --sign-command's value when given, else the
// environment variable MKPACKAGE_SIGN_COMMAND (so that a CI secret need not
// stand on a command line), else none.  An empty one and one without {in}
// are usage errors.
std::optional<std::string> ChooseSignCommand(const std::optional<std::string>& option);

// The command as the shell runs it for one file: {in} and {out} replaced,
// in one pass, by the words that name the paths (ShellWord).
std::string ExpandSignCommand(const std::string& command, const std::string& in, const std::string& out);
// Whether the command writes a signed copy ({out}) rather than signing
// {in} in place.
bool SignsIntoACopy(const std::string& command);

// A sign command that failed: the message, and what the command wrote.
class SignFailure : public Failure {
public:
    SignFailure(const std::string& message, std::string output) : Failure(message), output_(std::move(output)) {}
    const std::string& Output() const { return output_; }

private:
    std::string output_;
};

// What a command that ended well said: the command line as run, and its
// output, for a failure found later in what it made.
struct SignRun {
    std::string line, output;
};
// Runs the command for the file in (what names it in messages: "--engine64
// setup64.exe"), which writes the signed file to out (in itself when they
// are the same).  Throws SignFailure when the command fails, leaves nothing
// at out, or leaves something other than a regular file there.
SignRun RunSignCommand(const std::string& command, const std::string& what, const std::string& in,
                       const std::string& out);
