// SPDX-License-Identifier: Zlib
// Signed packages.  Signed afterwards: the launcher, verify and inspect
// accept the certificate table after the package; bytes written after it
// are reported, since the signature no longer covers them.  Signed in the
// build (--sign-command): each engine without a signature is signed on a
// copy and packed, the package is signed last, and what the command made is
// checked before it is used.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "CliRunner.h"
#include "Report.h"
#include "TestFiles.h"
#include "TestPackages.h"

using namespace mk;

namespace {

class Signing : public MkpackageTest {};

// Build, then sign: the launcher (and verify) accept the certificate table
// after the package, inspect reports it, and the signature itself holds.
TEST_F(Signing, SignedPackageStillVerifies) {
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v osslsigncode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl or osslsigncode is missing";
    RunResult r = Mk({"build", "--stub", stub, "--engine64", stub, "--allow", "all", "--unsupported-text",
                      "Not for %USER%.", "-o", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const uint64_t built = fs::file_size(File("pkg.exe"));
    const std::string d = dir.string();
    const std::string make = "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                             " -days 2 -subj /CN=mkpackage-test >/dev/null 2>&1 && osslsigncode sign -certs cert.pem"
                             " -key key.pem -in pkg.exe -out signed.exe >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const uint64_t signedSize = fs::file_size(File("signed.exe"));
    ASSERT_GT(signedSize, built);

    r = Mk({"verify", File("signed.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Mk({"inspect", File("signed.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, std::to_string(signedSize - built) + " bytes after the package (a signature?)"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "signature          certificate table of")) << r.out;
    EXPECT_FALSE(Contains(r.out, "INSIDE the package")) << r.out;

    const std::string check = "cd '" + d + "' && osslsigncode verify -CAfile cert.pem signed.exe >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);

    // The signed file is no stub for another package.
    r = Mk({"build", "--stub", File("signed.exe"), "--engine64", stub, "--allow", "all", "-o", File("again.exe")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fs::exists(File("again.exe")));
}

// ---------------------------------------------------------------------------
// Bytes after the certificate table: the launcher accepts them, but the
// signature no longer covers the file.

TEST_F(Signing, BytesAfterTheCertificateTableAreReported) {
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v osslsigncode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl or osslsigncode is missing";
    // The engine, a 64-bit program, is signed too, so that the only
    // warnings are those about the bytes after the package's signature.
    const std::string d = "cd '" + dir.string() + "' && ";
    ASSERT_EQ(std::system((d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                               " -days 2 -subj /CN=mkpackage-test >/dev/null 2>&1 && osslsigncode sign -certs cert.pem"
                               " -key key.pem -in '" + kStub64 + "' -out engine.exe >/dev/null 2>&1")
                              .c_str()),
              0);
    RunResult r = Mk({"build", "--stub", stub, "--engine64", File("engine.exe"), "--allow", "all",
                      "--wrong-width-text", "w", "-o", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(std::system((d + "osslsigncode sign -certs cert.pem -key key.pem -in pkg.exe -out signed.exe"
                               " >/dev/null 2>&1")
                              .c_str()),
              0);
    const Bytes signedFile = ReadBytes(File("signed.exe")), unsignedFile = ReadBytes(File("pkg.exe"));

    const struct {
        const char* name;
        const Bytes* file;
        size_t appended;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"signed.exe", &signedFile, 0, nullptr},
        {"one.exe", &signedFile, 1, "1 byte after the certificate table: the signature no longer covers the file"},
        {"more.exe", &signedFile, 4096, "4096 bytes after the certificate table: the signature no longer covers"},
        // Bytes after an unsigned package are no signature's business.
        {"unsigned.exe", &unsignedFile, 4096, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = *c.file;
        bytes.resize(bytes.size() + c.appended, 0x5A);
        const std::string path = Put(c.name, bytes);
        r = Mk({"verify", path});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const RunResult text = Mk({"inspect", path}), json = Mk({"inspect", "--json", path});
        EXPECT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(json.exitCode, 0) << json.err;
        const Report report = ReadReport(dir, json.out, {"verdict.warnings"});
        ASSERT_TRUE(report.valid) << report.problems << json.out;
        if (c.warning) {
            EXPECT_TRUE(Contains(r.err, std::string("mkpackage: warning: ") + c.warning)) << r.err;
            EXPECT_TRUE(Contains(text.out, std::string("warning: ") + c.warning)) << text.out;
            EXPECT_TRUE(Contains(json.out, std::string("\"warnings\": [\"") + c.warning)) << json.out;
            EXPECT_TRUE(Contains(report.values[0], std::string("[{\"id\": \"signature-not-covering\", \"text\": \"") +
                                                       c.warning))
                << json.out;
        } else {
            EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
            EXPECT_FALSE(Contains(text.out, "warning")) << text.out;
            EXPECT_TRUE(Contains(json.out, "\"warnings\": []")) << json.out;
            EXPECT_EQ(report.values[0], "[]") << json.out;
        }
    }
}

// ---------------------------------------------------------------------------
// Signing in the build.

// Sets an environment variable for the runs of one test.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class SignCommand : public MkpackageTest {
protected:
    void SetUp() override {
        MkpackageTest::SetUp();
        // A command from the tests' own environment must not sign builds
        // that do not ask for it.
        unset_ = std::make_unique<ScopedVariable>("MKPACKAGE_SIGN_COMMAND", nullptr);
    }
    // The stand-in signer, for the system mkpackage runs on, in a mode;
    // with {out} unless inPlace.
    static std::string StandIn(const std::string& mode, bool inPlace = false) {
        return std::string(UnderWine() ? SIGN_STAND_IN_EXE_PATH : SIGN_STAND_IN_PATH) + " " + mode + " {in}" +
               (inPlace ? "" : " {out}");
    }
    // Signs file in place with the stand-in itself, as a vendor would
    // have before the build.
    int SignBeforehand(const std::string& name) {
        return mk::Run(UnderWine() ? std::string(kWine64) : std::string(SIGN_STAND_IN_PATH),
                       UnderWine() ? std::vector<std::string>{SIGN_STAND_IN_EXE_PATH, "sign", WindowsArgument(File(name))}
                                   : std::vector<std::string>{"sign", File(name)},
                       dir)
            .exitCode;
    }
    // Both launchers as engines: PE images of each width.
    std::vector<std::string> Engines() {
        return {"--engine32", Put("setup32.exe", ReadBytes(STUB32_PATH)), "--engine64",
                Put("setup64.exe", ReadBytes(kStub64))};
    }
    RunResult Build(const std::vector<std::string>& extra, const std::string& out = "pkg.exe") {
        std::vector<std::string> args = {"build", "--allow", "all", "-o", File(out)};
        const std::vector<std::string> engines = Engines();
        args.insert(args.end(), engines.begin(), engines.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return Mk(args);
    }
    // The names of the files mkpackage left in folder besides those given.
    static std::vector<std::string> Leftovers(const fs::path& folder) {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("mkpackage-", 0) == 0) left.push_back(name);
        }
        return left;
    }
    // A pgrep pattern, quoted for the shell, for the stand-in running in
    // mode for this test alone: its own command line (not the shell's that
    // may have started it), with a path in this test's folder, so that the
    // same test run at the same time on the other mkpackage is not seen.
    // (The bracket keeps the pattern from matching the shell that runs
    // pgrep.)
    std::string Running(const std::string& mode) const {
        return "'^[^ ]*sign-stand-in[^ ]* " + mode.substr(0, mode.size() - 1) + "[" + mode.back() + "] .*" +
               dir.filename().string() + "'";
    }
    // Whether the stand-in runs in mode for this test (Running).
    bool StandInRuns(const std::string& mode) const {
        return std::system(("pgrep -f " + Running(mode) + " >/dev/null").c_str()) == 0;
    }
    // The runs of the stand-in that SIGN_STAND_IN_LOG recorded: each its
    // arguments, then the two variables, as "NAME=value".
    static std::vector<std::vector<std::string>> LoggedRuns(const std::string& log) {
        std::vector<std::vector<std::string>> runs;
        std::string text = ReadText(log);
        if (UnderWine()) text = UnixLineEnds(text);
        std::istringstream in(text);
        // A line break in a path comes as a line of its own: lines are
        // joined again until the next one that is known to begin an entry.
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "--") {
                runs.emplace_back();
                continue;
            }
            if (runs.empty()) continue;
            std::vector<std::string>& run = runs.back();
            const bool starts = run.empty() || lines[i].rfind("-in=", 0) == 0 || lines[i].rfind("-out=", 0) == 0 ||
                                lines[i].rfind("MKPACKAGE_SIGN_", 0) == 0 || lines[i][0] == '/' ||
                                lines[i].rfind("\\\\", 0) == 0 ||
                                (lines[i].size() > 2 && lines[i][1] == ':');
            if (starts) run.push_back(lines[i]);
            else run.back() += "\n" + lines[i];
        }
        return runs;
    }
    static bool HasCertificateTable(const Bytes& image) {
        const uint32_t pe = image[0x3C] | image[0x3D] << 8;
        const bool plus = image[pe + 24] == 0x0B && image[pe + 25] == 0x02;
        const size_t entry = pe + 24 + (plus ? 112 : 96) + 32;
        return (image[entry] | image[entry + 1] << 8 | image[entry + 2] << 16 | image[entry + 3] << 24) != 0;
    }
    std::unique_ptr<ScopedVariable> unset_;
};

// Both engines and the package come out signed, the engines given are as
// they were, the launcher's checks pass, and nothing is left behind:
// whether the command writes a copy ({out}) or signs in place.
TEST_F(SignCommand, SignsTheEnginesAndThePackage) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "into a copy");
        const RunResult r = Build({"--sign-command", StandIn("sign", inPlace)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "engine32 ")) << r.out;
        EXPECT_TRUE(Contains(r.out, ", signed by the sign command")) << r.out;
        EXPECT_TRUE(Contains(r.out, "  signed by the sign command: ")) << r.out;
        EXPECT_EQ(ReadBytes(File("setup32.exe")), ReadBytes(STUB32_PATH)) << "the engine given was changed";
        EXPECT_EQ(ReadBytes(File("setup64.exe")), ReadBytes(kStub64)) << "the engine given was changed";
        EXPECT_TRUE(HasCertificateTable(ReadBytes(File("pkg.exe"))));
        EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));

        RunResult v = Mk({"verify", File("pkg.exe")});
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
        EXPECT_FALSE(Contains(v.err, "warning")) << v.err;
        for (const char* width : {"32", "64"}) {
            v = Mk({"extract", File("pkg.exe"), std::string("--engine") + width, "-o", File("x.exe")});
            ASSERT_EQ(v.exitCode, 0) << v.err;
            EXPECT_TRUE(HasCertificateTable(ReadBytes(File("x.exe")))) << "engine" << width << " is not signed";
        }
        v = Mk({"inspect", File("pkg.exe")});
        for (const char* engine : {"engine32", "engine64"})
            EXPECT_TRUE(Contains(v.out, std::string(engine) + " signature certificate table of 120 bytes; its SHA-256 "
                                                                "digest matches the engine"))
                << v.out;
        v = Mk({"inspect", "--json", File("pkg.exe")});
        EXPECT_TRUE(Contains(v.out, "\"packedBytesAfterEnd\": 0, \"certificateTable\": {\"offset\": ")) << v.out;
        fs::remove(File("pkg.exe"));
    }
}

// An OUT that is written into, not replaced (standard output here), gets
// the signed package whole: it is signed in the temporary folder first.
TEST_F(SignCommand, StandardOutputGetsTheSignedPackage) {
    std::vector<std::string> args = {"build", "--allow", "all", "--sign-command", StandIn("sign"), "-o", "-"};
    const std::vector<std::string> engines = Engines();
    args.insert(args.end(), engines.begin(), engines.end());
    RunOptions toFile;
    toFile.stdoutPath = File("stdout.exe");
    const RunResult r = Mk(args, toFile);
    ASSERT_EQ(r.exitCode, 0) << Describe(args, r);
    EXPECT_TRUE(Contains(r.err, "  signed by the sign command: ")) << r.err;
    EXPECT_TRUE(HasCertificateTable(ReadBytes(File("stdout.exe"))));
    const RunResult v = Mk({"verify", File("stdout.exe")});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_FALSE(Contains(v.err, "warning")) << v.err;
}

// Every way a sign command can fail fails the build: the command and what
// it said are shown, OUT stays as it was, and no file is left.  Each fault
// is met once on an engine and once on the package (whose engines are
// signed already, so that only the package is signed in that build).
TEST_F(SignCommand, AFailingSignCommandFailsTheBuildAndLeavesOutAsItWas) {
    struct Row {
        const char* mode;
        bool inPlace;
        const char* says;
    };
    const Row rows[] = {
        {"fail", false, "(exit code 3): "},
        {"nothing", false, "wrote no signed copy"},
        {"unsigned", false, "carries no certificate table: it is not signed"},
        {"unsigned", true, "carries no certificate table: it is not signed"},
        {"tamper", false, "differs from the file it was given at byte "},
        {"tamper", true, "differs from the file it was given at byte "},
        {"append", false, "1 byte after its certificate table"},
        {"delete", true, "instead of signing it in place"},
    };
    // Engines signed beforehand, by the stand-in itself.
    for (const char* name : {"signed32.exe", "signed64.exe"}) {
        Put(name, ReadBytes(name == std::string("signed32.exe") ? STUB32_PATH : kStub64));
        ASSERT_EQ(SignBeforehand(name), 0);
    }
    for (const Row& row : rows)
        for (const bool onPackage : {false, true}) {
            SCOPED_TRACE(std::string(row.mode) + (row.inPlace ? " in place" : "") +
                         (onPackage ? ", on the package" : ", on an engine"));
            WriteText(dir / "pkg.exe", "an earlier OUT");
            std::vector<std::string> args = {"build", "--allow", "all", "--sign-command", StandIn(row.mode, row.inPlace),
                                             "-o", File("pkg.exe")};
            const std::vector<std::string> engines =
                onPackage ? std::vector<std::string>{"--engine32", File("signed32.exe"), "--engine64", File("signed64.exe")}
                          : Engines();
            args.insert(args.end(), engines.begin(), engines.end());
            const RunResult r = Mk(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_TRUE(Contains(r.err, row.says)) << r.err;
            EXPECT_TRUE(Contains(r.err, onPackage ? "the package" : "--engine32 ")) << r.err;
            // What the command said comes with every failure: most often
            // the reason.
            if (row.mode == std::string("fail")) {
                EXPECT_TRUE(Contains(r.err, "  | sign-stand-in: the key is locked")) << r.err;
            } else if (row.mode != std::string("nothing") && row.mode != std::string("delete")) {
                EXPECT_TRUE(Contains(r.err, "  | sign-stand-in: " + std::string(row.mode) + " ")) << r.err;
            }
            EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
            EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
        }
}

// A signed copy that is a link to a file elsewhere is refused: renamed
// into place it would make OUT a link, and OUT's mode would land on the
// file it points to.  (Linux: Windows links need a privilege.)
TEST_F(SignCommand, ALinkAsTheSignedCopyIsRefused) {
    if (UnderWine()) GTEST_SKIP() << "symbolic links need a privilege on Windows";
    const std::string elsewhere = File("elsewhere.exe");
    WriteText(dir / "pkg.exe", "an earlier OUT");
    const RunResult r = Build({"--sign-command", "sh -c '" + std::string(SIGN_STAND_IN_PATH) + " sign \"$1\" \"" +
                                                     elsewhere + "\" && ln -s \"" + elsewhere + "\" \"$2\"' sh {in} {out}"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "left something other than a file at ")) << r.err;
    EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
    EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
}

// An engine that carries a signature already is packed as it is.
TEST_F(SignCommand, AnEngineSignedAlreadyIsKeptAsItIs) {
    const Bytes signed64 = [&] {
        Put("pre.exe", ReadBytes(kStub64));
        EXPECT_EQ(SignBeforehand("pre.exe"), 0);
        return ReadBytes(File("pre.exe"));
    }();
    ASSERT_TRUE(HasCertificateTable(signed64));
    RunResult r = Mk({"build", "--allow", "all", "--engine32", Put("setup32.exe", ReadBytes(STUB32_PATH)),
                      "--engine64", File("pre.exe"), "--sign-command", StandIn("sign"), "-o", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, ", signed already")) << r.out;
    r = Mk({"extract", File("pkg.exe"), "--engine64", "-o", File("x.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(File("x.exe")), signed64) << "signed a second time";
}

// The command may come from MKPACKAGE_SIGN_COMMAND (a CI secret need not
// stand on a command line); the option wins.  An empty one, or one that
// names no {in}, is a usage error: a secret that did not arrive must not
// give an unsigned package unnoticed.
TEST_F(SignCommand, FromTheEnvironmentTheOptionWinsEmptyIsRefused) {
    {
        ScopedVariable variable("MKPACKAGE_SIGN_COMMAND", StandIn("sign").c_str());
        RunResult r = Build({});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "signed by the sign command")) << r.out;
        r = Build({"--sign-command", StandIn("fail")});
        EXPECT_EQ(r.exitCode, 1) << "the option should have won: " << r.err;
    }
    struct Row {
        const char* variable;  // nullptr: unset
        std::optional<std::string> option;
        const char* says;
    };
    const Row rows[] = {
        {"", std::nullopt, "MKPACKAGE_SIGN_COMMAND is empty"},
        {"   ", std::nullopt, "MKPACKAGE_SIGN_COMMAND is empty"},
        {nullptr, std::string(), "--sign-command is empty"},
        {nullptr, std::string("signtool sign /a MySetup.exe"), "--sign-command has no {in}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        ScopedVariable variable("MKPACKAGE_SIGN_COMMAND", row.variable);
        WriteText(dir / "pkg.exe", "an earlier OUT");
        const RunResult r = Build(row.option ? std::vector<std::string>{"--sign-command", *row.option}
                                             : std::vector<std::string>{});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, row.says)) << r.err;
        EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
    }
}

// No part of a path is ever read as shell syntax, however the command is
// written around the placeholders: the signer gets exactly the path, as
// one argument, absolute, and nothing runs that the command did not name.
// Folder names a shell would take apart (on Windows only what its names
// may hold; "%" too, which Wine's cmd.exe used to expand inside a
// variable's value), times every way of writing a placeholder.
TEST_F(SignCommand, PathsTheShellWouldTakeApart) {
    const std::vector<std::string> names =
        UnderWine() ? std::vector<std::string>{"sp ace $(mkdir PWNED)", "back`mkdir PWNED`", "semi;mkdir PWNED",
                                               "amp&mkdir PWNED&", "pct%OS%x%MKPACKAGE_SIGN_IN%", "bang!OS!x",
                                               "caret^&mkdir PWNED", "quote'x' (1)"}
                    : std::vector<std::string>{"sp ace $(touch PWNED)", "back`touch PWNED`", "semi;touch PWNED",
                                               "amp&touch PWNED&", "pipe|touch PWNED", "pct%OS%x",
                                               "bang!x", "caret^x", "quote'x\"y", "new\nline", "dollar$HOME*"};
    const std::string standIn = UnderWine() ? SIGN_STAND_IN_EXE_PATH : SIGN_STAND_IN_PATH;
    const struct {
        const char* name;
        std::string command;
        const char *in, *out;  // what stands before the path in the argument
    } styles[] = {
        {"bare", standIn + " sign {in} {out}", "", ""},
        {"single-quoted", standIn + " sign '{in}' '{out}'", "", ""},
        {"double-quoted", standIn + " sign \"{in}\" \"{out}\"", "", ""},
        {"inside a word", standIn + " sign -in={in} \"-out={out}\"", "-in=", "-out="},
    };
    const std::string log = File("sign.log");
    ScopedVariable logging("SIGN_STAND_IN_LOG", (UnderWine() ? WindowsArgument(log) : log).c_str());
    RunOptions inDir;
    inDir.workingDirectory = dir.string();
    for (const std::string& name : names)
        for (const auto& style : styles) {
            SCOPED_TRACE(name + ", " + style.name);
            fs::create_directories(dir / name);
            fs::remove(log);
            const std::vector<std::string> args = {"build", "--engine64", Put("setup64.exe", ReadBytes(kStub64)),
                                                   "--allow", "all", "--sign-command", style.command,
                                                   "-o", (dir / name / "My Setup.exe").string()};
            const RunResult r = Mk(args, inDir);
            ASSERT_EQ(r.exitCode, 0) << Describe(args, r);
            EXPECT_TRUE(HasCertificateTable(ReadBytes(dir / name / "My Setup.exe")));
            // The engine and the package, each in a file of the scratch
            // folder in OUT's folder, by its absolute path.
            const std::string folder = UnderWine() ? WindowsArgument((dir / name).string()) + "\\mkpackage-"
                                                   : (dir / name).string() + "/mkpackage-";
            const std::vector<std::vector<std::string>> runs = LoggedRuns(log);
            ASSERT_EQ(runs.size(), 2u) << ReadText(log);
            for (const std::vector<std::string>& run : runs) {
                ASSERT_EQ(run.size(), 5u) << ::testing::PrintToString(run);
                EXPECT_EQ(run[0], "sign");
                EXPECT_EQ(run[1].rfind(style.in + folder, 0), 0u) << run[1];
                EXPECT_EQ(run[2].rfind(style.out + folder, 0), 0u) << run[2];
                EXPECT_EQ(run[3], "MKPACKAGE_SIGN_IN=" + run[1].substr(std::string(style.in).size()));
                EXPECT_EQ(run[4], "MKPACKAGE_SIGN_OUT=" + run[2].substr(std::string(style.out).size()));
            }
            // Nothing ran that the command did not name, and nothing was
            // written outside OUT's folder.
            for (const auto& e : fs::recursive_directory_iterator(dir))
                EXPECT_NE(e.path().filename().string(), "PWNED") << e.path();
            EXPECT_TRUE(Leftovers(dir / name).empty()) << ::testing::PrintToString(Leftovers(dir / name));
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string file = e.path().filename().string();
                EXPECT_TRUE(file == "setup64.exe" || file == "sign.log" ||
                            std::find(names.begin(), names.end(), file) != names.end())
                    << "left in the current folder: " << file;
            }
        }
}

// The paths are absolute whether OUT exists yet or not, and whatever the
// temporary folder is named as: a command that changes its folder first
// (cd /opt/signer && ...) finds them on a first build as on a second.
TEST_F(SignCommand, PathsHandedToTheSignerAreAbsolute) {
    const std::string log = File("sign.log");
    ScopedVariable logging("SIGN_STAND_IN_LOG", (UnderWine() ? WindowsArgument(log) : log).c_str());
    RunOptions inDir;
    inDir.workingDirectory = dir.string();
    fs::create_directories(dir / "tmp");
    struct Row {
        const char* name;
        std::string out;
        bool linuxOnly;
    };
    const Row rows[] = {
        {"OUT new, named relative", "pkg.exe", false},
        {"OUT there, named relative", "pkg.exe", false},
        {"OUT in a relative folder", "./sub/../pkg.exe", false},
        // -o - is made in the temporary folder, here a relative TMPDIR.
        {"standard output, TMPDIR relative", "-", true},
    };
    fs::create_directories(dir / "sub");
    for (const Row& row : rows) {
        if (row.linuxOnly && UnderWine()) continue;
        SCOPED_TRACE(row.name);
        fs::remove(log);
        RunOptions options = inDir;
        std::optional<ScopedVariable> relativeTemporaryFolder;
        if (row.out == "-") {
            options.stdoutPath = File("stdout.exe");
            relativeTemporaryFolder.emplace("TMPDIR", "tmp");
        }
        const std::vector<std::string> args = {"build", "--engine64", Put("setup64.exe", ReadBytes(kStub64)), "--allow",
                                               "all", "--sign-command", StandIn("sign"), "-o", row.out};
        const RunResult r = Mk(args, options);
        ASSERT_EQ(r.exitCode, 0) << Describe(args, r);
        const std::vector<std::vector<std::string>> runs = LoggedRuns(log);
        ASSERT_EQ(runs.size(), 2u) << ReadText(log);
        for (const auto& run : runs)
            for (size_t i = 1; i < run.size(); ++i) {
                const std::string path = i >= 3 ? run[i].substr(run[i].find('=') + 1) : run[i];
                const bool absolute = UnderWine() ? path.size() > 3 && path[1] == ':' && path[2] == '\\' : path[0] == '/';
                EXPECT_TRUE(absolute) << run[i];
            }
    }
}

// Written without a shell, the command cannot use one's syntax: what would
// reach the program as "&&" or ">" is refused, and so is a placeholder
// where a shell the command names would read the path as commands.  No
// message repeats the command's text, which may hold a secret.
TEST_F(SignCommand, ShellSyntaxAndPathsHandedToAShellAreRefused) {
    const std::string standIn = UnderWine() ? SIGN_STAND_IN_EXE_PATH : SIGN_STAND_IN_PATH;
    const std::string log = File("sign.log");
    ScopedVariable logging("SIGN_STAND_IN_LOG", (UnderWine() ? WindowsArgument(log) : log).c_str());
    const struct {
        std::string command;
        const char* says;
    } rows[] = {
        {standIn + " sign {in} {out} && echo done", "word 5 of --sign-command is shell syntax"},
        {standIn + " sign {in} {out} >log.txt", "word 5 of --sign-command is shell syntax"},
        {standIn + " sign {in} {out} 2>&1", "is shell syntax"},
        {standIn + " sign {in} {out};", "word 4 of --sign-command is shell syntax"},
        {standIn + " sign {in} | tee log", "is shell syntax"},
        {"sh -c '" + standIn + " sign {in} {out}'", "puts {in} or {out} into the script of sh -c"},
        {"/bin/bash -ec \"" + standIn + " sign {in}\"", "into the script of bash -c"},
        {"cmd /d /c " + standIn + " sign {in}", "hands {in} or {out} to cmd, which would read the path as commands"},
        {"C:\\Windows\\System32\\CMD.EXE /c x \"{in}\"", "hands {in} or {out} to cmd"},
        {"powershell -Command x {in}", "hands {in} or {out} to powershell"},
        {standIn + " sign -pass 'S3CRET {in} {out}", "the ' at character"},
        {"{in} -pass S3CRET", "begins with a placeholder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        WriteText(dir / "pkg.exe", "an earlier OUT");
        const RunResult r = Build({"--sign-command", row.command});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, row.says)) << r.err;
        EXPECT_FALSE(Contains(r.err, "S3CRET")) << r.err;
        EXPECT_FALSE(Contains(r.err, "sign {in}")) << r.err;
        EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
        EXPECT_FALSE(fs::exists(log)) << "the command ran";
    }
    // A shell named on purpose, with the paths as its arguments or in the
    // variables: fine.
    const std::string shell =
        UnderWine() ? "cmd /d /c " + WindowsArgument(standIn) + " sign \"%MKPACKAGE_SIGN_IN%\" \"%MKPACKAGE_SIGN_OUT%\""
                    : "sh -c '" + standIn + " sign \"$1\" \"$2\" && echo signed' sh {in} {out}";
    const RunResult r = Build({"--sign-command", shell});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(HasCertificateTable(ReadBytes(File("pkg.exe"))));
}

// A password on the command (-pass, /p) never reaches a message: a failure
// names the program, the placeholders and an ellipsis for every other
// word, or only the variable the command came from, and still shows what
// the command said.
TEST_F(SignCommand, SecretsStayOutOfMessages) {
    const std::string standIn = UnderWine() ? SIGN_STAND_IN_EXE_PATH : SIGN_STAND_IN_PATH;
    for (const char* mode : {"fail", "nothing", "unsigned"}) {
        SCOPED_TRACE(mode);
        const std::string command = standIn + " " + mode + " -pass S3CRET-pa55 {in} {out}";
        RunResult r = Build({"--sign-command", command});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_FALSE(Contains(r.err, "S3CRET")) << r.err;
        EXPECT_TRUE(Contains(r.err, standIn + " \xE2\x80\xA6 \xE2\x80\xA6 \xE2\x80\xA6 {in} {out}")) << r.err;
        if (mode == std::string("fail")) {
            EXPECT_TRUE(Contains(r.err, "  | sign-stand-in: the key is locked")) << r.err;
        }

        ScopedVariable variable("MKPACKAGE_SIGN_COMMAND", command.c_str());
        r = Build({});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_FALSE(Contains(r.err, "S3CRET")) << r.err;
        EXPECT_FALSE(Contains(r.err, standIn)) << r.err;
        EXPECT_TRUE(Contains(r.err, "the command in MKPACKAGE_SIGN_COMMAND")) << r.err;
        if (mode == std::string("fail")) {
            EXPECT_TRUE(Contains(r.err, "  | sign-stand-in: the key is locked")) << r.err;
        }
    }
}

// What the command does to the file it was handed, or what a process it
// leaves behind does to the file it wrote, never reaches the package: the
// signed file is checked against the bytes mkpackage made, copied into a
// file of mkpackage's own, and that copy is what becomes OUT.
TEST_F(SignCommand, TheSignerCannotChangeThePackageUnseen) {
    for (const char* name : {"signed32.exe", "signed64.exe"}) {
        Put(name, ReadBytes(name == std::string("signed32.exe") ? STUB32_PATH : kStub64));
        ASSERT_EQ(SignBeforehand(name), 0);
    }
    // Changes the launcher's DOS stub in the file it was given, then signs
    // that: "ThIs program cannot be run", signed.
    for (const bool onPackage : {false, true}) {
        SCOPED_TRACE(onPackage ? "on the package" : "on an engine");
        WriteText(dir / "pkg.exe", "an earlier OUT");
        std::vector<std::string> args = {"build", "--allow", "all", "--sign-command", StandIn("meddle"), "-o",
                                         File("pkg.exe")};
        const std::vector<std::string> engines =
            onPackage ? std::vector<std::string>{"--engine32", File("signed32.exe"), "--engine64", File("signed64.exe")}
                      : Engines();
        args.insert(args.end(), engines.begin(), engines.end());
        const RunResult r = Mk(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "differs from the file it was given at byte 80")) << r.err;
        EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
        EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
    }
    // Signs well, and leaves a process that changes the signed file two
    // seconds later: OUT is as it was checked.
    const RunResult r = Mk({"build", "--allow", "all", "--sign-command", StandIn("later"), "-o", File("pkg.exe"),
                            "--engine32", File("signed32.exe"), "--engine64", File("signed64.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Bytes built = ReadBytes(File("pkg.exe"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(ReadBytes(File("pkg.exe")), built) << "OUT changed after mkpackage ended";
    EXPECT_EQ(built[0x50], 'i');
    const RunResult v = Mk({"verify", File("pkg.exe")});
    EXPECT_EQ(v.exitCode, 0) << v.err;
    EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
}

// The files the signer reads and writes lie in a folder only this user may
// enter: no one else can put a file or a link under the name of the signed
// copy, which must not exist when the signer starts.  (Linux: the mode.)
TEST_F(SignCommand, TheSignersFilesLieInAFolderOfItsOwn) {
    if (UnderWine()) GTEST_SKIP() << "Windows has a DACL instead, which Wine does not enforce";
    const RunResult r = Build({"--sign-command", "sh -c 'stat -c \"%a %n\" \"$(dirname \"$2\")\" >> " + File("modes") +
                                                     " && test ! -e \"$2\" && " + SIGN_STAND_IN_PATH +
                                                     " sign \"$1\" \"$2\"' sh {in} {out}"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string modes = ReadText(File("modes"));
    EXPECT_EQ(std::count(modes.begin(), modes.end(), '\n'), 3) << modes;
    for (size_t at = 0; at < modes.size(); at = modes.find('\n', at) + 1)
        EXPECT_EQ(modes.compare(at, 4 + dir.string().size() + 11, "700 " + dir.string() + "/mkpackage-"), 0) << modes;
    EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
}

// A package signed afterwards with engines that are not: verify and
// inspect warn, naming each engine.  So they do before the package is
// signed, when there is still time to sign the engines.
TEST_F(SignCommand, VerifyWarnsAboutUnsignedEnginesSignedPackageOrNot) {
    ASSERT_EQ(Build({}).exitCode, 0);
    ASSERT_EQ(SignBeforehand("pkg.exe"), 0);
    RunResult r = Mk({"verify", File("pkg.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* engine : {"engine32", "engine64"})
        EXPECT_TRUE(Contains(r.err, std::string("mkpackage: warning: ") + engine +
                                        " is not signed: Windows' elevation prompt for it will show 'Unknown "
                                        "publisher'"))
            << r.err;
    r = Mk({"inspect", File("pkg.exe")});
    EXPECT_TRUE(Contains(r.out, "engine64 signature none: Windows' elevation prompt for it shows 'Unknown publisher'"))
        << r.out;
    const Report report = ReadReport(dir, Mk({"verify", "--json", File("pkg.exe")}).out);
    EXPECT_EQ(report.Field("warnings"), "engine-unsigned,engine-unsigned") << report.problems;

    // Unsigned throughout: the warning says what to do about it, which
    // signing the package afterwards does not.
    ASSERT_EQ(Build({}, "plain.exe").exitCode, 0);
    r = Mk({"verify", File("plain.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* engine : {"engine32", "engine64"})
        EXPECT_TRUE(Contains(r.err, std::string("mkpackage: warning: ") + engine +
                                        " is not signed: Windows' elevation prompt for it will show 'Unknown "
                                        "publisher'; sign the engines before they are packed, or build with "
                                        "--sign-command (signing the package afterwards leaves them unsigned)\n"))
            << r.err;
    EXPECT_EQ(Mk({"verify", "--strict", File("plain.exe")}).exitCode, 3);
    // Signed in the build: nothing to warn about, strict or not.
    ASSERT_EQ(Build({"--sign-command", StandIn("sign")}, "signed.exe").exitCode, 0);
    r = Mk({"verify", "--strict", File("signed.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
}

// With osslsigncode and a throwaway certificate: the package and both
// engines carry signatures that osslsigncode itself verifies.
TEST_F(SignCommand, OsslsigncodeSignsInsideAndOut) {
    if (UnderWine()) GTEST_SKIP() << "osslsigncode is a Linux program; cmd.exe under Wine cannot start it";
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v osslsigncode >/dev/null 2>&1") != 0)
        FAIL() << "openssl or osslsigncode is missing (scripts/setup.sh installs them)";
    const std::string d = dir.string();
    ASSERT_EQ(std::system(("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                           " -days 2 -subj /CN=mkpackage-test >/dev/null 2>&1").c_str()),
              0);
    // Written as in the help: over two lines, the first ended by a
    // backslash.
    const RunResult r = Build({"--sign-command", "osslsigncode sign -certs " + File("cert.pem") + " -key " +
                                                     File("key.pem") + " \\\n                      -in {in} -out {out}"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Mk({"extract", File("pkg.exe"), "--engine32", "-o", File("x32.exe")}).exitCode, 0);
    ASSERT_EQ(Mk({"extract", File("pkg.exe"), "--engine64", "-o", File("x64.exe")}).exitCode, 0);
    for (const char* file : {"pkg.exe", "x32.exe", "x64.exe"})
        EXPECT_EQ(std::system(("cd '" + d + "' && osslsigncode verify -CAfile cert.pem " + file + " >/dev/null 2>&1")
                                  .c_str()),
                  0)
            << file;
    const RunResult v = Mk({"verify", File("pkg.exe")});
    EXPECT_EQ(v.exitCode, 0) << v.err;
    EXPECT_FALSE(Contains(v.err, "warning")) << v.err;
}

// A signer that leaves a process running (an agent that keeps the key
// open) which holds on to the command's output: the build goes on once
// the command itself has ended.
TEST_F(SignCommand, AProcessLeftRunningDoesNotHoldTheBuild) {
    // A shell, named: the command itself runs without one.
    const std::string standIn = UnderWine() ? WindowsArgument(SIGN_STAND_IN_EXE_PATH) : SIGN_STAND_IN_PATH;
    const std::string command =
        UnderWine() ? "cmd /d /c start /b " + standIn + " linger x & " + standIn +
                          " sign \"%MKPACKAGE_SIGN_IN%\" \"%MKPACKAGE_SIGN_OUT%\""
                    : "sh -c '(" + standIn + " linger x &); " + standIn + " sign \"$1\" \"$2\"' sh {in} {out}";
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Build({"--sign-command", command});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::system("pkill -f '^[^ ]*sign-stand-in[^ ]* linge[r]'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(seconds.count(), 20) << "the build waited for what the sign command left running";
    EXPECT_TRUE(HasCertificateTable(ReadBytes(File("pkg.exe"))));
}

// Interrupted while the command runs (a timestamp server that does not
// answer): the command ends too, no file is left, OUT stays as it was.
// (Under Wine, SIGINT reaches mkpackage.exe as Ctrl+C.)
TEST_F(SignCommand, AnInterruptionEndsTheCommandAndLeavesNothing) {
    WriteText(dir / "pkg.exe", "an earlier OUT");
    std::vector<std::string> args = {"build", "--allow", "all", "--sign-command", StandIn("wait"), "-o", File("pkg.exe")};
    const std::vector<std::string> engines = Engines();
    args.insert(args.end(), engines.begin(), engines.end());
    // Both engines' stand-ins waiting, side by side.
    const auto waiting = [&](pid_t) {
        return std::system(("[ $(pgrep -c -f " + Running("wait") + ") -ge 2 ]").c_str()) == 0;
    };
    RunResult early;
    const pid_t pid = StartUntil(args, waiting, early, {}, 100);
    ASSERT_GT(pid, 0) << "the engines' sign commands did not run side by side: " << Describe(args, early);
    kill(pid, SIGINT);
    const RunResult r = FinishMk(pid);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(Contains(r.err, "wait")) << "the build went on to report the command: " << r.err;
    bool ended = false;
    for (int i = 0; i < 50 && !(ended = !StandInRuns("wait")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended) << "the sign command is still running";
    EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
    EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
}

// A sign command has a time limit (--sign-timeout): one that hangs (a
// timestamp server that never answers) fails the build with a message,
// and it goes for good, with all it started, even if it ignores SIGTERM:
// nothing it would write later appears.
TEST_F(SignCommand, ACommandThatRunsTooLongIsEnded) {
    for (const char* mode : {"wait", "stubborn"}) {
        SCOPED_TRACE(mode);
        WriteText(dir / "pkg.exe", "an earlier OUT");
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = Build({"--sign-command", StandIn(mode), "--sign-timeout", "2s", "--jobs", "1"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "the sign command did not end within 2s (--sign-timeout) for --engine32 ")) << r.err;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30);
        // What a stubborn command would have written after six seconds.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        EXPECT_FALSE(StandInRuns(mode)) << "the sign command still runs";
        EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
        EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
    }
}

// Interrupted while a command that ignores SIGTERM runs: it is killed after
// a grace period, and nothing is left, not even later.  (Under Wine, SIGINT
// reaches mkpackage.exe as Ctrl+C, and the job ends the command.)
TEST_F(SignCommand, AnInterruptionEndsEvenACommandThatIgnoresIt) {
    WriteText(dir / "pkg.exe", "an earlier OUT");
    std::vector<std::string> args = {"build", "--allow", "all", "--sign-command", StandIn("stubborn"), "-o",
                                     File("pkg.exe"), "--jobs", "1"};
    const std::vector<std::string> engines = Engines();
    args.insert(args.end(), engines.begin(), engines.end());
    const auto running = [&](pid_t) {
        return StandInRuns("stubborn");
    };
    RunResult early;
    const pid_t pid = StartUntil(args, running, early, {}, 100);
    ASSERT_GT(pid, 0) << "the sign command did not run: " << Describe(args, early);
    kill(pid, UnderWine() ? SIGINT : SIGTERM);
    const RunResult r = FinishMk(pid);
    EXPECT_NE(r.exitCode, 0);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_FALSE(StandInRuns("stubborn")) << "it still runs";
    EXPECT_TRUE(Leftovers(dir).empty()) << ::testing::PrintToString(Leftovers(dir));
    EXPECT_EQ(ReadText(dir / "pkg.exe"), "an earlier OUT");
}

// --sign-timeout takes a duration in seconds, minutes or hours, or 0 for
// none; anything else is a usage error.
TEST_F(SignCommand, TheTimeLimitIsADuration) {
    for (const char* good : {"90s", "10m", "1h", "0", "45", "24h"}) {
        SCOPED_TRACE(good);
        const RunResult r = Build({"--sign-command", StandIn("sign"), "--sign-timeout", good});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    for (const char* bad : {"", "10x", "-5", "1.5m", "25h", "m", "10 m", "9999999"}) {
        SCOPED_TRACE(bad);
        const RunResult r = Build({"--sign-command", StandIn("sign"), "--sign-timeout", bad});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, "--sign-timeout")) << r.err;
    }
}

// "Signed already" means a signature that belongs to the engine as it is:
// one broken afterwards (its bytes edited, data appended after signing)
// counts as none.  build warns about it, or has the sign command sign the
// engine again (its old signature taken off); verify and inspect warn,
// whether the package is signed or not.  Real signatures, osslsigncode's.
TEST_F(SignCommand, AnEngineWhoseSignatureNoLongerMatchesIsSignedAgain) {
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v osslsigncode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl or osslsigncode is missing";
    const std::string d = "cd '" + dir.string() + "' && ";
    ASSERT_EQ(std::system((d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
                               " -subj /CN=mkpackage-test >/dev/null 2>&1").c_str()),
              0);
    Put("in32.exe", ReadBytes(STUB32_PATH));
    Put("in64.exe", ReadBytes(kStub64));
    for (const auto& [digest, in, out] : {std::make_tuple("sha1", "in32.exe", "good32.exe"),
                                          std::make_tuple("sha256", "in64.exe", "good64.exe")})
        ASSERT_EQ(std::system((d + "osslsigncode sign -h " + digest + " -certs cert.pem -key key.pem -in " + in +
                               " -out " + out + " >/dev/null 2>&1").c_str()),
                  0);
    Bytes edited = ReadBytes(File("good64.exe")), appended = edited;
    edited[0x50] ^= 0x20;
    appended.push_back('x');
    Put("edited64.exe", edited);
    Put("appended64.exe", appended);
    const struct {
        const char* engine;
        const char* says;  // nullptr: it matches
    } rows[] = {
        {"edited64.exe", "its signature no longer matches the file: its SHA-256 digest is not the file's"},
        {"appended64.exe", "its signature no longer covers the file: 1 byte follows its certificate table"},
        {"good64.exe", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.engine);
        std::vector<std::string> args = {"build", "--allow", "all", "--engine32", File("good32.exe"), "--engine64",
                                         File(row.engine), "-o", File("pkg.exe")};
        RunResult r = Mk(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (row.says) {
            EXPECT_TRUE(Contains(r.err, "mkpackage build: warning: --engine64 " + File(row.engine) + ": " + row.says))
                << r.err;
            EXPECT_TRUE(Contains(r.err, "'Unknown publisher': sign it again (or give --sign-command")) << r.err;
        } else {
            EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
        }
        r = Mk({"verify", File("pkg.exe")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (row.says) {
            EXPECT_TRUE(Contains(r.err, std::string("mkpackage: warning: engine64: ") + row.says)) << r.err;
        } else {
            EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
        }
        EXPECT_FALSE(Contains(r.err, "engine32")) << r.err;
        const RunResult text = Mk({"inspect", File("pkg.exe")}), json = Mk({"inspect", "--json", File("pkg.exe")});
        EXPECT_TRUE(Contains(text.out, "engine32 signature certificate table of ")) << text.out;
        EXPECT_TRUE(Contains(text.out, "; its SHA-1 digest matches the engine")) << text.out;
        EXPECT_TRUE(Contains(text.out, row.says ? std::string(", but its signature ") + (row.says + 14)
                                                : std::string("; its SHA-256 digest matches the engine")))
            << text.out;
        EXPECT_TRUE(Contains(json.out, row.says ? "\"signature\": {\"state\": \"broken\""
                                                : "\"signature\": {\"state\": \"matches\", \"digest\": \"SHA-256\""))
            << json.out;
        const RunResult verified = Mk({"verify", "--json", File("pkg.exe")});
        const Report report = ReadReport(dir, verified.out);
        ASSERT_TRUE(report.valid) << report.problems << verified.out;
        EXPECT_EQ(report.Field("warnings"), row.says ? "engine-signature-broken" : "") << verified.out;

        // With a sign command: signed again, on a copy without the old
        // signature; the engine signed as it should be is kept.
        args.insert(args.end(), {"--sign-command", StandIn("sign")});
        r = Mk(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
        EXPECT_TRUE(Contains(r.out, "engine32 ")) << r.out;
        EXPECT_TRUE(Contains(r.out, row.says ? ", signed again by the sign command (its signature no longer matched it)"
                                             : ", signed already"))
            << r.out;
        r = Mk({"verify", File("pkg.exe")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
        ASSERT_EQ(Mk({"extract", File("pkg.exe"), "--engine64", "-o", File("x64.exe")}).exitCode, 0);
        const Bytes engine = ReadBytes(File("x64.exe"));
        if (!row.says) {
            EXPECT_EQ(engine, ReadBytes(File(row.engine))) << "signed a second time";
        }
    }
    // osslsigncode itself signs an engine again that carried a signature, and
    // says the new one is good.
    if (UnderWine()) return;  // a Linux program: mkpackage.exe cannot start it
    const RunResult r = Mk({"build", "--allow", "all", "--engine64", File("edited64.exe"), "-o", File("pkg.exe"),
                            "--sign-command", "osslsigncode sign -certs " + File("cert.pem") + " -key " +
                                                  File("key.pem") + " -in {in} -out {out}"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Mk({"extract", File("pkg.exe"), "--engine64", "-o", File("x64.exe")}).exitCode, 0);
    EXPECT_EQ(std::system((d + "osslsigncode verify -CAfile cert.pem x64.exe >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
