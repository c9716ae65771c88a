// SPDX-License-Identifier: Zlib
// A vendor's package with its own icon and version information, built with
// the mkpackage command line: Windows reads both back (GetFileVersionInfoW,
// VerQueryValueW, ExtractIconExW under Wine), and the package still runs on
// stub32.exe, signs and verifies.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "TestPackages.h"
#include "WineHarness.h"

namespace e2e {
namespace {

// Runs the command through the shell with all of its output discarded and returns its exit status,
// or -1 when the shell did not exit normally, for example when it was killed by a signal.
int Sh(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits text into key=value pairs at the first '=' on each line, so "a=b=c" gives a -> "b=c".
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Lines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// resource-reader.exe is looked for in the same build folder as the 64-bit engine.
const fs::path kReader = fs::path(ENGINE64_PATH).parent_path() / "resource-reader.exe";

TEST(VendorResources, WindowsReadsThemAndThePackageStillRunsSignsAndVerifies) {
    const fs::path folder = TestFolder();
    // An icon as a vendor's tools make one: ImageMagick, four sizes, the
    // largest as PNG.
    const fs::path icon = folder / "product.ico";
    // The first convert draws a 64x64 PNG, and the second turns it into an .ico holding 256, 48,
    // 32 and 16 pixel images. The && keeps the second step from running if the first fails.
    ASSERT_EQ(Sh("/usr/bin/convert -size 64x64 xc:navy -fill gold -draw 'circle 32,32 32,8' '" +
                 (folder / "art.png").string() + "' && /usr/bin/convert '" + (folder / "art.png").string() +
                 "' -define icon:auto-resize=256,48,32,16 '" + icon.string() + "'"),
              0)
        << "ImageMagick could not make an icon (scripts/setup.sh installs imagemagick)";

    const fs::path package = folder / "setup.exe";
    // Each --version-info takes Name=Value. The quoted ones hold spaces or non-ASCII text (ü, ß,
    // ©), so the check also covers whether UTF-8 input survives into the resource that Windows
    // reads.
    const std::string build = std::string("'") + MKPACKAGE_PATH + "' build --engine32 '" + Engine32Path().string() +
                              "' --engine64 '" + Engine64Path().string() + "' --allow all --icon '" +
                              icon.string() +
                              "' --version-info 'CompanyName=Example Ltd' --version-info 'FileDescription=Example "
                              "Setup' --version-info FileVersion=2.1.0.7 --version-info ProductVersion=2.1 "
                              "--version-info 'ProductName=Beispiel Grüße' --version-info 'LegalCopyright=© 2026 "
                              "Example Ltd' --version-info OriginalFilename=setup.exe -o '" +
                              package.string() + "'";
    ASSERT_EQ(Sh(build), 0) << build;

    // The "version." keys are the string values. fileversion and productversion are the numeric
    // versions, where ProductVersion=2.1 is expected padded to four parts as 2.1.0.0. The icon
    // sizes are the ones Windows reports, not the sizes that were put into the .ico.
    const std::map<std::string, std::string> expected = {
        {"version.CompanyName", "Example Ltd"},
        {"version.FileDescription", "Example Setup"},
        {"version.FileVersion", "2.1.0.7"},
        {"version.ProductVersion", "2.1"},
        {"version.ProductName", "Beispiel Grüße"},
        {"version.LegalCopyright", "© 2026 Example Ltd"},
        {"version.OriginalFilename", "setup.exe"},
        {"fileversion", "2.1.0.7"},
        {"productversion", "2.1.0.0"},
        {"icons", "1"},
        {"largeicon", "32x32"},
        {"smallicon", "16x16"},
    };
    // Runs the reader under Wine on the file and checks every expected key. An ASSERT inside this
    // lambda returns only from the lambda, so the test goes on after a missing key.
    auto readBack = [&](const fs::path& file) {
        int code = -1;
        const std::string out = RunConsoleProgram(kReader, {WinePath(file)}, &code);
        EXPECT_EQ(code, 0) << out;
        const auto values = Lines(out);
        for (const auto& [key, value] : expected) {
            ASSERT_TRUE(values.count(key)) << key << " missing:\n" << out;
            EXPECT_EQ(values.at(key), value) << key;
        }
    };
    readBack(package);

    // It still runs: the 64-bit engine, chosen by stub32.exe under WOW64.
    fs::create_directories(folder / "temp");
    // /exit=5 is expected to come back as the launcher's own exit code. /temp keeps the copy
    // inside the test folder.
    WineRun run = Launch(package, "/temp " + WinePath(folder / "temp") + " /exit=5");
    EXPECT_EQ(run.exitCode, 5u) << run.output << run.errors.substr(0, 2000);
    EXPECT_TRUE(run.messages.empty());
    // operator[] inserts an empty value if the report lacks "bits", so a missing report fails here
    // as a mismatch rather than throwing.
    EXPECT_EQ(ReadReport(package)["bits"], "64");

    // Signed, it verifies (osslsigncode's own check and mkpackage's) and
    // still runs and shows the same resources.
    const std::string key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string();
    // -nodes leaves the key without a passphrase, so signing runs unattended. Two days is enough
    // for a throwaway certificate.
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Example-Test-Vendor -keyout '" + key +
                 "' -out '" + cert + "'"),
              0);
    const fs::path signedPackage = folder / "setup-signed.exe";
    ASSERT_EQ(Sh("osslsigncode sign -certs '" + cert + "' -key '" + key + "' -n 'Example Setup' -in '" +
                 package.string() + "' -out '" + signedPackage.string() + "'"),
              0);
    EXPECT_EQ(Sh("osslsigncode verify -CAfile '" + cert + "' -in '" + signedPackage.string() + "'"), 0);
    // mkpackage's own check must accept the certificate table that osslsigncode appended.
    EXPECT_EQ(Sh(std::string("'") + MKPACKAGE_PATH + "' verify '" + signedPackage.string() + "'"), 0);
    readBack(signedPackage);
    // A different exit value, 6, tells this run apart from the unsigned one that used the same
    // temp folder.
    run = Launch(signedPackage, "/temp " + WinePath(folder / "temp") + " /exit=6");
    EXPECT_EQ(run.exitCode, 6u) << run.output;
    EXPECT_TRUE(run.messages.empty());
}

}  // namespace
}  // namespace e2e
