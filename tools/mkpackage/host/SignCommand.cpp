// SPDX-License-Identifier: Zlib
#include "host/SignCommand.h"

#include <algorithm>
#include <cctype>

#include "host/HostFiles.h"

const char* const kSignInVariable = "MKPACKAGE_SIGN_IN";
const char* const kSignOutVariable = "MKPACKAGE_SIGN_OUT";

namespace {

const char* const kInPlaceholder = "{in}";
const char* const kOutPlaceholder = "{out}";
const char* const kCommandVariable = "MKPACKAGE_SIGN_COMMAND";
const char* const kWhitespace = " \t\r\n";

std::string ExitText(const CommandResult& r) {
    if (r.signal) return "ended by signal " + std::to_string(r.signal);
    if (r.exitCode < 0) return "did not end normally";
    return "exit code " + std::to_string(r.exitCode);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How many characters a backslash at `at` that ends a line takes, with the
// line break (a line continued, as in a shell script: a command written
// over several lines in a CI file); 0 for anything else.
size_t ContinuationAt(const std::string& text, size_t at) {
    if (text.compare(at, 2, "\\\n") == 0) return 2;
    if (text.compare(at, 3, "\\\r\n") == 0) return 3;
    return 0;
}

// The name a program goes by, whatever folder and case it is given in:
// "C:\Windows\System32\CMD.EXE" -> "cmd".
std::string ProgramName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// Shells that read the whole of their command line as commands: any path
// among their arguments would be parsed.
bool ReadsArgumentsAsCommands(const std::string& program) {
    return program == "cmd" || program == "powershell" || program == "pwsh";
}

// POSIX shells: the word after -c is a script, the words after it are
// positional parameters ("$1"), which the shell never parses.
bool IsPosixShell(const std::string& program) {
    static const char* const kShells[] = {"sh", "bash", "dash", "ksh", "mksh", "zsh", "ash", "csh", "tcsh", "fish"};
    return std::any_of(std::begin(kShells), std::end(kShells), [&](const char* s) { return program == s; });
}

// A run of a word's text, quoted or not.
struct Segment {
    bool quoted;
    std::string text;
};

// Whether a word is shell syntax outside quotes, meant for a shell that is
// not there: it begins with | & ; < > (or a redirection such as 2>&1) or
// ends with ; & |.  The program would get "&&" or ">" as an argument.
bool IsShellSyntax(const std::vector<Segment>& word) {
    const Segment &first = word.front(), &last = word.back();
    if (!first.quoted && !first.text.empty()) {
        const size_t afterDigits = first.text.find_first_not_of("0123456789");
        if (afterDigits != std::string::npos && std::string("|&;<>").find(first.text[afterDigits]) != std::string::npos &&
            (afterDigits == 0 || first.text[afterDigits] == '<' || first.text[afterDigits] == '>'))
            return true;
    }
    return !last.quoted && !last.text.empty() && std::string(";&|").find(last.text.back()) != std::string::npos;
}

}  // namespace

SignCommand SignCommand::Parse(const std::string& text, const std::string& source) {
    SignCommand c;
    c.source_ = source;
    c.fromEnvironment_ = source == kCommandVariable;
    // An empty one is most often a secret that did not reach the pipeline:
    // building unsigned instead would go unnoticed.
    if (text.find_first_not_of(kWhitespace) == std::string::npos)
        throw UsageError(source + " is empty: give the command that signs a file (see mkpackage build --help), "
                                  "or leave it unset to build without signing");
    // Words, as the rule in the header says.  No message below quotes the
    // text: it may hold a secret.
    std::vector<std::vector<Segment>> words;
    bool inWord = false;
    size_t firstWordEnd = std::string::npos;
    for (size_t i = 0; i < text.size();) {
        const char ch = text[i];
        const size_t continuation = ContinuationAt(text, i);
        if (IsSpace(ch) || continuation) {
            if (inWord && words.size() == 1 && firstWordEnd == std::string::npos) firstWordEnd = i;
            inWord = false;
            i += continuation ? continuation : 1;
            continue;
        }
        if (!inWord) words.emplace_back();
        inWord = true;
        if (ch == '\'' || ch == '"') {
            const size_t close = text.find(ch, i + 1);
            if (close == std::string::npos)
                throw UsageError(source + ": the " + (ch == '"' ? "\"" : "'") + " at character " +
                                 std::to_string(i + 1) + " is never closed");
            words.back().push_back({true, text.substr(i + 1, close - i - 1)});
            i = close + 1;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !IsSpace(text[end]) && text[end] != '\'' && text[end] != '"' &&
               !ContinuationAt(text, end))
            ++end;
        words.back().push_back({false, text.substr(i, end - i)});
        i = end;
    }
    if (words.empty())  // nothing but continued lines
        throw UsageError(source + " is empty: give the command that signs a file (see mkpackage build --help), "
                                  "or leave it unset to build without signing");
    if (firstWordEnd != std::string::npos) {
        const size_t rest = text.find_first_not_of(kWhitespace, firstWordEnd);
        if (rest != std::string::npos) c.afterProgram_ = text.substr(rest);
    }

    // cmd.exe and PowerShell are shells, whose syntax the vendor writes for
    // them on purpose (cmd.exe reads its line as written).
    std::string program;
    for (const Segment& s : words.front()) program += s.text;
    const std::string name = ProgramName(program);
    for (size_t n = 0; n < words.size(); ++n) {
        const std::vector<Segment>& segments = words[n];
        if (!ReadsArgumentsAsCommands(name) && IsShellSyntax(segments))
            throw UsageError("word " + std::to_string(n + 1) + " of " + source +
                             " is shell syntax (it begins or ends with | & ; < or >), but the command is run "
                             "without a shell: quote it if it is meant for the program, or name a shell "
                             "yourself, e.g. sh -c '...' sh {in} {out} (see mkpackage build --help)");
        Word word;
        for (const Segment& s : segments) {
            size_t at = 0;
            while (at <= s.text.size()) {
                const size_t inAt = s.text.find(kInPlaceholder, at), outAt = s.text.find(kOutPlaceholder, at);
                const size_t next = std::min(inAt, outAt);
                if (next == std::string::npos) {
                    if (at < s.text.size()) word.push_back({Piece::kText, s.text.substr(at)});
                    break;
                }
                if (next > at) word.push_back({Piece::kText, s.text.substr(at, next - at)});
                const bool isIn = next == inAt;
                word.push_back({isIn ? Piece::kIn : Piece::kOut, {}});
                at = next + (isIn ? 4 : 5);
            }
        }
        c.words_.push_back(std::move(word));
    }

    auto hasPlaceholder = [](const Word& w) {
        return std::any_of(w.begin(), w.end(), [](const Piece& p) { return p.kind != Piece::kText; });
    };
    auto has = [&](Piece::Kind kind) {
        for (const Word& w : c.words_)
            for (const Piece& p : w)
                if (p.kind == kind) return true;
        return false;
    };
    if (hasPlaceholder(c.words_.front()))
        throw UsageError(source + " begins with a placeholder: its first word must name the signing program");
    if (ReadsArgumentsAsCommands(name) && std::any_of(c.words_.begin() + 1, c.words_.end(), hasPlaceholder))
        throw UsageError(source + " hands {in} or {out} to " + name +
                         ", which would read the path as commands: have it take the paths from the environment "
                         "instead, \"%MKPACKAGE_SIGN_IN%\" and \"%MKPACKAGE_SIGN_OUT%\" for cmd, "
                         "$env:MKPACKAGE_SIGN_IN and $env:MKPACKAGE_SIGN_OUT for PowerShell");
    if (IsPosixShell(name)) {
        // The script is the word after the first option that holds a c
        // (-c, -ec, -xc); every word up to it is the shell's to parse.
        size_t script = 0;
        for (size_t n = 1; n < c.words_.size() && !script; ++n) {
            std::string word;
            for (const Piece& p : c.words_[n]) word += p.kind == Piece::kText ? p.text : std::string();
            if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find('c') != std::string::npos)
                script = n + 1;
        }
        for (size_t n = 1; n <= script && n < c.words_.size(); ++n)
            if (hasPlaceholder(c.words_[n]))
                throw UsageError(source + " puts {in} or {out} into the script of " + name +
                                 " -c, where the shell would read the path as commands: pass the paths as "
                                 "arguments after the script and use them quoted, e.g. sh -c 'signer \"$1\" "
                                 "\"$2\"' sh {in} {out}");
    }
    // The file to sign is named: as {in}, or, by a shell or script the
    // vendor wrote, through the variable.
    if (!has(Piece::kIn) && text.find(kSignInVariable) == std::string::npos)
        throw UsageError(source + " has no {in}: the command must name the file to sign as {in} (and, when it "
                                  "writes a signed copy, that copy as {out})");
    c.intoACopy_ = has(Piece::kOut) || text.find(kSignOutVariable) != std::string::npos;
    return c;
}

std::vector<std::string> SignCommand::Words(const std::string& in, const std::string& out) const {
    std::vector<std::string> words;
    for (const Word& w : words_) {
        std::string word;
        for (const Piece& p : w) word += p.kind == Piece::kIn ? in : p.kind == Piece::kOut ? out : p.text;
        words.push_back(std::move(word));
    }
    return words;
}

std::string SignCommand::Shown() const {
    if (fromEnvironment_) return std::string("the command in ") + kCommandVariable;
    std::string shown;
    for (const Piece& p : words_.front()) shown += p.text;
    for (size_t n = 1; n < words_.size(); ++n) {
        shown += ' ';
        bool ellipsis = false;
        for (const Piece& p : words_[n]) {
            if (p.kind == Piece::kText) {
                if (!ellipsis) shown += "\xE2\x80\xA6";  // one for each run of text
                ellipsis = true;
                continue;
            }
            shown += p.kind == Piece::kIn ? kInPlaceholder : kOutPlaceholder;
            ellipsis = false;
        }
        if (words_[n].empty()) shown += "\xE2\x80\xA6";
    }
    return shown;
}

std::optional<SignCommand> ChooseSignCommand(const std::optional<std::string>& option) {
    if (option) return SignCommand::Parse(*option, "--sign-command");
    const std::optional<std::string> variable = EnvironmentVariable(kCommandVariable);
    if (!variable) return std::nullopt;
    return SignCommand::Parse(*variable, kCommandVariable);
}

unsigned ParseSignTimeout(const std::string& option, const std::string& text) {
    const std::string usage = option + " " + text + ": give a duration such as 90s, 10m or 1h (0 for no limit, "
                                                    "at most 24h)";
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || digits > 6 || text.size() > digits + 1) throw UsageError(usage);
    unsigned long value = std::stoul(text.substr(0, digits));
    if (text.size() > digits) {
        const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
        if (unit == 'm') value *= 60;
        else if (unit == 'h') value *= 3600;
        else if (unit != 's') throw UsageError(usage);
    }
    if (value > 24 * 3600) throw UsageError(usage);
    return static_cast<unsigned>(value);
}

std::string DurationText(unsigned seconds) {
    if (seconds && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

SignRun RunSignCommand(const SignCommand& command, const std::string& what, const std::string& in,
                       const std::string& out, unsigned timeout) {
    const std::string shown = command.Shown();
    CommandResult r;
    try {
        r = RunCommand(CommandLine{command.Words(in, out), command.TextAfterProgram()},
                       {{kSignInVariable, in}, {kSignOutVariable, out}}, timeout);
    } catch (const Failure& e) {
        throw SignFailure("cannot start the sign command for " + what + ": " + e.what() + ": " + shown, "");
    }
    if (r.timedOut)
        throw SignFailure("the sign command did not end within " + DurationText(timeout) + " (--sign-timeout) for " +
                              what + ", and was ended: " + shown,
                          r.output);
    if (r.exitCode != 0)
        throw SignFailure("the sign command failed for " + what + " (" + ExitText(r) + "): " + shown, r.output);
    // A command that ends well but leaves nothing behind: most often {out}
    // misspelt, or a signer that writes its copy somewhere else.
    if (!PathExists(out)) {
        if (in == out)
            throw SignFailure("the sign command removed " + what + " instead of signing it in place: " + shown,
                              r.output);
        throw SignFailure("the sign command wrote no signed copy of " + what + " to {out}: " + shown, r.output);
    }
    // A link would have mkpackage read whatever it points to.
    if (!IsRegularFile(out))
        throw SignFailure("the sign command left something other than a file at " + out + " for " + what + ": " +
                              shown,
                          r.output);
    return {r.output};
}
