// SPDX-License-Identifier: Zlib
// mkpackage verify, and the same rules in inspect and extract: the first
// failure is named precisely, what the launcher would not notice passes, and
// what it accepts but runs wrongly is warned about.
#include <cstdio>
#include <filesystem>
#include <functional>

#include "CliRunner.h"
#include "package/PackageCheck.h"
#include "Report.h"
#include "pe/PeImage.h"
#include "TestFiles.h"
#include "TestPackages.h"

using namespace mk;

namespace {

class Verify : public MkpackageTest {};

// Writes v little-endian, low byte first, so 3 becomes 03 00 at b[at] and b[at+1]; operator[] does
// no bounds check, so at + 1 must lie inside b.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes v little-endian over b[at]..b[at+3], so 0x80000000 becomes 00 00 00 80; as with Put16,
// the four bytes must already exist in b.
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header field offsets, from the package's start.
constexpr size_t kEngine32 = 22, kEngine64 = 34, kUnsupportedMessage = 68;

// One row of the damage table: apply edits the bytes of a freshly built package in place,
// failedCheck is the check name the JSON verdict must give as "failure", and saying holds
// fragments that must all appear in the stderr reason, the first of them also in the JSON failure
// text.
struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;  // on a sound package
    const char* failedCheck;            // nullptr: it passes
    std::vector<std::string> saying;    // on failure: parts of the reason
};
// Lets gtest print a row by its name; without it gtest would try to dump the struct, which holds a
// std::function.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

// The package header's offset in the file, read from the locator each time, so it follows edits
// that move or zero the locator; the header field offsets kEngine32 and the others are added to
// it.
uint32_t At(const Bytes& b) { return LocatorOf(b).packageOffset; }

// Each row breaks a package built by FindsWhatTheLauncherWouldFind in one way. Rows that edit
// header fields call ResealPackage afterwards, so that the checked-block CRC still holds and the
// failure lands on the later check named in the row. Rows that flip bits or cut the file do not
// reseal, and so fail the CRC or the size rule.
const Damage kDamages[] = {
    {"FlippedBitInHeader", [](Bytes& b) { b[At(b) + 7] ^= 0x04; }, kCheckCheckedBlock,
     {"CRC-32 of the checked block", "locator field checkedCrc"}},
    {"FlippedBitInEngine", [](Bytes& b) { b[HeaderOf(b).engine64.offset + 100] ^= 0x80; }, kCheckCheckedBlock,
     {"CRC-32 of the checked block"}},
    {"FlippedBitInCheckedData", [](Bytes& b) { b[HeaderOf(b).dataOffset + 99] ^= 0x01; }, kCheckCheckedBlock,
     {"CRC-32 of the checked block"}},
    // Engine data beyond the checked block is not the launcher's to check.
    {"FlippedBitInUncheckedData", [](Bytes& b) { b[HeaderOf(b).dataOffset + 100] ^= 0x01; }, nullptr, {}},
    {"TruncatedByOneByte", [](Bytes& b) { b.pop_back(); }, kCheckSizeRule,
     {"size rule", "expectedFileSize", "truncated by 1 byte)"}},
    {"TruncatedIntoTheHeader", [](Bytes& b) { b.resize(At(b) + 10); }, kCheckSizeRule, {"size rule"}},
    {"TooShortForTheLocator", [](Bytes& b) { b.resize(140); }, kCheckPackage, {"no package", "too short for a package locator"}},
    {"NoPackage", [](Bytes& b) { Put32(b, kLocatorOffset, 0); }, kCheckPackage, {"packageOffset is 0"}},
    {"SignatureAppended", [](Bytes& b) { b.resize(b.size() + 19416, 0x30); }, nullptr, {}},
    {"MinimumFileSizeAboveFile", [](Bytes& b) { Put32(b, kLocatorOffset + 20, static_cast<uint32_t>(b.size() + 1)); },
     kCheckSizeRule, {"minimumFileSize"}},
    // With minimumFileSize set, a file shorter than expectedFileSize passes
    // as long as it reaches that minimum.
    {"MinimumFileSizeAllowsShorterFile",
     [](Bytes& b) {
         // Cuts 50 bytes and then sets minimumFileSize (locator offset + 20) to exactly the new
         // length, the boundary case where the file meets its minimum with nothing to spare.
         b.resize(b.size() - 50);
         Put32(b, kLocatorOffset + 20, static_cast<uint32_t>(b.size()));
     },
     nullptr, {}},
    {"CheckedBlockPastTheEnd", [](Bytes& b) { Put32(b, kLocatorOffset + 4, static_cast<uint32_t>(b.size())); },
     kCheckCheckedBlock, {"checkedLength", "runs past the end"}},
    {"PropertiesByte225",
     [](Bytes& b) {
         // The first header byte is the LZMA properties byte, (pb * 5 + lp) * 9 + lc, whose
         // largest valid value is (4 * 5 + 4) * 9 + 8 = 224; 225 is out of range.
         b[At(b)] = 225;
         // Without the reseal the checked-block CRC would fail first, and the row would never
         // reach the properties check.
         ResealPackage(b);
     },
     kCheckLzmaProperties, {"LZMA properties", "225"}},
    {"PropertiesByte224IsLcPlusLpTooLarge",
     [](Bytes& b) {
         // 224 is a valid encoding, lc 8, lp 4, pb 4, but lc + lp = 12 is more than LZMA1 allows,
         // hence "lc 8 + lp 4 > 4".
         b[At(b)] = 224;
         ResealPackage(b);
     },
     kCheckLzmaProperties, {"lc 8 + lp 4 > 4"}},
    {"Dictionary2GiB",
     [](Bytes& b) {
         // The four bytes after the properties byte hold the dictionary size; 0x80000000 is 2^31,
         // the figure the reason must name.
         Put32(b, At(b) + 1, 0x80000000u);
         ResealPackage(b);
     },
     kCheckLzmaProperties, {"dictionary size", "2^31"}},
    {"UnpackedSizeOneMore",
     [](Bytes& b) {
         // engine64.unpackedSize sits 8 bytes into its payload entry; the build packed 5000 bytes,
         // so the header now claims 5001.
         Put32(b, At(b) + kEngine64 + 8, HeaderOf(b).engine64.unpackedSize + 1);
         ResealPackage(b);
     },
     kCheckEngine64, {"header field engine64", "5001"}},
    {"PayloadPastTheEnd",
     [](Bytes& b) {
         // engine32.packedSize is 4 bytes into its entry; setting it to the whole file's length
         // makes offset + packedSize run past the end.
         Put32(b, At(b) + kEngine32 + 4, static_cast<uint32_t>(b.size()));
         ResealPackage(b);
     },
     kCheckEngine32, {"header field engine32", "runs past the end of the file"}},
    {"PackedSizeNegative",
     [](Bytes& b) {
         // A packedSize of 0x80000000, 2 GiB, reads as negative if taken as a signed 32-bit value,
         // which the reason calls out.
         Put32(b, At(b) + kEngine32 + 4, 0x80000000u);
         ResealPackage(b);
     },
     kCheckEngine32, {"engine32.packedSize", "2 GiB"}},
    {"CorruptStream",
     [](Bytes& b) {
         // Copies the entry first so that the loop reads fixed bounds while it writes into b.
         const PayloadEntry e = HeaderOf(b).engine32;
         // Keeps the first 20 stream bytes and overwrites the rest up to packedSize with a fixed
         // pattern, so offsets and sizes stay valid and only decoding can fail.
         for (uint32_t i = 20; i < e.packedSize; ++i) b[e.offset + i] = static_cast<uint8_t>(i * 37);
         ResealPackage(b);
     },
     kCheckEngine32, {"header field engine32"}},
    // The launcher would write an empty file and fail to start it.
    {"UnpackedSizeZero",
     [](Bytes& b) {
         // The stream is left as built; only the size the launcher would write is zeroed.
         Put32(b, At(b) + kEngine32 + 8, 0);
         ResealPackage(b);
     },
     kCheckEngine32, {"header field engine32.unpackedSize is 0", "empty file"}},
    {"NoEngineAtAll",
     [](Bytes& b) {
         // A zero offset in both engine entries means no engine at all, a case the per-engine
         // checks leave to the engines check.
         Put32(b, At(b) + kEngine32, 0);
         Put32(b, At(b) + kEngine64, 0);
         ResealPackage(b);
     },
     kCheckEngines, {"engine32.offset and engine64.offset are both 0"}},
    {"MessagePastTheEnd",
     [](Bytes& b) {
         // Puts the message text 4 bytes before the end and its 16-bit length field at +4; the row
         // expects a length of 3 there to run past the end of the file.
         Put32(b, At(b) + kUnsupportedMessage, static_cast<uint32_t>(b.size() - 4));
         Put16(b, At(b) + kUnsupportedMessage + 4, 3);
         ResealPackage(b);
     },
     kCheckUnsupportedWindowsMessage, {"unsupportedWindowsMessage", "runs past the end of the file"}},
};

// Parameterized over kDamages; each instance gets its own test directory from MkpackageTest.
class VerifyDamage : public MkpackageTest, public ::testing::WithParamInterface<Damage> {};

// Builds one sound package, damages a copy, and checks plain verify, verify --json and inspect
// --json against one another and against the row.
TEST_P(VerifyDamage, FindsWhatTheLauncherWouldFind) {
    const Damage& c = GetParam();
    // --checked-data 100 puts the first 100 of the 500 data bytes inside the CRC, which is why the
    // rows flip byte dataOffset + 99 and byte dataOffset + 100 with opposite results.
    RunResult r = Mk({"build", "--stub", stub, "--engine32", Put("e32.bin", EngineBytes(3000, 32)), "--engine64",
                      Put("e64.bin", EngineBytes(5000, 64)), "--allow", "all", "--unsupported-text", "Not %USER%",
                      "--data", Put("data.bin", Bytes(500, 0xDA)), "--checked-data", "100", "-o", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Bytes package = ReadBytes(File("pkg.exe"));
    // The damage is applied in memory and written as damaged.exe, so pkg.exe stays the sound
    // build.
    c.apply(package);
    const std::string damaged = Put("damaged.exe", package);
    r = Mk({"verify", damaged});
    // The same verdict as one JSON object, valid by the schema, naming the
    // check that failed; the reason still on stderr.
    const RunResult json = Mk({"verify", "--json", damaged});
    // --json changes only stdout: the exit code and the words on stderr must match the plain run
    // exactly.
    EXPECT_EQ(json.exitCode, r.exitCode) << json.err;
    EXPECT_EQ(json.err, r.err);
    // ReadReport validates the JSON against the schema and copies the value at each listed path
    // into report.values, in order; values[0] here is the failure text checked at the end.
    const Report report = ReadReport(dir, json.out, {"verdict.failure"});
    ASSERT_TRUE(report.valid) << report.problems << json.out;
    // inspect runs the same checks, and reports what it could describe.
    const RunResult inspect = Mk({"inspect", "--json", damaged});
    const Report inspected = ReadReport(dir, inspect.out, {"verdict.exitCode"});
    ASSERT_TRUE(inspected.valid) << inspected.problems << inspect.out;
    // inspect's exit code must equal the one it writes into verdict.exitCode, and its failure name
    // must match verify's.
    EXPECT_EQ(inspected.values[0], std::to_string(inspect.exitCode));
    EXPECT_EQ(inspected.Field("failure"), report.Field("failure"));
    // Rows with no failedCheck are damage the launcher does not notice: verify prints OK, the JSON
    // says "ok" with failure "none", and inspect exits 0.
    if (!c.failedCheck) {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "damaged.exe: OK")) << r.out;
        EXPECT_EQ(report.Field("verdict"), "ok") << json.out;
        EXPECT_EQ(report.Field("failure"), "none");
        EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
        return;
    }
    // A failure exits 1 and prefixes the reason with the command and the file path; no ": OK" line
    // may reach stdout.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "mkpackage verify: " + damaged + ": ")) << r.err;
    for (const std::string& part : c.saying) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << r.err;
    EXPECT_FALSE(Contains(r.out, ": OK\n")) << r.out;
    EXPECT_EQ(report.Field("verdict"), "failed");
    EXPECT_EQ(report.Field("exit"), "1");
    EXPECT_EQ(report.Field("failure"), c.failedCheck);
    // The checks before the failed one passed, those after it did not run.
    const std::string checks = report.Field("checks");
    EXPECT_TRUE(Contains(checks, "read:passed,")) << checks;
    EXPECT_TRUE(Contains(checks, std::string(c.failedCheck) + ":failed,")) << checks;
    // unsupported-windows-message is the last check, so it must show as not-run for every earlier
    // failure and as failed only for the row that targets it.
    EXPECT_TRUE(Contains(checks, "unsupported-windows-message:" +
                                     std::string(c.failedCheck == std::string(kCheckUnsupportedWindowsMessage)
                                                     ? "failed"
                                                     : "not-run")))
        << checks;
    EXPECT_TRUE(Contains(report.values[0], c.saying[0])) << report.values[0];
}

// Names each instance by its row, so a failure reads as Packages/VerifyDamage.FlippedBitInHeader
// and similar.
INSTANTIATE_TEST_SUITE_P(Packages, VerifyDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The checks run in the launcher's order, and the lines show which passed.
TEST_F(Verify, VerifyReportsEachCheckInOrder) {
    // Only a 32-bit engine and --refuse-64bit, so engine64 is reported as none and 64-bit Windows
    // as refused.
    ASSERT_EQ(Mk({"build", "--stub", stub, "--engine32", Put("e.bin", EngineBytes(3000)), "--refuse-64bit",
                  "--allow", "all", "-o", File("pkg.exe")})
                  .exitCode,
              0);
    const RunResult r = Mk({"verify", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The expected lines in the launcher's order; each is a prefix or fragment, not a whole line.
    const char* order[] = {"OK locator", "OK size rule", "OK checked block", "OK header", "OK LZMA properties",
                           "OK engine32: ", "OK engine64: none, and 64-bit Windows is refused",
                           "OK wrongWidthMessage: empty", "OK unsupportedWindowsMessage: empty", "pkg.exe: OK"};
    size_t at = 0;
    for (const char* line : order) {
        // Searching from the previous match makes the test fail if any line comes out of order as
        // well as if it is missing.
        const size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found;
    }
}

// Files that cannot hold a package are "no package", not a page of values
// read from a PE header nor "truncated": a bare launcher, a program whose PE
// header covers the locator bytes (an engine, /bin/ls), a locator pointing
// into the launcher image.
TEST_F(Verify, VerifyAndInspectSayNoPackageForFilesThatCannotHoldOne) {
    // A copy of the launcher whose PE header is moved to 128, over the bytes a locator would use
    // (128 to 151 by the expected message).
    Bytes program = ReadBytes(stub);
    std::string error;
    ASSERT_TRUE(MovePeHeader(program, 128, error)) << error;
    // A copy of the bare launcher with a hand-set locator: only packageOffset and expectedSizeLow
    // are given, every other field is zero. A packageOffset of 1024 points inside the launcher's
    // own image.
    auto withLocator = [&](uint32_t packageOffset, uint32_t expectedSize) {
        Bytes bytes = ReadBytes(stub);
        PackageLocator l{};
        l.packageOffset = packageOffset;
        l.expectedSizeLow = expectedSize;
        uint8_t raw[kLocatorSize];
        SerializeLocator(l, raw);
        std::copy(raw, raw + kLocatorSize, bytes.begin() + kLocatorOffset);
        return bytes;
    };
    const struct {
        const char* name;
        Bytes bytes;
        const char* saying;
    } cases[] = {
        {"bare.exe", ReadBytes(stub), "no package: locator field packageOffset is 0"},
        {"program.exe", program, "no package: its PE header starts at 128, over bytes 128-151"},
        {"elf", ReadBytes("/bin/ls"), "no package: the file is no Windows program"},
        {"inside.exe", withLocator(1024, 100000), "no package: locator field packageOffset 1024 lies inside the launcher image"},
    };
    // Each case is written to the test directory and run through both verify and inspect;
    // SCOPED_TRACE names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put(c.name, c.bytes);
        for (const char* command : {"verify", "inspect"}) {
            const RunResult r = Mk({command, path});
            EXPECT_EQ(r.exitCode, 1) << Describe({command, path}, r);
            EXPECT_TRUE(Contains(r.err, path + ": " + c.saying)) << r.err;
            // inspect too prints nothing on stdout here, not even a partial description, because
            // these files hold no package.
            EXPECT_EQ(r.out, "") << "nothing is reported as if it were a package";
            // With --json, a verdict all the same: the check that failed,
            // the file's size, and no package figures.
            const RunResult json = Mk({command, "--json", path});
            EXPECT_EQ(json.exitCode, 1) << Describe({command, "--json", path}, json);
            EXPECT_EQ(json.err, r.err);
            // values come back as fileSize, header and verdict.failure.text, in that order.
            const Report report = ReadReport(dir, json.out, {"fileSize", "header", "verdict.failure.text"});
            ASSERT_TRUE(report.valid) << report.problems << json.out;
            EXPECT_EQ(report.Field("failure"), "package");
            // The file's size is still reported, as a number, though nothing else about it is.
            EXPECT_EQ(report.values[0], std::to_string(c.bytes.size()));
            EXPECT_EQ(report.values[1], "null");
            EXPECT_TRUE(Contains(report.values[2], "\"" + path + ": " + c.saying)) << report.values[2];
        }
    }
}

// A launcher without a package, a missing file and usage errors.
TEST_F(Verify, VerifyAndExtractRefuseWhatIsNoPackage) {
    // The bare launcher's locator is empty, so verify calls it no package.
    RunResult r = Mk({"verify", stub});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, stub + ": no package")) << r.err;
    r = Mk({"verify", File("absent.exe")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, File("absent.exe") + ": cannot open")) << r.err;
    // A file that cannot be read fails the first check, "read".
    for (const char* command : {"verify", "inspect"}) {
        r = Mk({command, "--json", File("absent.exe")});
        EXPECT_EQ(r.exitCode, 1);
        const Report report = ReadReport(dir, r.out, {"fileSize", "header"});
        ASSERT_TRUE(report.valid) << report.problems << r.out;
        EXPECT_EQ(report.Field("failure"), "read");
        EXPECT_EQ(report.values, (std::vector<std::string>{"null", "null"}));
    }
    // extract refuses the bare launcher and must not leave x.exe behind.
    r = Mk({"extract", stub, "--engine64", "-o", File("x.exe")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fs::exists(File("x.exe")));

    // Each line is a command-line fault: a missing or extra file, an unknown option, extract with
    // no engine, with both engines or with no -o, --strict with a value, and --strict on inspect.
    const std::vector<std::vector<std::string>> usage = {
        {"verify"},
        {"verify", "a.exe", "b.exe"},
        {"verify", "--deep", "a.exe"},
        {"extract", stub, "-o", File("x.exe")},
        {"extract", stub, "--engine32", "--engine64", "-o", File("x.exe")},
        {"extract", stub, "--engine32"},
        {"inspect"},
        {"inspect", stub, "--yaml"},
        {"verify", "--json", "--strict=yes", stub},
        {"verify", "--json"},
        {"inspect", "--json", "--strict", stub},
    };
    // A usage error is said in words on stderr, --json or not: the command
    // line is at fault, not the file, and stdout stays empty.
    for (const auto& args : usage) {
        // Exit code 2 is kept for usage errors, apart from 1 for a bad file and 3 for warnings
        // under --strict.
        r = Mk(args);
        EXPECT_EQ(r.exitCode, 2) << Describe(args, r);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.out, "") << Describe(args, r);
    }
}

// verify judges as the launcher does: what the launcher runs passes, with
// a warning where the vendor must hear of it, and fails only where the
// launcher would fail on some computer.  The launcher's own verdict, on the
// simulated Windows of both widths, is beside verify's.
struct Judged {
    // One row of the launcher-judged table: engines are the build options that name the engines,
    // change edits the built package, and passes says whether the launcher starts it on both
    // widths.
    const char* name;
    std::vector<std::string> engines;  // the build's engine options
    std::function<void(Bytes&)> change;
    bool passes;
    const char* saying;  // the warning when it passes, part of the reason when not
    const char* id;      // the warning's identifier when it passes, the failed check when not
};
// Prints the row by name, as for Damage.
void PrintTo(const Judged& c, std::ostream* os) { *os << c.name; }

// wrongWidthMessage's entry is a 4-byte offset and a 2-byte length, 6 bytes before
// unsupportedWindowsMessage at 68, as Put32 and Put16 at +4 fill it.
constexpr size_t kWrongWidthMessage = 62;

// Puts the wrong-width text 2 bytes before the end with a length of 3 and reseals, so only the
// message check can object; whether that is fatal depends on whether the launcher would ever show
// the message.
void PutWrongWidthPastTheEnd(Bytes& b) {
    Put32(b, At(b) + kWrongWidthMessage, static_cast<uint32_t>(b.size() - 2));
    Put16(b, At(b) + kWrongWidthMessage + 4, 3);
    ResealPackage(b);
}

// File names, not paths; the test turns every option that holds ".bin" into a path in its
// directory.
const std::vector<std::string> kBothEngines = {"--engine32", "e32.bin", "--engine64", "e64.bin"};

// Locator offset + 12 and + 16 are the low and high halves of expectedFileSize. A high half of
// 0xFFFFFFFF passes the launcher's rule at any length and only warns. A high half of 1 adds 2^32 =
// 4294967296 to the low half, more than any file here holds, and fails.
const Judged kJudged[] = {
    {"ExpectedFileSizeNegative", kBothEngines, [](Bytes& b) { Put32(b, kLocatorOffset + 16, 0xFFFFFFFFu); }, true,
     "(its high half is 0xFFFFFFFF): the launcher's size rule passes a file of any length", "expected-size-negative"},
    {"ExpectedFileSizeNegativeAndTheFileCut", kBothEngines,
     [](Bytes& b) {
         // Sets the high half to 0xFFFFFFFF, so the cut that follows still passes the size rule.
         Put32(b, kLocatorOffset + 16, 0xFFFFFFFFu);
         b.resize(b.size() - 10);  // engine data beyond the checked block
     },
     true, "the launcher's size rule passes a file of any length", "expected-size-negative"},
    {"ExpectedFileSizeBeforeTheHeader", kBothEngines, [](Bytes& b) { Put32(b, kLocatorOffset + 12, 1000); }, true,
     "locator field expectedFileSize 1000 ends before the package's header", "expected-size-short"},
    {"ExpectedFileSizeBeyond4GiB", kBothEngines, [](Bytes& b) { Put32(b, kLocatorOffset + 16, 1); }, false,
     "size rule: locator field expectedFileSize is 4295", "size-rule"},
    {"WrongWidthTextPastTheEndWithBothEngines", kBothEngines, PutWrongWidthPastTheEnd, true,
     "header field wrongWidthMessage: the text (offset ", "message-never-shown-past-end"},
    {"WrongWidthTextPastTheEndWithout32BitEngine", {"--engine64", "e64.bin"}, PutWrongWidthPastTheEnd, false,
     "header field wrongWidthMessage: the text (offset ", "wrong-width-message"},
    {"WrongWidthTextPastTheEndRefusing64BitWindows", {"--engine32", "e32.bin", "--refuse-64bit"},
     PutWrongWidthPastTheEnd, false, "header field wrongWidthMessage: the text (offset ", "wrong-width-message"},
};

// Parameterized over kJudged, like VerifyDamage.
class JudgedAsTheLauncher : public MkpackageTest, public ::testing::WithParamInterface<Judged> {};

TEST_P(JudgedAsTheLauncher, VerifyAndInspectAgreeWithTheLauncher) {
    const Judged& c = GetParam();
    // Both engine files are always written; only those the row names in engines are passed to
    // build.
    Put("e32.bin", EngineBytes(3000, 32));
    Put("e64.bin", EngineBytes(5000, 64));
    // --wrong-width-text "w" gives the header a wrong-width message for PutWrongWidthPastTheEnd to
    // move.
    std::vector<std::string> args = {"build", "--stub", stub, "--allow", "all", "--unsupported-text", "Not %USER%",
                                     "--wrong-width-text", "w", "--data", Put("data.bin", Bytes(500, 0xDA)),
                                     "--checked-data", "100", "-o", File("pkg.exe")};
    // --refuse-64bit and the other flags pass through unchanged.
    for (const std::string& e : c.engines) args.push_back(e.find(".bin") != std::string::npos ? File(e) : e);
    RunResult r = Mk(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Bytes package = ReadBytes(File("pkg.exe"));
    c.change(package);
    const std::string path = Put("judged.exe", package);

    // The launcher, on 32-bit and on 64-bit Windows.
    bool runsEverywhere = true, failsSomewhere = false;
    // Runs the launcher on the simulated Windows twice, once as plain 32-bit Windows and once with
    // wow64 set, as 64-bit Windows.
    for (const bool wow64 : {false, true}) {
        FakeWindows fake;
        fake.wow64 = wow64;
        InstallPackage(fake, package);
        RunLauncherOn(fake);
        // The launcher runs everywhere only if it started something on both widths.
        runsEverywhere &= !fake.starts.empty();
        // It fails somewhere if on some width it started nothing and showed a message; both flags
        // are compared with passes so the row's verdict is the launcher's as well as verify's.
        failsSomewhere |= fake.starts.empty() && !fake.messages.empty();
    }
    EXPECT_EQ(runsEverywhere, c.passes) << "the launcher judges otherwise";
    EXPECT_EQ(failsSomewhere, !c.passes);

    // Passing rows must warn with the row's text on stderr, in the plain inspect output and in
    // inspect --json; failing rows exit 1 with the text as part of the reason.
    r = Mk({"verify", path});
    const RunResult text = Mk({"inspect", path}), json = Mk({"inspect", "--json", path});
    if (c.passes) {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "mkpackage: warning: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.saying)) << r.err;
        EXPECT_TRUE(Contains(text.out, c.saying)) << text.out;
        EXPECT_TRUE(Contains(json.out, c.saying)) << json.out;
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "mkpackage verify: " + path + ": ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.saying)) << r.err;
    }
    // inspect describes what it can read, whatever verify says.
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // A pipeline knows the warning, or the failed check, by its identifier.
    const RunResult verified = Mk({"verify", "--json", path});
    const Report report = ReadReport(dir, verified.out);
    ASSERT_TRUE(report.valid) << report.problems << verified.out;
    // Each row has one identifier: under "warnings" when the package passes, and under "failure"
    // when it does not.
    EXPECT_EQ(report.Field(c.passes ? "warnings" : "failure"), c.id) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Packages, JudgedAsTheLauncher, ::testing::ValuesIn(kJudged),
                         [](const auto& info) { return std::string(info.param.name); });

// One huge-block case: the checked length and CRC written into a small package's locator, and
// whether verify must pass it.
struct HugeBlock {
    const char* name;
    uint32_t checkedLength;
    uint32_t checkedCrc;
    bool passes;
};
void PrintTo(const HugeBlock& c, std::ostream* os) { *os << c.name; }

// Each length runs from packageOffset to the end of a sparse file; only a stored CRC of 0 passes,
// since verify computes 0x00000000 for a block of 2 GiB or more.
const HugeBlock kHugeBlocks[] = {
    {"Exactly2GiBSummingTo0", 0x80000000u, 0, true},
    {"Exactly2GiBWithAnotherCrc", 0x80000000u, 0x1234ABCDu, false},
    {"NearlyFourGiBSummingTo0", 0xF0000000u, 0, true},
    {"NearlyFourGiBWithAnotherCrc", 0xF0000000u, 0xFFFFFFFFu, false},
};

class CheckedBlockOf2GiBOrMore : public MkpackageTest, public ::testing::WithParamInterface<HugeBlock> {};

// Hand-made: a small package, its file extended with holes and its locator
// claiming the whole as checked block.
TEST_P(CheckedBlockOf2GiBOrMore, SumsTo0AsInTheLauncher) {
    // Builds a small 64-bit-only package to serve as the head of the huge file.
    const HugeBlock& c = GetParam();
    RunResult r = Mk({"build", "--stub", stub, "--engine64", Put("e.bin", EngineBytes(20000, 64)), "--allow", "all",
                      "--wrong-width-text", "w", "-o", File("small.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Bytes package = ReadBytes(File("small.exe"));
    PackageLocator l = LocatorOf(package);
    // In 64 bits so packageOffset + checkedLength cannot wrap; for Exactly2GiB the file ends at
    // packageOffset + 0x80000000.
    const uint64_t size = uint64_t{l.packageOffset} + c.checkedLength;
    l.checkedLength = c.checkedLength;
    l.checkedCrc = c.checkedCrc;
    // expectedFileSize is set to the new length, high half 0, so the size rule passes and only the
    // CRC decides.
    l.expectedSizeLow = static_cast<uint32_t>(size);
    l.expectedSizeHigh = 0;
    SetLocator(package, l);
    // Writes the edited package as the file's head and extends it with holes to the full size, so
    // the test costs no disk space.
    MakeSparse(File("pkg.exe"), size, package);

    char crc[16];
    // Formats as 0x followed by eight uppercase hex digits, the same form the messages use.
    std::snprintf(crc, sizeof crc, "0x%08X", c.checkedCrc);
    r = Mk({"verify", File("pkg.exe")});
    if (c.passes) {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "OK checked block: " + std::to_string(c.checkedLength) +
                                        " bytes, CRC-32 0x00000000"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "pkg.exe: OK")) << r.out;
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, "is 0x00000000, locator field checkedCrc says " + std::string(crc))) << r.err;
        EXPECT_TRUE(Contains(r.err, "2 GiB or more to 0")) << r.err;
    }
    // A peak below kSmallPeak shows verify never read the gigabytes of holes to reach its verdict.
    EXPECT_LT(r.peakRss, kSmallPeak) << "a block that sums to 0 is never read";

    // inspect exits 0 either way and shows the same CRC verdict, also without reading the block.
    r = Mk({"inspect", File("pkg.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, c.passes ? "CRC-32             passes (0x00000000)"
                                         : "CRC-32             FAILS: the checked block gives 0x00000000, the "
                                           "locator says " + std::string(crc)))
        << r.out;
    EXPECT_LT(r.peakRss, kSmallPeak);
}

INSTANTIATE_TEST_SUITE_P(Locators, CheckedBlockOf2GiBOrMore, ::testing::ValuesIn(kHugeBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files that hold no package: extract says so as verify and inspect do, and
// a real program whose PE header is at 128 is no package to any of them.

TEST_F(Verify, ExtractSaysNoPackageForFilesThatCannotHoldOne) {
    // A real program built with the tests, whose PE header lies at 128, where a locator would be.
    const std::string program = ProgramWithPeHeaderAt128();
    ASSERT_TRUE(fs::exists(program)) << "the 32-bit test engine is not built: " << program;
    // verify and inspect name the PE header's position rather than reading a locator out of it.
    for (const char* command : {"verify", "inspect"}) {
        const RunResult r = Mk({command, program});
        EXPECT_EQ(r.exitCode, 1) << Describe({command, program}, r);
        EXPECT_TRUE(Contains(r.err, program + ": no package: its PE header starts at 128")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // short.bin is written when the array is built, so it is the only file the test directory
    // holds before extract runs.
    const struct {
        std::string path;
        const char* saying;
    } cases[] = {
        {stub, "no package: locator field packageOffset is 0"},
        {program, "no package: its PE header starts at 128"},
        {"/bin/ls", "no package: the file is no Windows program"},
        {Put("short.bin", Bytes(100, 'M')), "no package: the file is 100 bytes long"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> args = {"extract", c.path, "--engine32", "-o", File("x.exe")};
        const RunResult r = Mk(args);
        EXPECT_EQ(r.exitCode, 1) << Describe(args, r);
        EXPECT_TRUE(Contains(r.err, c.path + ": " + c.saying)) << r.err;
        EXPECT_EQ(r.out, "");
        // After every failed extract the directory holds only short.bin: no output and no
        // temporary file is left behind.
        EXPECT_EQ(Listing(), std::vector<std::string>{"short.bin"}) << "no output, no temporary file";
    }
}

// ---------------------------------------------------------------------------
// What the launcher accepts but runs wrongly: verify and inspect pass the
// package and warn.

struct Oddity {
    // One oddity row: ids lists the identifier of every warning in the order they are given, and
    // an empty list means the package must pass with no warning.
    const char* name;
    std::function<void(Bytes&)> apply;  // on a sound package; reseals what it changes
    const char* warning;                // how the first warning begins; nullptr: none
    std::vector<std::string> ids;       // the identifiers of every warning, in order
};
// Prints the row by name, as for the other tables.
void PrintTo(const Oddity& c, std::ostream* os) { *os << c.name; }

// Reads the header, lets change edit the struct, writes it back at the locator's packageOffset and
// reseals; the reseal must come after SetHeader so that the seal covers the new bytes.
void ChangeHeader(Bytes& b, const std::function<void(PackageHeader&)>& change) {
    PackageHeader h = HeaderOf(b);
    change(h);
    SetHeader(b, h);
    ResealPackage(b);
}

// Clears the element's bit: byte element / 8, bit element % 8, so element 10 clears bit 2 of byte
// 1.
void Disallow(PackageHeader& h, unsigned element) {
    h.allowedWindows.bytes[element / 8] &= static_cast<uint8_t>(~(1u << (element % 8)));
}

// Only these Windows versions (elements) allowed.
void AllowOnly(PackageHeader& h, std::initializer_list<unsigned> elements) {
    // Starts from an empty set, so an empty list allows no version at all.
    h.allowedWindows = AllowedWindowsSet{};
    for (unsigned e : elements) h.allowedWindows.bytes[e / 8] |= static_cast<uint8_t>(1u << (e % 8));
}

// The sound package of these tests made by the package writer, changed in
// what the command line will not make: bytes after a stream's end, a
// 64-bit launcher that refuses 64-bit Windows.
Bytes Rebuilt(const std::function<void(PackageRecipe&)>& change) {
    // Builds through the package writer rather than the command line, so the recipe can set what
    // build has no option for.
    PackageRecipe r;
    r.stub = ReadBytes(STUB32_PATH);
    // Raw engine bytes to be compressed; the two empty members ask for no prepacked stream.
    r.engine32 = PayloadInput{EngineBytes(30000, 32), {}, {}};
    r.engine64 = PayloadInput{EngineBytes(50000, 64), {}, {}};
    r.allowedWindows = AllowedWindowsSet{{0xFF, 0x0F, 0, 0, 0, 0, 0, 0x80}};
    r.unsupportedWindowsMessage = std::u16string(1, u'u');
    r.setPeChecksum = true;
    // change runs last, so it can override any default above, the launcher included.
    change(r);
    return BuildPackage(r);
}

// Streams the launcher refuses, as it refuses every engine that is not
// exactly what its stream holds (a damaged package, 1392): verify fails
// naming why, inspect shows it, extract writes nothing.  Before, the
// launcher ran an engine cut at the unpacked size, and these were warnings.
struct StreamFault {
    // A stream fault row: apply produces the faulty package and reason is the exact text verify,
    // inspect and extract must give.
    const char* name;
    std::function<void(Bytes&)> apply;  // on a sound package; reseals what it changes
    const char* reason;
};
// Prints the row by name.
void PrintTo(const StreamFault& c, std::ostream* os) { *os << c.name; }

// Each row makes unpackedSize disagree with what the stream decodes to. Halving engine64's 50000
// gives the 25000 in the first reason; one more or one less than the true size is enough to fail.
const StreamFault kStreamFaults[] = {
    {"Engine64HoldsTwiceTheUnpackedSize",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine64.unpackedSize /= 2; }); },
     "header field engine64: the LZMA stream goes on after unpackedSize (25000 bytes): the launcher refuses an "
     "engine cut short"},
    {"Engine32HoldsMoreThanUnpackedSize",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine32.unpackedSize = 1000; }); },
     "header field engine32: the LZMA stream goes on after unpackedSize (1000 bytes)"},
    // However little is cut, the stream goes on after unpackedSize.
    {"Engine64CutByOneByte",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine64.unpackedSize -= 1; }); },
     "header field engine64: the LZMA stream goes on after unpackedSize (49999 bytes)"},
    {"Engine32CutByTwoBytes",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine32.unpackedSize -= 2; }); },
     "header field engine32: the LZMA stream goes on after unpackedSize (29998 bytes)"},
    {"Engine32CutByNinetyNineBytes",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine32.unpackedSize -= 99; }); },
     "header field engine32: the LZMA stream goes on after unpackedSize (29901 bytes)"},
    {"Engine64CutByOneByteBeforeItsEndMarker",
     [](Bytes& b) {
         // Replaces the whole package with one whose streams end in an end marker; the cut that
         // follows must still be refused.
         b = Rebuilt([](PackageRecipe& r) { r.lzma.endMarker = true; });
         ChangeHeader(b, [](PackageHeader& h) { h.engine64.unpackedSize -= 1; });
     },
     "header field engine64: the LZMA stream goes on after unpackedSize (49999 bytes)"},
    // One more or two more than the stream holds: it ends before.
    {"Engine64OneByteMore",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine64.unpackedSize += 1; }); },
     "header field engine64: the LZMA stream decodes to 50000 bytes, not 50001 (unpackedSize): it is corrupt or "
     "ends too early"},
    {"Engine32TwoBytesMore",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.engine32.unpackedSize += 2; }); },
     "header field engine32: the LZMA stream decodes to 30000 bytes, not 30002 (unpackedSize)"},
    {"Engine32WithPackedBytesAfterItsEnd",
     [](Bytes& b) {
         // Hands the writer a prepacked stream with 7 bytes appended, and the true unpacked size,
         // so the header's sizes count the extra bytes.
         b = Rebuilt([](PackageRecipe& r) {
             Bytes packed = CompressLzma1(EngineBytes(30000, 32), r.lzma);
             packed.insert(packed.end(), {1, 2, 3, 4, 5, 6, 7});
             r.engine32 = PayloadInput{{}, packed, 30000};
         });
     },
     "header field engine32: the LZMA stream ends at unpackedSize (30000 bytes), but 7 packed bytes follow inside "
     "packedSize: the launcher refuses what it would not read"},
    {"Engine64WithoutItsLastPackedByte",
     [](Bytes& b) {
         // Drops the stream's last packed byte; the stream then decodes to fewer bytes than
         // unpackedSize.
         b = Rebuilt([](PackageRecipe& r) {
             Bytes packed = CompressLzma1(EngineBytes(50000, 64), r.lzma);
             packed.pop_back();
             r.engine64 = PayloadInput{{}, packed, 50000};
         });
     },
     "header field engine64: the LZMA stream decodes to 49984 bytes, not 50000 (unpackedSize): it is corrupt or "
     "ends too early"},
};

// The sound package of two engines that the stream and oddity tables
// change, as odd.exe; empty when it could not be built (a failure then).
class OddPackageTest : public MkpackageTest {
protected:
    // Builds the sound two-engine package, applies the row and writes odd.exe; apply may replace
    // the bytes entirely, as the Rebuilt rows do. If the build fails, EXPECT_EQ records it and the
    // empty path tells the caller to stop.
    std::string OddPackage(const std::function<void(Bytes&)>& apply) {
        const RunResult r = Mk({"build", "--stub", stub, "--engine32", Put("e32.bin", EngineBytes(30000, 32)),
                                "--engine64", Put("e64.bin", EngineBytes(50000, 64)), "--allow", "all",
                                "--unsupported-text", "u", "-o", File("pkg.exe")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) return {};
        Bytes package = ReadBytes(File("pkg.exe"));
        apply(package);
        return Put("odd.exe", package);
    }
};

// Parameterized over kStreamFaults; the package comes from OddPackage.
class LauncherRefusesTheStream : public OddPackageTest, public ::testing::WithParamInterface<StreamFault> {};

TEST_P(LauncherRefusesTheStream, VerifyFailsInspectSaysSoExtractWritesNothing) {
    const StreamFault& c = GetParam();
    const std::string path = OddPackage(c.apply);
    // The build failure is already recorded; there is nothing to check.
    if (path.empty()) return;

    RunResult r = Mk({"verify", path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "mkpackage verify: " + path + ": " + c.reason)) << r.err;
    const RunResult text = Mk({"inspect", path}), json = Mk({"inspect", "--json", path});
    // inspect still exits 0 and prints the reason after "FAILS: ", and its JSON marks the check as
    // not passing.
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(Contains(text.out, std::string("FAILS: ") + c.reason)) << text.out;
    EXPECT_TRUE(Contains(json.out, "\"passes\": false")) << json.out;
    // extract is asked for the engine the reason names, so the refusal comes from the faulty
    // stream and not from the sound one.
    const bool engine32 = std::string(c.reason).find("engine32") != std::string::npos;
    r = Mk({"extract", path, engine32 ? "--engine32" : "--engine64", "-o", File("engine.exe")});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.reason)) << r.err;
    // A refused stream leaves no output file, not even a truncated one.
    EXPECT_FALSE(std::filesystem::exists(File("engine.exe")));
}

INSTANTIATE_TEST_SUITE_P(Streams, LauncherRefusesTheStream, ::testing::ValuesIn(kStreamFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Every row passes verify; rows with a warning name how its text begins and list every identifier.
// EnginesSwapped gives four: a width mismatch and an unsigned engine for each engine.
const Oddity kOddities[] = {
    {"SoundPackage", [](Bytes&) {}, nullptr, {}},
    {"EndMarkerAfterEachEngine", [](Bytes& b) { b = Rebuilt([](PackageRecipe& r) { r.lzma.endMarker = true; }); },
     nullptr, {}},
    // Packages that run on no Windows at all.
    {"NoWindowsAllowed", [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { AllowOnly(h, {}); }); },
     "the package runs on no Windows: it allows no Windows version the launcher knows", {"runs-nowhere"}},
    {"OnlyUnusedElementsAllowed", [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { AllowOnly(h, {12, 40}); }); },
     "the package runs on no Windows: it allows no Windows version the launcher knows", {"runs-nowhere"}},
    {"Only32BitWindowsWithoutA32BitEngine",
     [](Bytes& b) {
         // Allows only 98 and 2000, both 32-bit only, and empties the engine32 entry, so no
         // allowed Windows has an engine to run.
         ChangeHeader(b, [](PackageHeader& h) {
             AllowOnly(h, {kWin98, kWin2000});
             h.engine32 = {};
         });
     },
     "the package runs on no Windows: every Windows it allows (98, 2000) exists only as 32-bit Windows, and it has "
     "no 32-bit engine", {"runs-nowhere"}},
    {"OnlyWindows11Refusing64BitWindows",
     [](Bytes& b) {
         ChangeHeader(b, [](PackageHeader& h) {
             AllowOnly(h, {kWin11});
             // engine64's offset is set to kRefuse64BitWindows with zero sizes, the form that
             // refuses 64-bit Windows, the only width Windows 11 comes in.
             h.engine64 = {kRefuse64BitWindows, 0, 0};
         });
     },
     "the package runs on no Windows: every Windows it allows (11) exists only as 64-bit Windows, which it refuses", {"runs-nowhere"}},
    {"The64BitLauncherRefusing64BitWindows",
     [](Bytes& b) {
         // A 64-bit launcher, no 64-bit engine, and 64-bit Windows refused: it can start nowhere.
         b = Rebuilt([](PackageRecipe& r) {
             r.stub = ReadBytes(kStub64);
             r.engine64.reset();
             r.refuse64BitWindows = true;
         });
     },
     "the package runs on no Windows: its launcher is a 64-bit program, which runs only on 64-bit Windows, and it "
     "refuses 64-bit Windows", {"runs-nowhere"}},
    {"OnlyWindows11WithA64BitEngine", [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { AllowOnly(h, {kWin11}); }); },
     nullptr, {}},
    {"Only32BitWindowsWithA32BitEngine",
     [](Bytes& b) {
         // Windows 95 with a 32-bit engine and 64-bit Windows refused runs as intended, so there
         // is nothing to warn about.
         ChangeHeader(b, [](PackageHeader& h) {
             AllowOnly(h, {kWin95});
             h.engine64 = {kRefuse64BitWindows, 0, 0};
         });
     },
     nullptr, {}},
    {"Windows10RangeUpsideDown",
     [](Bytes& b) {
         // A minimum above the maximum matches no Windows 10 release.
         ChangeHeader(b, [](PackageHeader& h) {
             h.win10MinRelease = 2004;
             h.win10MaxRelease = 1809;
         });
     },
     "Windows 10 is allowed, but its release range 2004 to 1809 is upside down", {"release-range-upside-down"}},
    {"Windows11RangeUpsideDown",
     [](Bytes& b) {
         ChangeHeader(b, [](PackageHeader& h) {
             h.win11MinRelease = 2310;
             h.win11MaxRelease = 2110;
         });
     },
     "Windows 11 is allowed, but its release range 2310 to 2110 is upside down", {"release-range-upside-down"}},
    // A range of a version the package refuses anyway changes nothing.
    {"Windows10RangeUpsideDownButNotAllowed",
     [](Bytes& b) {
         // With Windows 10 disallowed first, the same upside-down range must give no warning.
         ChangeHeader(b, [](PackageHeader& h) {
             Disallow(h, kWin10);
             h.win10MinRelease = 2004;
             h.win10MaxRelease = 1809;
         });
     },
     nullptr, {}},
    {"Windows11RangeUpsideDownButNotAllowed",
     [](Bytes& b) {
         ChangeHeader(b, [](PackageHeader& h) {
             Disallow(h, kWin11);
             h.win11MinRelease = 2310;
             h.win11MaxRelease = 2110;
         });
     },
     nullptr, {}},
    // A bound that is no release of that Windows: what it refuses besides.
    {"Windows11MaximumNoRelease",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.win11MaxRelease = 2312; }); },
     "Windows 11's highest release 2312 is no Windows 11 release the launcher knows: it refuses 24H2 (2410) and "
     "25H2 (2509), and every Windows 11 release the launcher knows by no code",
     {"maximum-not-a-release"}},
    // The trap of "22H2 and later" written as a code: 2210 is Windows 10's.
    {"Windows11MinimumIsAWindows10Code",
     [](Bytes& b) { ChangeHeader(b, [](PackageHeader& h) { h.win11MinRelease = 2210; }); },
     "Windows 11's lowest release 2210 is no Windows 11 release the launcher knows (2210 is Windows 10 22H2): it "
     "refuses 21H2 (2110) and 22H2 (2209)",
     {"minimum-not-a-release"}},
    {"Windows10MaximumBelowEveryRelease",
     [](Bytes& b) {
         // A maximum below every known Windows 10 release, so the warning lists the releases it
         // shuts out.
         ChangeHeader(b, [](PackageHeader& h) {
             h.win10MinRelease = 1001;
             h.win10MaxRelease = 1101;
         });
     },
     "Windows 10's highest release 1101 is no Windows 10 release the launcher knows: it refuses 1507, 1511, 1607",
     {"maximum-not-a-release"}},
    // Known releases as bounds, or a range of a Windows not allowed: nothing
    // to say.
    {"Windows10MaximumAKnownRelease",
     [](Bytes& b) {
         // Both bounds are known Windows 10 releases in order: no warning.
         ChangeHeader(b, [](PackageHeader& h) {
             h.win10MinRelease = 1809;
             h.win10MaxRelease = 2004;
         });
     },
     nullptr, {}},
    {"Windows11MaximumNoReleaseButNotAllowed",
     [](Bytes& b) {
         ChangeHeader(b, [](PackageHeader& h) {
             Disallow(h, kWin11);
             h.win11MaxRelease = 2312;
         });
     },
     nullptr, {}},
    // Engines that are Windows programs: of the other width, or unsigned.
    {"EnginesSwapped",
     [](Bytes& b) {
         // Each width's launcher is packed as the other width's engine; both are unsigned, so each
         // engine gives two warnings.
         b = Rebuilt([](PackageRecipe& r) {
             r.engine32 = PayloadInput{ReadBytes(kStub64), {}, {}};
             r.engine64 = PayloadInput{ReadBytes(STUB32_PATH), {}, {}};
         });
     },
     "engine32 is a PE32+ image for machine 0x8664, not i386",
     {"engine-width-mismatch", "engine-unsigned", "engine-width-mismatch", "engine-unsigned"}},
    {"UnsignedEnginesInAnUnsignedPackage",
     [](Bytes& b) {
         // Launchers of the right width serve as engines, so only the unsigned warnings remain.
         b = Rebuilt([](PackageRecipe& r) {
             r.engine32 = PayloadInput{ReadBytes(STUB32_PATH), {}, {}};
             r.engine64 = PayloadInput{ReadBytes(kStub64), {}, {}};
         });
     },
     "engine32 is not signed: Windows' elevation prompt for it will show 'Unknown publisher'; sign the engines "
     "before they are packed, or build with --sign-command (signing the package afterwards leaves them unsigned)",
     {"engine-unsigned", "engine-unsigned"}},
};

// Parameterized over kOddities; the package comes from OddPackage.
class LauncherRunsItWrongly : public OddPackageTest, public ::testing::WithParamInterface<Oddity> {};

TEST_P(LauncherRunsItWrongly, VerifyAndInspectWarn) {
    const Oddity& c = GetParam();
    const std::string path = OddPackage(c.apply);
    if (path.empty()) return;

    // Every oddity still passes verify with OK on stdout; warnings go to stderr.
    RunResult r = Mk({"verify", path});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "odd.exe: OK")) << r.out;
    const RunResult text = Mk({"inspect", path}), json = Mk({"inspect", "--json", path});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // verify and inspect give the same warnings, with the same identifiers,
    // in JSON valid by the schema.
    std::string ids;
    // Joins the identifiers with commas, as the report's "warnings" field lists them:
    // "engine-unsigned,engine-unsigned" for the last row.
    for (const std::string& id : c.ids) ids += (ids.empty() ? "" : ",") + id;
    const RunResult verified = Mk({"verify", "--json", path});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    for (const RunResult* run : {&json, &verified}) {
        // Asks for the first warning's text only when the row has a warning; otherwise the list of
        // paths is empty.
        const Report report = ReadReport(dir, run->out, c.warning ? std::vector<std::string>{"verdict.warnings.0.text"}
                                                                  : std::vector<std::string>{});
        ASSERT_TRUE(report.valid) << report.problems << run->out;
        EXPECT_EQ(report.Field("warnings"), ids) << run->out;
        EXPECT_EQ(report.Field("verdict"), c.ids.empty() ? "ok" : "warnings");
        EXPECT_EQ(report.Field("exit"), "0");
        if (c.warning) {
            EXPECT_TRUE(Contains(report.values[0], std::string("\"") + c.warning)) << report.values[0];
        }
    }
    // --strict: any warning fails the check, with exit code 3 and no "OK".
    const RunResult strict = Mk({"verify", "--strict", path});
    EXPECT_EQ(strict.exitCode, c.ids.empty() ? 0 : 3) << strict.err;
    EXPECT_EQ(Contains(strict.out, "odd.exe: OK"), c.ids.empty()) << strict.out;
    if (!c.ids.empty()) {
        // The count leads the message, "2 warning..." for UnsignedEnginesInAnUnsignedPackage, so
        // the prefix fits the singular and the plural.
        EXPECT_TRUE(Contains(strict.err, "mkpackage verify: " + std::to_string(c.ids.size()) + " warning")) << strict.err;
    }
    // --json must report the same exit code it returns.
    const RunResult strictJson = Mk({"verify", "--strict", "--json", path});
    EXPECT_EQ(strictJson.exitCode, strict.exitCode);
    EXPECT_EQ(ReadReport(dir, strictJson.out).Field("exit"), std::to_string(strict.exitCode)) << strictJson.out;
    // Rows with no warning: the word "warning" appears nowhere, and the JSON list is empty.
    if (!c.warning) {
        EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
        EXPECT_FALSE(Contains(text.out, "warning")) << text.out;
        EXPECT_TRUE(Contains(json.out, "\"warnings\": []")) << json.out;
        return;
    }
    // The first warning's opening words must be the same in all three forms of output.
    EXPECT_TRUE(Contains(r.err, std::string("mkpackage: warning: ") + c.warning)) << r.err;
    EXPECT_TRUE(Contains(text.out, std::string("warning: ") + c.warning)) << text.out;
    EXPECT_TRUE(Contains(json.out, std::string("\"warnings\": [\"") + c.warning)) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Headers, LauncherRunsItWrongly, ::testing::ValuesIn(kOddities),
                         [](const auto& info) { return std::string(info.param.name); });

// The 32-bit launcher holds the packed and the decoded engine in its
// address space at once: build (before it packs the engine), verify and
// inspect warn about an engine larger than it is sure to hold.  The same
// engine on the 64-bit launcher is no concern.
TEST_F(Verify, EnginesLargerThanThe32BitLauncherHoldsAreWarnedAbout) {
    // One byte over the limit, made sparse so the file takes no disk space.
    const uint64_t size = kLargestEngineFor32BitLauncher + 1;
    MakeSparse(File("big.bin"), size);
    const std::string warning = " decodes to " + std::to_string(size) + " bytes, more than the " +
                                std::to_string(kLargestEngineFor32BitLauncher) +
                                " the 32-bit launcher is sure to hold (it holds the packed and the decoded engine at once";
    // The build packs the big engine for a launcher it chooses itself, since no --stub is given;
    // build must warn before it packs.
    RunResult r = Mk({"build", "--engine64", File("big.bin"), "--allow", "all", "--wrong-width-text", "w",
                      "--preset", "0", "-o", File("pkg.exe")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "warning: --engine64 " + File("big.bin") + warning)) << r.err;
    r = Mk({"verify", File("pkg.exe")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // verify names the header field, engine64, where build named the option and the file.
    EXPECT_TRUE(Contains(r.err, "mkpackage: warning: engine64" + warning)) << r.err;
    r = Mk({"inspect", "--json", File("pkg.exe")});
    EXPECT_TRUE(Contains(r.out, "\"warnings\": [\"engine64" + warning)) << r.out;
    const Report report = ReadReport(dir, r.out, {"verdict.warnings.0.text"});
    ASSERT_TRUE(report.valid) << report.problems << r.out;
    // The warning's identifier, checked with the schema validation.
    EXPECT_EQ(report.Field("warnings"), "engine-too-large-for-32-bit-launcher");
    EXPECT_TRUE(Contains(report.values[0], "\"engine64" + warning)) << report.values[0];

    // Repacks the same packed stream, with its own LZMA properties, onto the 64-bit launcher, so
    // nothing is compressed again and only the launcher's width changes.
    const Bytes package = ReadBytes(File("pkg.exe"));
    const PackageHeader h = HeaderOf(package);
    PackageRecipe on64;
    on64.stub = ReadBytes(kStub64);
    on64.engine64 = PayloadInput{{}, Bytes(package.begin() + h.engine64.offset,
                                            package.begin() + h.engine64.offset + h.engine64.packedSize),
                                 h.engine64.unpackedSize};
    on64.propertiesOverride = Bytes(h.lzmaProperties, h.lzmaProperties + 5);
    on64.allowedWindows = h.allowedWindows;
    on64.wrongWidthMessage = std::u16string(1, u'w');
    on64.setPeChecksum = true;
    // The same engine on the 64-bit launcher gives no warning of any kind.
    r = Mk({"verify", Put("pkg64.exe", BuildPackage(on64))});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.err, "warning")) << r.err;
}

}  // namespace
