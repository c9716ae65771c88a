// SPDX-License-Identifier: Zlib
// Where the temporary copy is written, run for real: a fresh folder for
// every run inside the temporary folder (or the /temp folder), with its own
// permissions, gone once the engine has ended.
#include <gtest/gtest.h>

#include <map>

#include "TestPackages.h"
#include "WineHarness.h"

namespace e2e {
namespace {

class RunFolder : public WineTest {};

// Two runs of one package: two folders, neither the temporary folder
// itself, both gone afterwards with nothing left in the temporary folder.
TEST_F(RunFolder, EveryRunHasAFolderOfItsOwnThatGoesAfterwards) {
    const fs::path package = Place(BuildPackage(RealRecipe(Stub32())));
    const auto before = FilesIn(PrefixTempFolder());
    std::vector<std::string> copies;
    for (const User user : {User::Administrator, User::StandardUser}) {
        SCOPED_TRACE(NameOf(user));
        LaunchOptions options;
        options.user = user;
        const WineRun run = Launch(package, "", options);
        ASSERT_TRUE(run.exited) << run.output << run.errors.substr(0, 2000);
        EXPECT_EQ(run.exitCode, 0u);
        const auto report = ReadReport(package);
        ASSERT_FALSE(report.empty()) << "the engine did not run";
        const std::string copy = report.at("self");
        EXPECT_TRUE(IsRunCopyPath(copy, WineTempFolder())) << copy;
        EXPECT_FALSE(fs::exists(LinuxPath(copy).parent_path())) << "the run folder was left";
        copies.push_back(copy);
        fs::remove(package.string() + ".report");
    }
    EXPECT_NE(copies[0], copies[1]) << "two runs, one folder";
    EXPECT_EQ(FilesIn(PrefixTempFolder()), before) << "something was left in the temporary folder";
}

// The folder's DACL as the engine reads it back.  Wine keeps the entries
// the launcher asked for, but gives the descriptor back without its
// protection flag and without the entry for BUILTIN\Administrators (which
// Wine's own user is implicitly): what can be checked here is that SYSTEM
// and the user have full control, inherited, and nobody else any access.
// The descriptor itself is checked in the unit tests.
TEST_F(RunFolder, FolderGrantsTheUserAndSystemOnly) {
    const fs::path package = Place(BuildPackage(RealRecipe(Stub32())));
    fs::create_directories(package.parent_path() / "temp");
    for (const std::string& tail : {std::string(), "/temp " + WinePath(package.parent_path() / "temp")}) {
        SCOPED_TRACE(tail);
        const WineRun run = Launch(package, tail);
        ASSERT_TRUE(run.exited) << run.output;
        const auto report = ReadReport(package);
        ASSERT_TRUE(report.count("folder_dacl")) << "the engine could not read its folder's DACL";
        const std::string dacl = report.at("folder_dacl");
        EXPECT_NE(dacl.find("(A;OICI;FA;;;SY)"), std::string::npos) << dacl;
        EXPECT_NE(dacl.find("(A;OICI;FA;;;S-1-5-21-"), std::string::npos) << dacl;
        for (const char* other : {";;;WD)", ";;;BU)", ";;;AU)", ";;;IU)", ";;;CO)"})
            EXPECT_EQ(dacl.find(other), std::string::npos) << other << " in " << dacl;
        fs::remove(package.string() + ".report");
    }
}

// Races the launcher for its run folder with folder-race.exe (mode and its
// arguments): starts the racer, waits until it watches, runs the launcher,
// and returns the racer's report (key -> value).
std::map<std::string, std::string> RaceTheLauncher(const fs::path& package, const std::string& tail,
                                                   const LaunchOptions& options,
                                                   std::vector<std::string> raceArguments, WineRun& run) {
    const fs::path ready = package.parent_path() / "race-ready";
    const fs::path report = package.parent_path() / "race";
    raceArguments.push_back(WinePath(ready));
    raceArguments.push_back(WinePath(report.string() + ".report"));
    BackgroundProgram race = StartProgram(FolderRacePath(), raceArguments);
    EXPECT_TRUE(WaitForFile(ready, 60)) << "folder-race.exe did not start watching";
    run = Launch(package, tail, options);
    FinishProgram(race, 60);
    return ReadReport(report);
}

// Someone who may rename entries of the folder the launcher works in (a
// /temp folder others can write, such as D:\Temp) watches it and, the
// moment the run folder appears, renames it away and puts a folder of their
// own under its name, holding a version.dll the engine imports.  The run
// folder is held from its creation: the rename fails, the copy is written
// into the folder the launcher made, and the engine runs from there with
// Windows' own version.dll.  (Against the launcher before the folder was
// held, the racer won: the engine ran from its folder with its library.)
TEST_F(RunFolder, CannotBeRenamedAwayAndReplacedWithAPlantedLibrary) {
    for (const User user : {User::Administrator, User::StandardUser}) {
        SCOPED_TRACE(NameOf(user));
        const fs::path package = Place(BuildPackage(RealRecipe(Stub32())));
        const fs::path shared = package.parent_path() / "shared";
        fs::create_directories(shared);
        LaunchOptions options;
        options.user = user;
        options.environment["WINEDLLOVERRIDES"] = "version=n,b";
        WineRun run;
        // stub32.exe starts the 64-bit engine on 64-bit Windows: plant that width.
        const auto race = RaceTheLauncher(package, "/temp " + WinePath(shared), options,
                                          {"swap", WinePath(shared), WinePath(Stub64().planted)}, run);
        ASSERT_TRUE(run.exited) << run.output << run.errors.substr(0, 2000);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_TRUE(race.count("name")) << "the racer saw no folder appear";
        EXPECT_EQ(race.at("renamed").substr(0, 2), "no") << "the run folder was renamed away";
        const auto report = ReadReport(package);
        ASSERT_FALSE(report.empty()) << "the engine did not run";
        EXPECT_EQ(report.at("self"), WinePath(shared) + "\\" + race.at("name") + "\\setup.exe");
        EXPECT_EQ(report.at("version_dll"), "C:\\windows\\system32\\version.dll");
        EXPECT_FALSE(fs::exists(shared / race.at("name") / "version.dll.loaded")) << "the planted library was loaded";
        EXPECT_FALSE(fs::exists(shared / (race.at("name") + ".moved")));
        EXPECT_TRUE(FilesIn(shared).empty()) << "the run folder was left";
    }
}

// A relative /temp folder, with a current folder other than the
// launcher's: the copy goes to <current folder>\rel\<run folder>, and the
// file started is that very copy, named by its full path.  A racer puts
// another program at rel\<run folder>\setup.exe beside the launcher, where
// a relative name given to CreateProcessW is looked for first; it never
// runs.  (Against the launcher that started the copy by its relative name,
// the racer's program ran instead of the engine.)
TEST_F(RunFolder, RelativeTempFolderStartsTheCopyThatWasChecked) {
    const fs::path package = Place(BuildPackage(RealRecipe(Stub32())));
    const fs::path work = package.parent_path() / "work";
    fs::create_directories(work / "rel");
    fs::create_directories(package.parent_path() / "rel");
    LaunchOptions options;
    options.currentFolder = work;
    WineRun run;
    // The racer's program: the 32-bit test engine, telling itself apart by
    // its width and its path.
    const auto race = RaceTheLauncher(package, "/temp rel", options,
                                      {"mirror", WinePath(work / "rel"), WinePath(package.parent_path() / "rel"),
                                       WinePath(Engine32Path())},
                                      run);
    ASSERT_TRUE(run.exited) << run.output << run.errors.substr(0, 2000);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_TRUE(race.count("name")) << "the racer saw no folder appear";
    const auto report = ReadReport(package);
    ASSERT_FALSE(report.empty()) << "no engine ran";
    EXPECT_EQ(report.at("self"), WinePath(work) + "\\rel\\" + race.at("name") + "\\setup.exe");
    EXPECT_EQ(report.at("bits"), "64") << "the racer's program ran";
    EXPECT_TRUE(IsRunCopyPath(report.at("self"), WinePath(work) + "\\rel\\")) << report.at("self");
}

}  // namespace
}  // namespace e2e
