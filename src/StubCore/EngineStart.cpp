// SPDX-License-Identifier: Zlib
#include "EngineStart.h"

#include "CommandLine.h"
#include "Fatal.h"
#include "TempCopy.h"

StartPlan PlanEngineStart(Platform& platform, const char16_t* commandLine, uint32_t windowsMajor,
                          uint8_t elevationMode) {
    StartPlan plan;
    if (windowsMajor < 6 || platform.IsAdministrator()) return plan;
    // A standard user on Vista or later: through the shell, so that the
    // engine can be elevated when the package asks for it.
    plan.kind = StartKind::Shell;
    plan.verb = u"open";
    const bool silent = IsSilentRun(commandLine);
    plan.noErrorUi = !MessagesMayBeShown(platform);
    if (!silent || elevationMode == 2) {
        plan.appendNoAdmin = true;
    } else if (elevationMode == 1) {
        plan.verb = u"runas";
    }
    return plan;
}

void PrepareEngineStart(Platform& platform, const char16_t* commandLine, const StubString& launcherPath,
                        uint32_t windowsMajor, uint8_t elevationMode, int32_t copyPathLength,
                        EngineStart& start) {
    BuildArgumentString(platform, commandLine, launcherPath, start.arguments);
    start.plan = PlanEngineStart(platform, commandLine, windowsMajor, elevationMode);
    if (start.plan.appendNoAdmin) start.arguments.Append(u" /noadmin");
    // "copy" and a space, then the arguments: the direct start's command
    // line, and what the shell makes of its file and parameters.
    const int32_t length = copyPathLength + 3 + start.arguments.Length();
    if (length > kLongestCommandLine) FailCommandLineTooLong(platform);
    if (start.plan.kind == StartKind::Direct) {
        PathPart(launcherPath, start.currentFolder);
        // Room for a numbered copy name too (see ChooseTemporaryCopyPath).
        start.commandLine.Reserve(length + 10);
    }
}

uint32_t StartEngine(Platform& platform, EngineStart& start, const StubString& copyPath, Handle runFolder,
                     Handle heldCopy) {
    StartResult result;
    if (start.plan.kind == StartKind::Direct) {
        StubString& commandLine = start.commandLine;
        commandLine.Clear();
        commandLine.Append(u'"');
        commandLine.Append(copyPath);
        commandLine.Append(u"\" ");
        commandLine.Append(start.arguments);
        result = platform.StartProcess(copyPath.Text(), commandLine.Data(), start.currentFolder.Text());
    } else {
        result = platform.ShellStart(start.plan.verb, copyPath.Text(), start.arguments.Text(), start.plan.noErrorUi);
    }
    if (!result.started) FailEngineStart(platform, result.error);
    // The engine has its image mapped now; the copy may be deleted once it ends.
    platform.CloseHandle(heldCopy);

    uint32_t exitCode = 0;
    if (start.waitAndDelete) {
        if (result.process) {
            platform.WaitFor(result.process);
            exitCode = platform.ExitCodeOf(result.process);
            platform.CloseHandle(result.process);
        }
        platform.RemoveFile(copyPath.Text());
        // Gone only when empty: whatever the engine left there stays.
        platform.RemoveFolder(runFolder);
    } else {
        // The engine keeps running from the folder; it is the engine's now.
        platform.CloseHandle(runFolder);
        if (result.process) platform.CloseHandle(result.process);
    }
    return exitCode;
}
