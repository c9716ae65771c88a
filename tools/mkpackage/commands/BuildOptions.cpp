// SPDX-License-Identifier: Zlib
#include "commands/BuildOptions.h"

#include <algorithm>

#include "commands/Commands.h"
#include "commands/Options.h"
#include "host/HostFiles.h"
#include "package/ReleaseNames.h"

namespace {

// The release names --win10 and --win11 take, with their codes, from the
// launcher's own table, wrapped to the help's width.
std::string ReleaseTable() {
    std::string table = "  The releases by name and code, as the launcher knows them:\n";
    for (unsigned element : {kWin10, kWin11}) {
        std::string line = "    " + WindowsTitle(element) + ":";
        for (const KnownRelease& r : KnownReleases(element)) {
            const std::string item = " " + r.label + (r.label == std::to_string(r.code) ? "" : "=" + std::to_string(r.code));
            if (line.size() + item.size() > 79) {
                table += line + "\n";
                line = std::string(15, ' ');
            }
            line += item;
        }
        table += line + "\n";
    }
    return table;
}

}  // namespace

const std::string kBuildHelp = std::string() + R"(usage: mkpackage build (--engine32 FILE | --engine64 FILE | both)
                      --allow VERSIONS [options] -o OUT

Appends a setup package to a copy of the launcher and writes it to OUT.  The
launcher is the 32-bit one built into mkpackage, which runs the 64-bit engine
on 64-bit Windows; --launcher 64 or --stub FILE choose another.  OUT appears
only when it is complete and has passed the launcher's own checks: it is
written to a temporary file in OUT's folder (mkpackage-XXXXXX.tmp, made before
the engines are packed, so that a folder that cannot take OUT is found at
once), checked, flushed and renamed, so an interrupted or failed build leaves
no partial package under OUT and an earlier OUT as it was.  A symbolic link
as OUT is followed: the file it points to is replaced (one that points
nowhere is refused).  An OUT that exists and is no regular file (/dev/null,
a FIFO, NUL) and standard output (-) are written into once the package is
complete, never replaced; a terminal is refused.  A package that could run
on no Windows is refused.

Sign in the build, with --sign-command: each engine is signed before it is
packed, then the package, so that Windows' elevation prompt names you for
the engine too; then check the result with 'mkpackage verify'.  Signing OUT
after the build works as well, but signs the package only: engines that were
not signed before the build stay unsigned, and the elevation prompt shows
"Unknown publisher" for them.  Never append to a signed file.

Launcher:
  --launcher 32|64       the built-in launcher to use (default 32: stub32.exe)
  --stub FILE            a launcher file instead (stub32.exe or stub64.exe): a PE
                         image whose PE header starts at 256, with bytes 128-151
                         free and no data after its last section (so not signed,
                         no package)
  --icon FILE.ico        the icon users see on the package (an .ico file with one
                         or more images; replaces the launcher's own)
  --version-info KEY=VALUE
                         version information users see in the file's properties;
                         repeatable.  KEY: CompanyName, FileDescription,
                         FileVersion, ProductName, ProductVersion, LegalCopyright,
                         OriginalFilename, InternalName, Comments.  FileVersion
                         and ProductVersion of the form a.b.c.d also set the
                         numeric versions.

Engines and data:
  --engine32 FILE        the 32-bit setup engine (a PE32 i386 image)
  --engine64 FILE        the 64-bit setup engine (a PE32+ x86-64 image)
  --refuse-64bit         no 64-bit engine, and 64-bit Windows is refused with the
                         wrong-width message (needs --engine32, excludes
                         --engine64 and a 64-bit launcher)
  --data FILE            data for the engine, stored after the message texts
  --checked-data N|all   how many leading bytes of --data the CRC-32 covers
                         (needs --data; without it the checksum covers header,
                         engines and texts only)
  An engine must be 1 byte to below 2 GiB; one that is not a PE image of its
  width is packed, with a warning, and so is one larger than the 32-bit
  launcher is known to hold.  Inputs may be pipes (e.g. <(cat e.exe))
  or - for standard input (one of them); a file that changes while it is read
  fails the build.

Where it may run:
  --allow LIST           required; comma-separated Windows versions that may run
                         it: 95 98 me nt4 2000 xp vista 7 8 8.1 10 11 later, or
                         all ('later' = newer or unrecognised versions)
  --win10 MIN-MAX        Windows 10 releases allowed, each by name or code
                         (1809-22H2, 1507-2004; default 1507-, where 'MIN-'
                         means no upper bound, stored as 9999)
  --win11 MIN-MAX        Windows 11 releases allowed (22H2-, 21H2-23H2; default
                         2110-).  A code is the YYMM of the release, which is
                         not always its name: 22H2 is 2209.  A code no release
                         has is taken, with a warning: a maximum below 9999
                         refuses every release newer than the launcher knows
)" + ReleaseTable() + R"(
Launch:
  --elevation MODE       what a silent run (/s, /silent) by a standard user on
                         Vista or later does: none (0, default: nothing),
                         runas (1: ask for elevation), noadmin (2: pass /noadmin)
  --minimum-file-size N  size rule on N instead of the package's size, and the
                         launcher neither waits for the engine nor deletes its
                         temporary copy (default 0: off)

Messages (UTF-8 in, stored as UTF-16; at most 65535 UTF-16 units; a file's
UTF-8 byte-order mark and one final line break are dropped; a malformed TEXT
is a usage error):
  --wrong-width-text TEXT | --wrong-width-file FILE
                         shown when the processor width does not suit the package
  --unsupported-text TEXT | --unsupported-file FILE
                         shown on a Windows version not allowed; %USER% (or
                         %user%) is replaced by the name of that version

Signing (Authenticode, with the vendor's own tool):
  --sign-command CMD     sign each engine whose signature is missing or no
                         longer matches it, then the finished package: CMD
                         runs once per file, without a shell.  It is split
                         into words (spaces separate them; '...' and "..."
                         group what they enclose, as it stands; a \ ending a
                         line continues it; nothing else is special: no $VAR,
                         %VAR%, &&, |, > or escapes), {in} and {out} are
                         replaced inside their words by absolute paths, and
                         the first word is started as the program (looked
                         for in PATH when it names no folder) with the
                         others as its arguments.  {in} is the file to sign,
                         {out} where to write the signed file; without {out}
                         CMD signs {in} in place (as signtool does).  A path
                         is always one whole argument, however the
                         placeholder is written: -in {in}, -in '{in}',
                         -in="{in}".  For pipes or &&, name a shell yourself
                         and give it the paths as arguments or in the
                         variables MKPACKAGE_SIGN_IN and MKPACKAGE_SIGN_OUT:
                           sh -c 'signer "$1" "$2" && ...' sh {in} {out}
                           cmd /d /s /c "signer "%MKPACKAGE_SIGN_IN%" && ..."
                         (a placeholder in the script of sh -c, or given to
                         cmd or PowerShell, is refused: they would read the
                         path as commands).  Default: the environment
                         variable MKPACKAGE_SIGN_COMMAND, so that a secret
                         need not be on the command line; unset, nothing is
                         signed.
  --sign-timeout TIME    how long CMD may run for one file: 90s, 10m, 1h, or 0
                         for no limit (default 10m); then CMD and all it
                         started are ended and the build fails
  An engine is signed on a copy (the file given never changes) and the
  signed copy is packed; one whose signature matches it is packed as it is;
  one whose signature no longer matches it is signed again, without its old
  signature.  CMD gets copies, in a folder of mkpackage's own next to OUT,
  and what it made is copied and checked against the bytes mkpackage made
  before it is used.  The package is signed after it passed the launcher's
  checks, and checked again.  The build fails, leaving OUT as it was, when
  CMD fails, runs too long, writes nothing, leaves the file unsigned or
  changes it anywhere but in its checksum and certificate table; the
  message shows CMD's program and placeholders only (nothing of a command
  from MKPACKAGE_SIGN_COMMAND), never a password in it, and what CMD said.
  Whether a signature is valid is for osslsigncode verify or signtool
  verify to say.  CMD used to run through a shell: a command that relied on
  one (&&, |, >, $VAR, %VAR%) must now name one, as above.  The two engines
  are signed side by side, at the same time: a signer that cannot sign twice
  at once (a hardware token, a rate-limited signing service) needs --jobs 1.

Compression (raw LZMA1, one setting for both engines):
  --preset 0-9           effort of the match finder (default 6)
  --extreme              slower, sometimes smaller
  --dict SIZE            dictionary size, 4KiB to 1536MiB (default 4MiB); the
                         header states it, the encoder takes no more than the
                         engine is long
  --lc N --lp N --pb N   literal context / position bits (default 3, 0, 2;
                         lc + lp at most 4, pb at most 4)
  --end-marker           write an end-of-stream marker after each engine
  --jobs 1|2             how many engines are signed and packed at once
                         (default 2: side by side, one core each, unless the
                         two encoders together would need more than half of
                         the memory; 1: one after the other, as a signer on a
                         hardware token or a rate-limited service needs).
                         The package is the same either way.

  -o, --output OUT       the package to write (required; none of the inputs;
                         - for standard output)
  --strict               any warning fails the build with exit code 3, before
                         anything is written (for release pipelines)
  -h, --help             this text

Values may follow their option as the next word or after '=' (--dict=8MiB);
sizes take KiB, MiB or GiB; keywords (all, none, runas, ...) and release
names any case.  An option given twice: the last one counts.  A file name may
not be empty.

Exit codes: 0 built, 1 unusable input or a failed step (nothing written), 2 a
usage error, 3 warnings under --strict (nothing written).

Examples:
  mkpackage build --engine32 setup32.exe --engine64 setup64.exe \
      --allow 7,8,8.1,10,11,later --win10 1809- --win11 22H2- \
      --unsupported-text "This program does not run on %USER%." \
      --icon product.ico --version-info CompanyName="Example Ltd" \
      --version-info FileVersion=2.1.0.7 --strict \
      --sign-command 'osslsigncode sign -pkcs12 vendor.p12 -readpass pass.txt \
                      -ts http://timestamp.example.com -in {in} -out {out}' \
      -o MySetup.exe
  mkpackage verify --strict MySetup.exe
  mkpackage build --engine32 setup32.exe --refuse-64bit \
      --allow all --wrong-width-text "Please use the 64-bit download." -o Setup32.exe
  mkpackage build --engine32 setup32.exe --engine64 setup64.exe --allow all \
      --sign-command 'osslsigncode sign -pkcs11module /usr/lib/opensc-pkcs11.so \
                      -certs vendor.pem -key "pkcs11:object=vendor" -in {in} -out {out}' \
      --jobs 1 -o MySetup.exe
  mkpackage build --launcher 64 --engine64 setup64.exe --data payload.bin \
      --checked-data all --allow 10,11,later --elevation runas --preset 9 \
      --extreme --dict 64MiB -o Setup64.exe
)";

namespace {

void AddVersionInfo(BuildOptions& o, const std::string& text) {
    const size_t eq = text.find('=');
    const std::string key = text.substr(0, eq);
    const auto known = std::find_if(std::begin(kVersionKeys), std::end(kVersionKeys),
                                    [&](const char* k) { return key == k; });
    if (eq == std::string::npos || known == std::end(kVersionKeys))
        throw UsageError("--version-info needs KEY=VALUE with KEY one of CompanyName, FileDescription, "
                         "FileVersion, ProductName, ProductVersion, LegalCopyright, OriginalFilename, "
                         "InternalName, Comments (as written), not '" + text + "'");
    const std::string value = text.substr(eq + 1);
    try {
        Utf8ToUtf16(value);
    } catch (const Utf8Error&) {
        throw UsageError("--version-info " + key + ": the value is not valid UTF-8");
    }
    uint32_t ms = 0, ls = 0;
    if ((key == "FileVersion" || key == "ProductVersion") && !ParseFixedVersion(value, ms, ls))
        o.versionWarnings.push_back({kWarnVersionNotNumeric,
                                     "--version-info " + key + "=" + value +
                                         " is no version of the form a.b.c.d (numbers up to 65535): it is stored "
                                         "as text, and the numeric " + key + " stays 0.0.0.0"});
    // Given twice, the last one counts, as for every option.
    auto it = std::find_if(o.versionInfo.begin(), o.versionInfo.end(),
                           [&](const std::pair<std::string, std::string>& kv) { return kv.first == key; });
    if (it != o.versionInfo.end()) it->second = value;
    else o.versionInfo.emplace_back(key, value);
}

}  // namespace

BuildOptions ParseBuildArgs(const std::vector<std::string>& args) {
    BuildOptions o;
    ArgCursor cursor(args);
    while (!cursor.Done()) {
        const std::string opt = cursor.Next();
        auto value = [&] { return cursor.Value(opt); };
        auto file = [&] { return cursor.FileValue(opt); };
        auto flag = [&] { cursor.NoValue(opt); return true; };
        if (opt == "-h" || opt == "--help") o.help = flag();
        else if (opt == "--stub") o.stub = file();
        else if (opt == "--launcher") {
            const std::string v = value();
            if (v != "32" && v != "64") throw UsageError("--launcher needs 32 or 64, not '" + v + "'");
            o.launcher = v == "32" ? 32 : 64;
        }
        else if (opt == "--icon") o.icon = file();
        else if (opt == "--version-info") AddVersionInfo(o, value());
        else if (opt == "--engine32") o.engine32 = file();
        else if (opt == "--engine64") o.engine64 = file();
        else if (opt == "--refuse-64bit") o.refuse64 = flag();
        else if (opt == "--data") o.data = file();
        else if (opt == "--checked-data") {
            o.checkedData = value();
            if (Lower(*o.checkedData) != "all") ParseByteSize(opt, *o.checkedData, 0xFFFFFFFFu);
        }
        else if (opt == "--allow") o.allow = ParseWindowsList(opt, value());
        else if (opt == "--win10") ParseReleaseRange(opt, kWin10, value(), o.win10Min, o.win10Max), o.win10Given = true;
        else if (opt == "--win11") ParseReleaseRange(opt, kWin11, value(), o.win11Min, o.win11Max), o.win11Given = true;
        else if (opt == "--elevation") o.elevation = ParseElevation(opt, value());
        else if (opt == "--minimum-file-size")
            o.minimumFileSize = static_cast<uint32_t>(ParseByteSize(opt, value(), 0xFFFFFFFFu));
        else if (opt == "--wrong-width-text") o.wrongWidth.text = value();
        else if (opt == "--wrong-width-file") o.wrongWidth.file = file();
        else if (opt == "--unsupported-text") o.unsupported.text = value();
        else if (opt == "--unsupported-file") o.unsupported.file = file();
        else if (opt == "--preset") o.lzma.preset = static_cast<uint32_t>(ParseUnsigned(opt, value(), 9));
        else if (opt == "--extreme") o.lzma.extreme = flag();
        else if (opt == "--dict") {
            const std::string text = value();
            const uint64_t size = ParseByteSize(opt, text, 0xFFFFFFFFu);
            if (size < 4096) throw UsageError("--dict " + text + " is too small (at least 4KiB)");
            if (size > kLargestEncoderDictionary)
                throw UsageError("--dict " + text + " is too large: the LZMA encoder takes at most 1536MiB");
            o.lzma.dictionarySize = static_cast<uint32_t>(size);
        }
        else if (opt == "--lc") o.lzma.lc = static_cast<uint32_t>(ParseUnsigned(opt, value(), 4));
        else if (opt == "--lp") o.lzma.lp = static_cast<uint32_t>(ParseUnsigned(opt, value(), 4));
        else if (opt == "--pb") o.lzma.pb = static_cast<uint32_t>(ParseUnsigned(opt, value(), 4));
        else if (opt == "--end-marker") o.lzma.endMarker = flag();
        else if (opt == "--jobs") {
            const std::string text = value();
            o.jobs = static_cast<unsigned>(ParseUnsigned(opt, text, 2));
            if (o.jobs == 0) throw UsageError("--jobs " + text + ": give 1 or 2");
        }
        else if (opt == "--sign-command") o.signCommand = value();
        else if (opt == "--sign-timeout") o.signTimeout = ParseSignTimeout(opt, value());
        else if (opt == "--strict") o.strict = flag();
        else if (opt == "-o" || opt == "--output") o.output = file();
        else throw UsageError("unknown option " + opt);
    }
    if (o.help) return o;
    cursor.NoOperands();
    if (o.output.empty()) throw UsageError("-o OUT is required");
    if (!o.allow)
        throw UsageError("--allow is required: the Windows versions that may run the package "
                         "(e.g. --allow all, or --allow 7,8,8.1,10,11,later)");
    if (!o.stub.empty() && o.launcher) throw UsageError("--stub and --launcher exclude each other");
    if (o.refuse64 && !o.engine64.empty()) throw UsageError("--refuse-64bit and --engine64 exclude each other");
    if (o.refuse64 && o.engine32.empty()) throw UsageError("--refuse-64bit needs --engine32");
    if (o.engine32.empty() && o.engine64.empty())
        throw UsageError("at least one engine is needed: --engine32 FILE and/or --engine64 FILE");
    for (const TextSource* t : {&o.wrongWidth, &o.unsupported})
        if (t->text && t->file)
            throw UsageError(std::string(t->textOption) + " and " + t->fileOption + " exclude each other");
    if (o.lzma.lc + o.lzma.lp > 4)
        throw UsageError("--lc " + std::to_string(o.lzma.lc) + " plus --lp " + std::to_string(o.lzma.lp) +
                         " is more than 4");
    if (o.checkedData && o.data.empty())
        throw UsageError("--checked-data " + *o.checkedData + " needs --data FILE");
    return o;
}
