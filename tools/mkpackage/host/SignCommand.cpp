#include "host/SignCommand.h"

#include <algorithm>

#include "host/HostFiles.h"


namespace {

const char* const kInPlaceholder = "{in}";
const char* const kOutPlaceholder = "{out}";
const char* const kCommandVariable = "MKPACKAGE_SIGN_COMMAND";
// The paths, in the command's environment too.
const char* const kInVariable = "MKPACKAGE_SIGN_IN";
const char* const kOutVariable = "MKPACKAGE_SIGN_OUT";

std::string ExitText(const ShellResult& r) {
    if (r.signal) return "ended by signal " + std::to_string(r.signal);
    if (r.exitCode < 0) return "did not end normally";
    return "exit code " + std::to_string(r.exitCode);
}

}  // namespace

std::optional<std::string> ChooseSignCommand(const std::optional<std::string>& option) {
    std::string source = "--sign-command";
    std::optional<std::string> command = option;
    if (!command) {
        command = EnvironmentVariable(kCommandVariable);
        source = kCommandVariable;
    }
    if (!command) return std::nullopt;
    // An empty one is most often a secret that did not reach the pipeline:
    // building unsigned instead would go unnoticed.
    if (command->find_first_not_of(" \t\r\n") == std::string::npos)
        throw UsageError(source + " is empty: give the command that signs a file (see mkpackage build --help), "
                                  "or leave it unset to build without signing");
    if (command->find(kInPlaceholder) == std::string::npos)
        throw UsageError(source + " has no {in}: the command must name the file to sign as {in} (and, when it "
                                  "writes a signed copy, that copy as {out})");
    return command;
}

bool SignsIntoACopy(const std::string& command) { return command.find(kOutPlaceholder) != std::string::npos; }

std::string ExpandSignCommand(const std::string& command, const std::string& in, const std::string& out) {
    // One pass: a path that itself holds "{out}" is not expanded again.
    std::string line;
    for (size_t at = 0; at < command.size();) {
        if (command.compare(at, 4, kInPlaceholder) == 0) {
            line += ShellWord(kInVariable, in);
            at += 4;
        } else if (command.compare(at, 5, kOutPlaceholder) == 0) {
            line += ShellWord(kOutVariable, out);
            at += 5;
        } else {
            line += command[at++];
        }
    }
    return line;
}

SignRun RunSignCommand(const std::string& command, const std::string& what, const std::string& in,
                       const std::string& out) {
    const std::string line = ExpandSignCommand(command, in, out);
    const ShellResult r = RunShellCommand(line, {{kInVariable, in}, {kOutVariable, out}});
    if (r.exitCode != 0)
        throw SignFailure("the sign command failed for " + what + " (" + ExitText(r) + "): " + line, r.output);
    // A command that ends well but leaves nothing behind: most often {out}
    // misspelt, or a signer that writes its copy somewhere else.
    if (!PathExists(out)) {
        if (in == out)
            throw SignFailure("the sign command removed " + what + " instead of signing it in place: " + line,
                              r.output);
        throw SignFailure("the sign command wrote no signed copy of " + what + " to {out}: " + line, r.output);
    }
    // What becomes OUT is renamed into place and given OUT's mode: a link
    // would make OUT a link, and the mode would land on what it points to.
    if (!IsRegularFile(out))
        throw SignFailure("the sign command left something other than a file at " + out + " for " + what + ": " + line,
                          r.output);
    return {line, r.output};
}
