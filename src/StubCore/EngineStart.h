// SPDX-License-Identifier: Zlib
// Starting the setup engine: directly, or through the shell ("open" or
// "runas") for a standard user on Windows Vista and later; then waiting for
// it and deleting the temporary copy.
#pragma once
#include <stdint.h>

#include "Platform.h"

enum class StartKind { Direct, Shell };

struct StartPlan {
    StartKind kind = StartKind::Direct;
    const char16_t* verb = nullptr;  // shell start only
    bool appendNoAdmin = false;
    bool noErrorUi = false;          // a run nobody watches: no dialog from the shell either
};

// The decision table.  Asks the administrator test only on Windows 6 and later.
StartPlan PlanEngineStart(Platform& platform, const char16_t* commandLine, uint32_t windowsMajor,
                          uint8_t elevationMode);

// The longest command line CreateProcessW takes: 32,767 units with its
// terminating NUL.  The shell builds the same from the file and its
// parameters ("file" parameters), so both starts have this limit.
constexpr int32_t kLongestCommandLine = 32766;

// Everything the start needs, made before anything is written.  The
// process ends at once when memory runs out, so an allocation that failed
// once the run folder exists would leave the folder and the copy behind:
// every string of the start is made here, or given all the room it will
// take once the copy's path is known.
struct EngineStart {
    StartPlan plan;
    StubString arguments;      // the quoted package path, the user's arguments, " /noadmin" when planned
    StubString currentFolder;  // direct start: the launcher's own folder
    StubString commandLine;    // direct start: filled in by StartEngine, in room reserved here
    bool waitAndDelete = true; // false when the locator's minimumFileSize is set
};

// Builds the argument string, plans the start, and checks that Windows will
// take the command line with a copy whose path is copyPathLength units long:
// a longer one ends the run with the command-line message (exit code 206)
// before anything is written, instead of a copy that can never start.
void PrepareEngineStart(Platform& platform, const char16_t* commandLine, const StubString& launcherPath,
                        uint32_t windowsMajor, uint8_t elevationMode, int32_t copyPathLength,
                        EngineStart& start);

// Starts the copy at copyPath and returns the launcher's exit code: the
// engine's own when the launcher waited for it, 0 when it did not wait.
// heldCopy is released once the engine has started.  After the wait the
// copy is deleted, then its held folder; without the wait the folder is
// only let go.  A failed start shows the engine-start message and ends the
// process, leaving both.  Allocates nothing.
uint32_t StartEngine(Platform& platform, EngineStart& start, const StubString& copyPath, Handle runFolder,
                     Handle heldCopy);
