// SPDX-License-Identifier: Zlib
// The vendor's sign command: where it comes from, how its text becomes the
// words of a program's command line, the placeholders {in} and {out}, and
// running it once for one file.  What it made is checked by the caller
// (package/Signing.h).
//
// No shell stands between the command and the paths: the text is split
// into words by one small rule, the same on every system (whitespace
// separates words; '...' and "..." group what they enclose, taken as it
// stands; a backslash that ends a line continues it; nothing else is
// special), {in} and {out} are replaced inside the
// words they stand in, and the first word is started as a program with the
// others as its arguments.  A path is so always exactly one argument,
// whatever it holds and however the placeholder is written (-in {in},
// -in '{in}', -in "{in}", -in={in}).  A vendor who wants a shell names one
// (sh -c '...' sh {in} {out}; cmd /d /c ...) and reads the paths from its
// arguments or from MKPACKAGE_SIGN_IN and MKPACKAGE_SIGN_OUT; a placeholder
// where a shell would read it as commands is refused.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "host/Errors.h"

// The variables that hold the two paths in the command's environment.
extern const char* const kSignInVariable;   // MKPACKAGE_SIGN_IN
extern const char* const kSignOutVariable;  // MKPACKAGE_SIGN_OUT

// A sign command, parsed.
class SignCommand {
public:
    // Parses text, which came from source ("--sign-command", or the
    // variable MKPACKAGE_SIGN_COMMAND).  Throws UsageError when it is empty,
    // names no file to sign, leaves a quote open, holds shell syntax (&&,
    // |, ;, >...) outside quotes, or hands a placeholder to a shell.
    static SignCommand Parse(const std::string& text, const std::string& source);

    // Whether the command writes a signed copy ({out}, or the variable
    // MKPACKAGE_SIGN_OUT named) rather than signing {in} in place.
    bool SignsIntoACopy() const { return intoACopy_; }
    // The words with {in} and {out} replaced, in one pass: a path that
    // itself holds "{out}" is not expanded again.
    std::vector<std::string> Words(const std::string& in, const std::string& out) const;
    // What follows the first word, as written: cmd.exe reads its command
    // line itself, by rules of its own, and gets this (it never holds a
    // placeholder).
    const std::string& TextAfterProgram() const { return afterProgram_; }
    // The command for a message, with nothing in it that may be a secret (a
    // password after -pass or /p): the program's name, the placeholders,
    // and an ellipsis for every other word ("osslsigncode … … … {in} …
    // {out}").  A command from the environment is named by its variable
    // only: "the command in MKPACKAGE_SIGN_COMMAND".
    std::string Shown() const;

private:
    // A word: its pieces, each literal text or a placeholder.
    struct Piece {
        enum Kind { kText, kIn, kOut } kind = kText;
        std::string text;
    };
    using Word = std::vector<Piece>;
    std::vector<Word> words_;
    std::string afterProgram_, source_;
    bool fromEnvironment_ = false, intoACopy_ = false;
};

// The sign command for build: --sign-command's value when given, else the
// environment variable MKPACKAGE_SIGN_COMMAND (so that a CI secret need not
// stand on a command line), else none.  Throws UsageError as Parse does.
std::optional<SignCommand> ChooseSignCommand(const std::optional<std::string>& option);

// How long a sign command may run for one file, in seconds; 0 for no
// limit.  Parses "--sign-timeout" values: a number with s, m or h ("90s",
// "10m", "1h"), a bare number of seconds, or 0.  Throws UsageError.
unsigned ParseSignTimeout(const std::string& option, const std::string& text);
// "10m", "90s": a limit in the form it is given.
std::string DurationText(unsigned seconds);
constexpr unsigned kDefaultSignTimeout = 10 * 60;

// A sign command that failed: the message, and what the command wrote.
class SignFailure : public Failure {
public:
    SignFailure(const std::string& message, std::string output) : Failure(message), output_(std::move(output)) {}
    const std::string& Output() const { return output_; }

private:
    std::string output_;
};

// What a command that ended well said, for a failure found later in what
// it made.
struct SignRun {
    std::string output;
};
// Runs the command for the file in (what names it in messages: "--engine64
// setup64.exe"), which writes the signed file to out (in itself when they
// are the same); both paths are absolute.  timeout is in seconds, 0 for
// none.  Throws SignFailure when the command fails, runs out of time,
// leaves nothing at out, or leaves something other than a regular file
// there.
SignRun RunSignCommand(const SignCommand& command, const std::string& what, const std::string& in,
                       const std::string& out, unsigned timeout);
