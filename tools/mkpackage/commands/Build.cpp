// SPDX-License-Identifier: Zlib
// mkpackage build: checks every input, packs the engines, lays out the
// package, writes it next to OUT, checks the written file as the launcher
// would and only then puts it under OUT.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>

#include "commands/BuildOptions.h"
#include "commands/Commands.h"
#include "commands/EmbeddedLaunchers.h"
#include "commands/EnginePacking.h"
#include "commands/Options.h"
#include "host/Concurrency.h"
#include "host/HostFiles.h"
#include "host/SignCommand.h"
#include "host/TerminalText.h"
#include "package/PackageCheck.h"
#include "package/ReleaseNames.h"
#include "package/Signing.h"
#include "pe/Authenticode.h"
#include "pe/CertificateTable.h"
#include "pe/PeImage.h"
#include "pe/ResourceSection.h"

namespace {

constexpr uint64_t kLargestStub = 64u << 20;
constexpr uint64_t kLargestText = 1u << 20;
constexpr uint64_t kLargestIcon = 16u << 20;

// The file inputs, each with its option; absent ones have no path.
std::vector<std::pair<const char*, const std::string*>> InputsOf(const BuildOptions& o) {
    return {
        {"--stub", &o.stub},
        {"--engine32", &o.engine32},
        {"--engine64", &o.engine64},
        {"--data", &o.data},
        {"--icon", &o.icon},
        {o.wrongWidth.fileOption, o.wrongWidth.file ? &*o.wrongWidth.file : nullptr},
        {o.unsupported.fileOption, o.unsupported.file ? &*o.unsupported.file : nullptr},
    };
}

// Standard input can be read once: a second input named "-" would be empty.
void RefuseStandardInputTwice(const BuildOptions& o) {
    const char* first = nullptr;
    for (const auto& [option, path] : InputsOf(o)) {
        if (!path || *path != "-") continue;
        if (first)
            throw UsageError(std::string(first) + " - and " + option +
                             " - both name standard input, which can be read only once");
        first = option;
    }
}

// An input may not be the output: writing OUT would destroy it.  Compared
// by identity, so links and other spellings of one file are caught.
void RefuseOutputAmongInputs(const BuildOptions& o) {
    const std::optional<FileId> out = IdentifyFile(o.output);
    if (!out) return;
    for (const auto& [option, path] : InputsOf(o))
        if (path && !path->empty() && IdentifyFile(*path) == out)
            throw UsageError("-o " + o.output + " is the same file as " + option + " " + *path +
                             ": writing the package would destroy it");
}

std::shared_ptr<const InputFile> OpenInput(const std::string& option, const std::string& path,
                                           uint64_t maxSize = UINT64_MAX, const std::string& tooLarge = {}) {
    return InputFile::Open(path, option + " " + path, maxSize, tooLarge);
}

Bytes CopyOf(const InputFile& file) { return Bytes(file.Data(), file.Data() + file.Size()); }

// A text given on the command line that is malformed is a usage error, as
// any malformed value is; the same fault in a text file is unusable input.
std::u16string ReadText(const TextSource& source) {
    std::string utf8;
    std::string where;
    if (source.text) {
        utf8 = *source.text;
        where = source.textOption;
    } else if (source.file) {
        const auto file = OpenInput(source.fileOption, *source.file, kLargestText, "a message text is shorter");
        utf8.assign(file->Data(), file->Data() + file->Size());
        where = std::string(source.fileOption) + " " + *source.file;
        if (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) utf8.erase(0, 3);
        if (!utf8.empty() && utf8.back() == '\n') utf8.pop_back();
        if (!utf8.empty() && utf8.back() == '\r') utf8.pop_back();
    } else {
        return {};
    }
    auto refuse = [&](const std::string& why) -> std::u16string {
        if (source.text) throw UsageError(where + ": " + why);
        throw Failure(where + ": " + why);
    };
    std::u16string text;
    try {
        text = Utf8ToUtf16(utf8);
    } catch (const Utf8Error&) {
        return refuse("the text is not valid UTF-8");
    }
    if (text.size() > 0xFFFF)
        return refuse("the text is " + CountText(text.size(), "UTF-16 unit", "UTF-16 units") +
                      " long; a message holds at most 65535");
    return text;
}

void Warn(Console& console, const Warning& warning) { console.Warn("mkpackage build", warning); }

// Engines are opaque to the launcher, but a file that is no PE image of the
// right width is almost always a wrong path on the command line.  One that
// goes in unsigned, with nothing to sign it, stays unsigned in the package
// whatever is signed later.
void WarnAboutEngine(Console& console, const char* option, const std::string& path, const InputFile& engine,
                     uint16_t wantMachine, bool signing) {
    const std::string what = std::string(option) + " " + path;
    PeInfo info;
    std::string error;
    if (!ParsePeHeaders(engine.Data(), engine.Size(), info, error)) {
        Warn(console, {kWarnEngineNotAPeImage, what + ": " + error + "; packing it anyway"});
        return;
    }
    if (Warning width = EngineWidthWarning(what, info.pe32Plus, info.machine, wantMachine); width.Given())
        Warn(console, width);
    if (!signing && !CertificateTableOf(engine.Data(), engine.Size())) Warn(console, UnsignedEngineWarning(what, false));
}

bool RefusesSomeWindows(const BuildOptions& o) {
    for (const WindowsName& n : WindowsNames())
        if (!o.allow->Contains(n.element)) return true;
    return o.win10Min > 1507 || o.win10Max < 9999 || o.win11Min > 2110 || o.win11Max < 9999;
}

struct Launcher {
    Bytes bytes;
    std::string name;  // for messages: "--stub FILE" or "the built-in stub32.exe"
    std::string shown;  // for the summary: "FILE" or "built-in stub32.exe"
    bool x64 = false;
};

// The launcher's bytes, with the vendor's icon and version information.
Launcher LauncherFor(const BuildOptions& o) {
    Launcher launcher;
    Bytes& stub = launcher.bytes;
    if (!o.stub.empty()) {
        stub = CopyOf(*OpenInput("--stub", o.stub, kLargestStub, "a launcher is a small program"));
        launcher.name = "--stub " + o.stub;
        launcher.shown = o.stub;
        const std::string problem = CheckStub(stub);
        if (!problem.empty()) throw Failure(launcher.name + " cannot carry a package: " + problem);
    } else {
        const EmbeddedLauncher* builtIn = BuiltInLauncher(o.launcher.value_or(32) == 64);
        if (!builtIn)
            throw UsageError("this mkpackage was built without launchers inside: give --stub FILE");
        stub.assign(builtIn->data, builtIn->data + builtIn->size);
        launcher.name = std::string("the built-in ") + builtIn->name;
        launcher.shown = std::string("built-in ") + builtIn->name;
    }
    PeInfo info;
    std::string error;
    launcher.x64 = ParsePe(stub, info, error) && info.machine == 0x8664;
    if (o.icon.empty() && o.versionInfo.empty()) return launcher;

    ResourceUpdate update;
    if (!o.icon.empty()) {
        const auto file = OpenInput("--icon", o.icon, kLargestIcon, "an icon file is smaller");
        std::vector<IconImage> images;
        if (!ParseIco(CopyOf(*file), images, error)) throw Failure("--icon " + o.icon + ": " + error);
        update.icon = std::move(images);
    }
    if (!o.versionInfo.empty()) {
        Bytes resource;
        if (!BuildVersionResource(o.versionInfo, resource, error)) throw UsageError("--version-info: " + error);
        update.version = o.versionInfo;
    }
    if (!UpdateResources(stub, update, error))
        throw Failure("cannot set the icon or version information of " + launcher.name + ": " + error);
    return launcher;
}

// Writes the package into an output file.
class OutputSink final : public PackageSink {
public:
    explicit OutputSink(OutputFile& out) : out_(out) {}
    void Write(const uint8_t* data, size_t size) override { out_.Write(data, size); }

private:
    OutputFile& out_;
};

int BuildPackage(const BuildOptions& o, const std::optional<SignCommand>& signCommand, Console& console);

}  // namespace

int RunBuild(const std::vector<std::string>& args, Console& console) {
    const BuildOptions o = ParseBuildArgs(args);
    if (o.help) {
        console.out << kBuildHelp;
        return kExitOk;
    }
    const std::optional<SignCommand> signCommand = ChooseSignCommand(o.signCommand);
    try {
        return BuildPackage(o, signCommand, console);
    } catch (const SignFailure& e) {
        // The command's own words, after what failed: most often the reason.
        PrintLine(console.err, std::string("mkpackage build: ") + e.what());
        std::istringstream said(e.Output());
        std::string line;
        bool any = false;
        while (std::getline(said, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            PrintLine(console.err, "  | " + line);
            any = true;
        }
        if (!any) console.err << "  (it printed nothing)\n";
        return kExitFailure;
    }
}

namespace {

// The files build reads besides the launcher, opened and size-checked,
// and the engines' own signatures.
struct BuildInputs {
    std::shared_ptr<const InputFile> engine32, engine64, data;
    SignatureCheck signature32, signature64;
};

// What can be refused before any input is read: standard input
// named twice, OUT among the inputs.
void RefuseImpossibleInputs(const BuildOptions& o, Console& console) {
    RefuseStandardInputTwice(o);
    RefuseOutputAmongInputs(o);
    for (const Warning& warning : o.versionWarnings) Warn(console, warning);
}

// Release ranges of an allowed Windows 10 or 11 that refuse more than their
// author may think (build refuses upside-down ones).
void WarnAboutReleaseRanges(const BuildOptions& o, Console& console) {
    for (const auto& [element, option, given, min, max] :
         {std::make_tuple(kWin10, "--win10", o.win10Given, o.win10Min, o.win10Max),
          std::make_tuple(kWin11, "--win11", o.win11Given, o.win11Min, o.win11Max)}) {
        if (o.allow->Contains(element))
            for (const Warning& warning : ReleaseRangeWarnings(element, min, max)) Warn(console, warning);
        // A range for a Windows the package refuses whole is stored but
        // never read: most likely that Windows was meant to be allowed.
        else if (given)
            Warn(console, {kWarnReleaseRangeUnused,
                           std::string(option) + " is given, but --allow does not allow " +
                               (element == kWin10 ? "Windows 10" : "Windows 11") +
                               ": the package refuses it whatever its release, and the range has no effect"});
    }
}

// Once the launcher is known: a package that could run nowhere.
void RefuseRunningNowhere(const BuildOptions& o, const Launcher& launcher) {
    // A 64-bit launcher runs only on 64-bit Windows, which such a package
    // refuses: it could run nowhere.
    if (launcher.x64 && o.refuse64)
        throw UsageError("--refuse-64bit with " + launcher.name +
                         ", a 64-bit launcher: it runs only on 64-bit Windows, which the package refuses, so the "
                         "package could run nowhere (use the 32-bit launcher)");
    if (const std::string nowhere = RunsNowhereReason(launcher.x64, !o.engine32.empty(), o.refuse64, *o.allow);
        !nowhere.empty())
        throw UsageError("this package could run nowhere: " + nowhere + " (see --allow, --engine32, --engine64, "
                         "--refuse-64bit)");
}

// The engines and the data, by their sizes first (nothing big is
// read before every input is known to fit), with the warnings due before
// minutes of packing rather than after.
BuildInputs OpenInputs(const BuildOptions& o, const Launcher& launcher, bool signCommand, PackageRecipe& recipe,
                       Console& console) {
    const std::string kEngineLimit = "an engine must be smaller than 2 GiB";
    BuildInputs in;
    auto openEngine = [&](const char* option, const std::string& path) {
        auto engine = OpenInput(option, path, 0x7FFFFFFFu, kEngineLimit);
        if (engine->Size() == 0)
            throw Failure(std::string(option) + " " + path + " is empty: an engine must be a program");
        return engine;
    };
    if (!o.engine32.empty()) in.engine32 = openEngine("--engine32", o.engine32);
    if (!o.engine64.empty()) in.engine64 = openEngine("--engine64", o.engine64);
    if (!o.data.empty()) {
        // The whole package stays below 4 GiB, so its offsets fit the format.
        const uint64_t room = 0xFFFFFFFFu - recipe.stub.size() - kHeaderSize;
        in.data = OpenInput("--data", o.data, room, "the whole package must stay below 4 GiB");
        recipe.engineData = Blob(in.data, in.data->Data(), static_cast<size_t>(in.data->Size()));
    }
    if (in.engine32) WarnAboutEngine(console, "--engine32", o.engine32, *in.engine32, 0x14c, signCommand);
    if (in.engine64) WarnAboutEngine(console, "--engine64", o.engine64, *in.engine64, 0x8664, signCommand);
    // A signature that no longer belongs to its engine is as good as none;
    // the sign command signs such an engine again, without one the vendor
    // must hear of it.
    for (const auto& [option, path, engine, signature] :
         {std::make_tuple("--engine32", &o.engine32, in.engine32.get(), &in.signature32),
          std::make_tuple("--engine64", &o.engine64, in.engine64.get(), &in.signature64)})
        if (engine) {
            *signature = CheckSignature(engine->Data(), engine->Size());
            if (!signCommand)
                if (Warning broken = EngineSignatureWarning(std::string(option) + " " + *path, *signature);
                    broken.Given()) {
                    broken.text += " (or give --sign-command, which does)";
                    Warn(console, broken);
                }
        }
    if (!launcher.x64)
        for (const auto& [option, path, engine] : {std::make_tuple("--engine32", &o.engine32, in.engine32.get()),
                                                   std::make_tuple("--engine64", &o.engine64, in.engine64.get())})
            if (engine)
                if (const Warning large = EngineSizeWarning(std::string(option) + " " + *path, engine->Size());
                    large.Given())
                    Warn(console, large);
    return in;
}

// How much of the data the checksum covers.
void ChooseCheckedData(const BuildOptions& o, PackageRecipe& recipe) {
    if (!o.checkedData) return;
    const uint64_t n = Lower(*o.checkedData) == "all" ? recipe.engineData.size()
                                                      : ParseByteSize("--checked-data", *o.checkedData, 0xFFFFFFFFu);
    if (n > recipe.engineData.size())
        throw UsageError("--checked-data " + *o.checkedData + " is more than the " +
                         CountText(recipe.engineData.size(), "byte", "bytes") + " of --data " + o.data);
    if (!ChecksumCoversLength(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu))))
        throw UsageError("--checked-data " + *o.checkedData +
                         ": the launcher's checksum covers less than 2 GiB; check less of --data");
    recipe.checkedDataBytes = static_cast<uint32_t>(n);
}

// The two message texts, and the warnings about messages users
// would see empty or with a placeholder left in.
void ReadMessages(const BuildOptions& o, PackageRecipe& recipe, Console& console) {
    recipe.wrongWidthMessage = ReadText(o.wrongWidth);
    recipe.unsupportedWindowsMessage = ReadText(o.unsupported);
    const bool widthCanBeWrong = o.refuse64 || o.engine32.empty();
    if (widthCanBeWrong && recipe.wrongWidthMessage.empty())
        Warn(console, {kWarnWrongWidthMessageMissing,
                       std::string("this package refuses ") + (o.refuse64 ? "64-bit" : "32-bit") +
                           " Windows, but has no wrong-width message; users would see an empty message box "
                           "(--wrong-width-text)"});
    if (RefusesSomeWindows(o) && recipe.unsupportedWindowsMessage.empty())
        Warn(console, {kWarnUnsupportedMessageMissing,
                       "this package refuses some Windows versions, but has no unsupported-Windows message; "
                       "users would see an empty message box (--unsupported-text)"});
    if (recipe.wrongWidthMessage.find(u"%USER%") != std::u16string::npos ||
        recipe.wrongWidthMessage.find(u"%user%") != std::u16string::npos)
        Warn(console, {kWarnPlaceholderInWrongWidthMessage,
                       "%USER% is replaced only in the unsupported-Windows message; the wrong-width message shows "
                       "it as written"});
}

// The header's settings, as the options give them.
void SetHeaderFields(const BuildOptions& o, PackageRecipe& recipe) {
    recipe.refuse64BitWindows = o.refuse64;
    recipe.lzma = o.lzma;
    recipe.allowedWindows = *o.allow;
    recipe.win10MinRelease = o.win10Min;
    recipe.win10MaxRelease = o.win10Max;
    recipe.win11MinRelease = o.win11Min;
    recipe.win11MaxRelease = o.win11Max;
    recipe.elevationMode = o.elevation;
    recipe.minimumFileSize = o.minimumFileSize;
    recipe.setPeChecksum = true;
}

// Each engine signed when asked, then packed (EnginePacking.h).
std::vector<EngineJob> PackEngines(const BuildOptions& o, const BuildInputs& in, Signer* signer,
                                   PackageRecipe& recipe, Console& console) {
    std::vector<EngineJob> jobs;
    if (in.engine32)
        jobs.push_back(EngineJob{"--engine32", &o.engine32, in.engine32, 0, "the 32-bit engine", in.signature32});
    if (in.engine64)
        jobs.push_back(EngineJob{"--engine64", &o.engine64, in.engine64, 1, "the 64-bit engine", in.signature64});
    RunEngineJobs(jobs, signer, o.lzma, o.jobs, console);
    for (EngineJob& job : jobs) (job.slot == 0 ? recipe.engine32 : recipe.engine64) = std::move(job.packed);
    return jobs;
}

// The finished size and checked block, known now that the engines
// are packed, against the format's limits.  Returns the package's size.
uint64_t CheckPackageSize(const BuildOptions& o, const PackageRecipe& recipe) {
    uint64_t packageSize = recipe.stub.size() + kHeaderSize + 2ull * recipe.wrongWidthMessage.size() +
                           2ull * recipe.unsupportedWindowsMessage.size() + recipe.engineData.size();
    uint64_t checkedLength = packageSize - recipe.stub.size() - recipe.engineData.size() + recipe.checkedDataBytes;
    for (const auto* engine : {&recipe.engine32, &recipe.engine64})
        if (*engine) {
            packageSize += (*engine)->prepacked->size();
            checkedLength += (*engine)->prepacked->size();
        }
    if (packageSize > 0xFFFFFFFFu)
        throw Failure("the package would be " + CountText(packageSize, "byte", "bytes") +
                      "; it must stay below 4 GiB (--data " + o.data + " and the packed engines)");
    if (!ChecksumCoversLength(static_cast<uint32_t>(checkedLength)))
        throw UsageError("--checked-data " + o.checkedData.value_or("0") + ": the checked block would be " +
                         CountText(checkedLength, "byte", "bytes") +
                         ", and the launcher's checksum covers less than 2 GiB; check less of --data");
    if (o.minimumFileSize > packageSize)
        throw UsageError("--minimum-file-size " + std::to_string(o.minimumFileSize) + " is more than the " +
                         CountText(packageSize, "byte", "bytes") + " of the package; the launcher would always "
                         "report it truncated");
    return packageSize;
}

// The package written into OUT's temporary file, then checked by
// the launcher's own rules: one that would not pass them never appears
// under OUT.
PackageLayout WriteAndCheck(const BuildOptions& o, const PackageRecipe& recipe, OutputFile& out) {
    PackageLayout layout;
    try {
        OutputSink sink(out);
        WritePackage(recipe, sink, &layout);
    } catch (const PackageError& e) {
        throw Failure("cannot build " + o.output + ": " + e.what());
    }
    out.Finish();
    try {
        VerifyPackage(LoadPackageFile(out.TemporaryPath()), EngineChoice::kBoth, QuietCheck());
    } catch (const Failure& e) {
        throw Failure(std::string("internal error: the package built would not pass the launcher's checks: ") +
                      e.what());
    }
    return layout;
}

// What was built, where it does not mix with the package itself.
void ReportBuilt(const BuildOptions& o, const Launcher& launcher, const std::vector<EngineJob>& jobs,
                 const PackageLayout& layout, uint64_t packageSize, std::optional<uint64_t> signedSize,
                 const OutputFile& out, Console& console) {
    std::ostream& said = out.IsStandardOutput() ? console.err : console.out;
    const PackageHeader& h = layout.header;
    PrintLine(said, o.output + ": " + CountText(packageSize, "byte", "bytes") + ", package at " +
                        std::to_string(layout.packageOffset) + ", launcher " + launcher.shown +
                        (o.icon.empty() && o.versionInfo.empty() ? "" : " (with the vendor's resources)"));
    for (const EngineJob& job : jobs) {
        const PayloadEntry& e = job.slot == 0 ? h.engine32 : h.engine64;
        said << "  engine" << (job.slot == 0 ? "32 " : "64 ") << e.unpackedSize << " -> " << e.packedSize << " bytes"
             << (job.signedHere ? job.signature.state == SignatureState::kBroken
                                      ? ", signed again by the sign command (its signature no longer matched it)"
                                      : ", signed by the sign command"
                 : job.signedAlready ? ", signed already"
                                     : "")
             << "\n";
    }
    if (o.refuse64) said << "  refuses 64-bit Windows\n";
    said << "  checked block " << CountText(layout.locator.checkedLength, "byte", "bytes") << ", CRC-32 "
         << Hex32(layout.locator.checkedCrc) << "\n";
    if (signedSize)
        said << "  signed by the sign command: " << CountText(*signedSize, "byte", "bytes") << " with its signature\n";
}

int BuildPackage(const BuildOptions& o, const std::optional<SignCommand>& signCommand, Console& console) {
    RefuseImpossibleInputs(o, console);
    WarnAboutReleaseRanges(o, console);
    Launcher launcher = LauncherFor(o);
    RefuseRunningNowhere(o, launcher);
    PackageRecipe recipe;
    recipe.stub = std::move(launcher.bytes);
    const BuildInputs in = OpenInputs(o, launcher, signCommand.has_value(), recipe, console);
    ChooseCheckedData(o, recipe);
    ReadMessages(o, recipe, console);
    SetHeaderFields(o, recipe);
    // Every warning about the inputs has been given: under --strict the
    // build stops here, before OUT or anything else is made.
    console.StopIfStrict(o.strict, "nothing written");

    // OUT is made now, so that a folder that cannot take it is found before
    // minutes of compression, not after.  Signed copies go next to it.
    OutputFile out(o.output);
    std::optional<Signer> signer;
    if (signCommand) signer.emplace(*signCommand, FolderOf(out.TemporaryPath()), o.signTimeout);
    const std::vector<EngineJob> jobs = PackEngines(o, in, signer ? &*signer : nullptr, recipe, console);
    const uint64_t packageSize = CheckPackageSize(o, recipe);
    const PackageLayout layout = WriteAndCheck(o, recipe, out);
    // Signed last, once it is known to be sound; checked again.
    std::optional<uint64_t> signedSize;
    if (signer) signedSize = signer->SignPackage(out, "the package");
    // An input another program wrote while it was packed made a package of
    // neither version.
    for (const auto* input : {&in.engine32, &in.engine64, &in.data})
        if (*input) (*input)->CheckUnchanged();
    // A warning given while the engines were signed and packed stops a
    // strict build too; the temporary file goes with out.
    console.StopIfStrict(o.strict, "nothing written");
    out.Commit();
    ReportBuilt(o, launcher, jobs, layout, packageSize, signedSize, out, console);
    return kExitOk;
}

}  // namespace
