// SPDX-License-Identifier: Zlib
// The temporary copy of the setup engine: its folder, a folder of its own
// inside that one, a free name there, and writing it.
#pragma once
#include <stdint.h>

#include "../NoRTLStream/NoRTLStream.h"
#include "Platform.h"

// Everything up to and including the last '\' (empty without one).
void PathPart(const StubString& path, StubString& part);
// Everything after the last '\' (the whole path without one).
void NamePart(const StubString& path, StubString& part);

// "/temp" as the last argument: the launcher's own folder.  Otherwise the
// platform's temporary folder ("C:\" when it has none), unless an earlier
// "/temp" (the one nearest the end wins) names the folder that follows it.
// Made absolute (a relative "/temp" folder counts from the current folder),
// so that the file started later is the very file written and checked, and
// always ends in '\'.  A folder the system cannot make absolute ends with
// the temporary-copy message.
void ChooseTemporaryFolder(Platform& platform, const char16_t* commandLine,
                           const StubString& launcherPath, StubString& folder);

// How long the copy's path will be once its run folder exists inside
// folder (see CreateRunFolder and ChooseTemporaryCopyPath), for what must
// be checked and set aside before anything is written.
int32_t CopyPathLength(const StubString& folder, const StubString& launcherPath);

// Creates a new folder for this run inside folder (which ends in '\'):
// named with random bits, never one that exists already, and created with a
// protected DACL that grants full control to the launching user, SYSTEM and
// BUILTIN\Administrators only, inherited by what is created inside.  The
// engine's own folder is where Windows looks first for the libraries it
// imports; a folder nobody else can write keeps planted ones out.  The
// folder is returned held, from its creation on: nobody can rename it away
// and put another, with a planted library, under its name before the copy
// is written or while the engine runs.  Tries a few names, then shows the
// temporary-copy message; a folder that turns out to be no plain folder is
// removed and ends the same way.  runFolder gets the path with a trailing
// '\'; after the creation nothing is allocated.
Handle CreateRunFolder(Platform& platform, const StubString& folder, StubString& runFolder);

// The text form of that DACL for the user's SID.
void RunFolderSecurity(const StubString& userSid, StubString& securityDescriptor);

// folder + the launcher's file name, or, when that exists, the first free
// name with 2, 3, ... inserted before the last four characters (but never
// into folder).  Allocates nothing when path has room for
// CopyPathLength + 10 units.
void ChooseTemporaryCopyPath(Platform& platform, const StubString& folder,
                             const StubString& launcherPath, StubString& path);

// Writes size bytes of output to a new file in the held runFolder, named as
// path's name part (path is where it is then found).  On failure shows the
// temporary-copy message, deleting a partly written file and the run folder
// first.  Returns a handle that keeps the finished copy from being changed,
// replaced or deleted until the caller closes it, after confirming through
// that handle that the file is byte for byte what was written; a copy
// changed before it could be held is deleted and reported like a failed
// write.  readBack is where it is read back, at least min(size, kFilePiece)
// bytes, set aside by the caller before the folder was made.
Handle WriteTemporaryCopy(Platform& platform, Handle runFolder, const StubString& path, const TStream& output,
                          int32_t size, uint8_t* readBack);
