// SPDX-License-Identifier: Zlib
// mkpackage.exe itself, the file: its manifest and its version resource.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CliRunner.h"
#include "pe/PeImage.h"

namespace {

TEST(MkpackageExe, ManifestDeclaresLongPathsAndAsksForNoElevation) {
    std::ifstream in(MKPACKAGE_EXE_PATH, std::ios::binary);
    ASSERT_TRUE(in) << "mkpackage.exe is not built: " << MKPACKAGE_EXE_PATH;
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PeInfo info;
    std::string error;
    ASSERT_TRUE(ParsePe(image, info, error)) << error;
    const std::string& m = info.manifest;
    ASSERT_FALSE(m.empty()) << "no RT_MANIFEST resource 1";
    // Paths deeper than MAX_PATH work where the system allows long paths.
    EXPECT_NE(m.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("level=\"asInvoker\""), std::string::npos) << m;
    EXPECT_NE(m.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos) << m;
}

// What Explorer's Details tab shows, read with Debian's pefile (the
// /usr/bin/python3 that has it): the project's version in the strings and
// in the numbers, and the licence named.
TEST(MkpackageExe, VersionResourceStatesTheProjectVersionAndLicence) {
    ASSERT_TRUE(std::filesystem::exists(MKPACKAGE_EXE_PATH)) << "mkpackage.exe is not built: " << MKPACKAGE_EXE_PATH;
    const char* const script = R"(import pefile, sys
pe = pefile.PE(sys.argv[1])
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            for key, value in table.entries.items():
                print(key.decode() + "=" + value.decode())
fixed = pe.VS_FIXEDFILEINFO[0]
print("numeric=%d.%d.%d.%d/%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
      fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF, fixed.ProductVersionMS >> 16,
      fixed.ProductVersionMS & 0xFFFF, fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF))
print("timestamp=%d" % pe.FILE_HEADER.TimeDateStamp)
)";
    std::string dir = (std::filesystem::temp_directory_path() / "mkpackage-exe-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const mk::RunResult r = mk::Run("/usr/bin/python3", {"-c", script, MKPACKAGE_EXE_PATH}, dir);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string version = LAUNCHER_VERSION;
    for (const std::string& line : std::vector<std::string>{"FileVersion=" + version, "ProductVersion=" + version, "ProductName=Setup package launcher",
          "OriginalFilename=mkpackage.exe", "numeric=" + version + ".0/" + version + ".0",
          // No link time in the header: the same sources give the same file.
          "timestamp=0"})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in\n" << r.out;
    EXPECT_NE(r.out.find("FileDescription=mkpackage: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LegalCopyright=Copyright (c) the authors of this project; zlib licence"), std::string::npos)
        << r.out;
}

}  // namespace
