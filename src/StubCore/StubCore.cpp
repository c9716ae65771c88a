// SPDX-License-Identifier: Zlib
#include "StubCore.h"

#include "../NoRTLStream/NoRTLStream.h"
#include "EngineStart.h"
#include "Extraction.h"
#include "FileTransfer.h"
#include "PackageFile.h"
#include "PayloadSelection.h"
#include "TempCopy.h"
#include "WindowsGate.h"

uint32_t RunLauncher(Platform& platform) {
    StubString launcherPath;
    platform.ModuleFileName(launcherPath);
    const char16_t* commandLine = platform.CommandLine();

    OpenPackage package;
    OpenAndVerifyPackage(platform, launcherPath, package);
    const PayloadEntry entry = ChoosePayload(platform, package.file, package.header, commandLine);
    const VersionRecord version = PassWindowsGate(platform, package.file, package.header);

    EngineStart start;
    start.waitAndDelete = package.locator.minimumFileSize == 0;
    StubString copyPath;
    Handle runFolder, heldCopy;
    {
        // Constructed input first, output second: released in reverse order.
        TStream input;
        TStream output;
        ReadPayload(platform, package.file, package.fileSize, entry, input);
        DecodePayload(platform, package.header, entry, input, output);
        const int32_t size = output.Size;

        // Everything the later steps allocate is made here, before the run
        // folder exists: running out of memory ends the process at once,
        // and would otherwise leave the folder, perhaps with a whole copy.
        StubString folder;
        ChooseTemporaryFolder(platform, commandLine, launcherPath, folder);
        const int32_t copyPathLength = CopyPathLength(folder, launcherPath);
        PrepareEngineStart(platform, commandLine, launcherPath, version.major, package.header.elevationMode,
                           copyPathLength, start);
        copyPath.Reserve(copyPathLength + 10);
        TStream readBack;
        readBack.SetSize(size < static_cast<int32_t>(kFilePiece) ? size : static_cast<int32_t>(kFilePiece));

        StubString runFolderPath;
        runFolder = CreateRunFolder(platform, folder, runFolderPath);
        ChooseTemporaryCopyPath(platform, runFolderPath, launcherPath, copyPath);
        heldCopy = WriteTemporaryCopy(platform, runFolder, copyPath, output, size, readBack.Buffer);
    }
    // The engine may want to open the package itself.
    platform.CloseHandle(package.file);
    return StartEngine(platform, start, copyPath, runFolder, heldCopy);
}
