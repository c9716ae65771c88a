// SPDX-License-Identifier: Zlib
// mkpackage verify and extract: the launcher's checks on a package file, and
// the decoded engine written out.
#include <sstream>

#include "commands/Commands.h"
#include "commands/Examination.h"
#include "commands/Options.h"
#include "commands/ReportJson.h"
#include "host/HostFiles.h"
#include "host/TerminalText.h"
#include "package/PackageCheck.h"

const char* const kVerifyHelp = R"(usage: mkpackage verify FILE [--json] [--strict]

Makes every check the launcher makes before it starts an engine, in its
order: the file can hold a package at all (a Windows program whose locator
at bytes 128-151 points past its image), the file is long enough (expectedFileSize, or
minimumFileSize when set), the CRC-32 of the checked block matches, the header
is readable, the LZMA properties are usable (byte 0 below 225, dictionary
below 2^31, lc + lp at most 4), every engine present is, decoded with the
launcher's own decoder, exactly what its stream holds: its unpacked size
(which is not 0: there would be no engine to start), the stream's end right
there (however little more it holds fails), and no packed bytes after that
end; and the message texts lie inside the file.  Data after the package as built (a signature) is accepted, as the
launcher accepts it.  FILE may be - (standard input) or another stream: it is
refused at once when its first bytes can begin no package, and read no
further than the package they announce and its certificate table.

Prints an "OK" line per check and exits 0; on the first failure prints why,
naming the file and the field, and exits 1 ("no package" for a file that
cannot hold one; "changed while it was read" when another program wrote it
meanwhile).  It judges as the launcher does: what the launcher would run
passes, and what it would not see (a message text it never shows, past the
end of the file) is a warning, not a failure.  An engine must be exactly
what its stream holds: a stream that ends early, goes on after its
unpackedSize however little, or has packed bytes after its end fails, as
the launcher refuses it.  Warns, and still exits 0 (3 with --strict), about
what the launcher accepts but runs wrongly or a vendor must know: an engine
whose signature no longer matches it (changed after signing: Windows'
elevation prompt shows "Unknown publisher"), or that is not signed, or is a
program of the other width, bytes after the certificate table (the
signature no longer covers the file), an expectedFileSize with which the
size rule cannot tell a truncated package (negative, or before the header),
a package that runs on no Windows (every Windows it allows exists only in a
width where it runs nothing), an engine larger than the 32-bit launcher is
known to hold, a release range of an allowed Windows 10 or 11 that is
upside down or bounded by no release the launcher knows, a wrong-width
message past the end of the file that the package never shows, a stream
that goes on past the package.  Whether a signature is valid and trusted
is for osslsigncode verify or signtool verify to say.  Exit 2 on a usage
error.

  --json      print one JSON object on standard output instead of the "OK"
              lines, in every outcome but a usage error: the verdict (ok,
              warnings, failed), every check with its result, every warning
              with its identifier, and the figures 'mkpackage inspect'
              shows (schemas/mkpackage-report.schema.json).  Warnings and
              failures go to standard error as without it.
  --strict    any warning fails the check, with exit code 3
  -h, --help  this text

Exit codes: 0 the package passes, 1 a failed check or a file that cannot be
read, 2 a usage error (nothing on standard output, with --json too), 3
warnings under --strict.

Examples:
  mkpackage verify MySetup.exe
  mkpackage verify --strict MySetup-signed.exe && echo ready to ship
  mkpackage verify --json MySetup.exe | jq -r '.warnings[].id'
)";

const char* const kExtractHelp = R"(usage: mkpackage extract FILE (--engine32 | --engine64) -o OUT

Writes the decoded 32-bit or 64-bit setup engine of the package FILE to OUT,
byte for byte as the launcher would run it.  The package must pass the same
checks as for 'mkpackage verify' (for the chosen engine); the engine is
decoded straight into a temporary file next to OUT, flushed and renamed, so
OUT never appears half-written and a failed check leaves an earlier OUT as
it was.  OUT may not be FILE itself.  OUT may be - (standard output; what was
written is then said on standard error) or a device or FIFO, which gets the
engine once it is complete; a symbolic link is followed.  FILE may be - or
another stream, as for 'mkpackage verify'.

  --engine32        the 32-bit engine
  --engine64        the 64-bit engine
  -o, --output OUT  where to write it (- for standard output)
  -h, --help        this text

Examples:
  mkpackage extract MySetup.exe --engine64 -o setup64.exe
  curl -s https://example.com/MySetup.exe | mkpackage extract - --engine32 -o - | sha256sum
)";

namespace {

// The returned callbacks capture console by reference, so the report must not outlive it. Warnings
// always go to console.Warn; the "OK" callback is set only when printOk is true.
CheckReport Printing(Console& console, bool printOk) {
    CheckReport report;
    if (printOk) report.ok = [&console](const std::string& line) { PrintLine(console.out, "OK " + line); };
    report.warn = [&console](const Warning& warning) { console.Warn("mkpackage", warning); };
    return report;
}

}  // namespace

int RunVerify(const std::vector<std::string>& args, Console& console) {
    bool json = false, strict = false;
    ArgCursor cursor(args);
    // Each option is handled as Done() stops on it; operands are collected along the way for
    // OneFile().
    while (!cursor.Done()) {
        const std::string opt = cursor.Next();
        // Help is printed and exit 0 returned at once, whatever other words follow.
        if (opt == "-h" || opt == "--help") {
            console.out << kVerifyHelp;
            return kExitOk;
        }
        if (opt == "--json") json = true;
        else if (opt == "--strict") strict = true;
        else throw UsageError("unknown option " + opt);
        // The flags take no value, so "--json=yes" is a usage error.
        cursor.NoValue(opt);
    }
    const std::string path = cursor.OneFile();
    // The "OK" lines come as the checks pass (decoding a large engine takes
    // a while); the JSON object once all is known.
    const Examination e = Examine(path, Printing(console, !json), json ? Figures::kDecoded : Figures::kNone);
    // The exit code is settled before any output, so the JSON object carries the same code the
    // process ends with.
    const int exitCode = e.Failed() ? kExitFailure : strict && !e.warnings.empty() ? kExitWarnings : kExitOk;
    if (json) {
        // The report is built fully in memory first, so the whole object reaches standard output
        // in one write.
        std::ostringstream said;
        WriteJsonReport(said, "verify", e, e.facts ? &*e.facts : nullptr, e.warnings, exitCode);
        console.out << said.str();
    }
    // After the JSON object, the stored failure is thrown again. Its message and exit code are
    // then handled as they are without --json.
    if (e.Failed()) std::rethrow_exception(e.failure);
    // Reached only when no check failed; it comes after the report has been written, so the JSON
    // is out whatever this call decides.
    console.StopIfStrict(strict, path + " is not OK");
    if (!json) PrintLine(console.out, path + ": OK");
    return kExitOk;
}

int RunExtract(const std::vector<std::string>& args, Console& console) {
    std::string output;
    std::optional<EngineChoice> choice;
    ArgCursor cursor(args);
    while (!cursor.Done()) {
        const std::string opt = cursor.Next();
        if (opt == "-h" || opt == "--help") {
            console.out << kExtractHelp;
            return kExitOk;
        }
        // Giving the same engine flag twice is accepted; only a mix of the two is refused.
        if (opt == "--engine32" || opt == "--engine64") {
            cursor.NoValue(opt);
            const EngineChoice c = opt == "--engine32" ? EngineChoice::kOnly32 : EngineChoice::kOnly64;
            if (choice && *choice != c) throw UsageError("--engine32 and --engine64 exclude each other");
            choice = c;
        } else if (opt == "-o" || opt == "--output") {
            // FileValue refuses an empty value, so an empty output below can only mean that -o was
            // never given.
            output = cursor.FileValue(opt);
        } else {
            throw UsageError("unknown option " + opt);
        }
    }
    // The checks run in this order: one FILE, an engine chosen, then an output.
    const std::string path = cursor.OneFile();
    if (!choice) throw UsageError("say which engine: --engine32 or --engine64");
    if (output.empty()) throw UsageError("-o OUT is required");
    // FILE is loaded before the two identities are compared.
    const PackageFile file = LoadPackageFile(path);
    const std::optional<FileId> outputId = IdentifyFile(output);
    // The comparison is made only when the output can be identified, so an output whose identity
    // is unknown never counts as the same file as FILE.
    if (outputId && IdentifyFile(path) == outputId)
        throw UsageError("-o " + output + " is the same file as FILE " + path);
    OutputFile out(output);
    uint64_t written = 0;
    // Decoded bytes stream straight into out as VerifyPackage produces them, and written counts
    // them for the closing message.
    VerifyPackage(file, *choice, Printing(console, false), [&](const uint8_t* data, size_t size) {
        out.Write(data, size);
        written += size;
    });
    // Runs after decoding and before Commit, so a FILE that changed while it was read fails here
    // and leaves OUT uncommitted.
    CheckUnchanged(file);
    out.Commit();
    // When the engine went to standard output, the summary goes to standard error so that it does
    // not mix with the engine's bytes.
    PrintLine(out.IsStandardOutput() ? console.err : console.out, output + ": " + CountText(written, "byte", "bytes") + ", the " +
                               (*choice == EngineChoice::kOnly32 ? "32" : "64") + "-bit engine of " + path);
    return kExitOk;
}
