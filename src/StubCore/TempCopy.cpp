// SPDX-License-Identifier: Zlib
#include "TempCopy.h"

#include <string.h>

#include "CommandLine.h"
#include "Fatal.h"
#include "FileTransfer.h"

namespace {

// Names tried for the run folder before giving up.  Every name is new
// random bits, so a clash means someone made that very name on purpose or
// the folder cannot be created at all; a few tries tell the two apart.
constexpr int kRunFolderAttempts = 8;
constexpr uint32_t kRunFolderRandomBytes = 8;  // 64 bits, 16 hexadecimal digits

int32_t LastSeparator(const StubString& path) {
    for (int32_t i = path.Length() - 1; i >= 0; --i)
        if (path.At(i) == u'\\') return i;
    return -1;
}

// The name part of path, in place.
const char16_t* NameIn(const StubString& path) { return path.Text() + LastSeparator(path) + 1; }

// True when the file behind held is exactly the size bytes at expected.
// Compared byte for byte, not by a checksum: whoever could swap the file
// could also give the swapped one the same CRC-32.
bool HeldCopyIs(Platform& platform, Handle held, const uint8_t* expected, uint32_t size, uint8_t* piece) {
    if (platform.FileSize(held) != size) return false;
    platform.SeekTo(held, 0);
    for (uint32_t done = 0; done < size;) {
        const uint32_t want = size - done < kFilePiece ? size - done : kFilePiece;
        if (platform.ReadFrom(held, piece, want) != want || memcmp(piece, expected + done, want) != 0) return false;
        done += want;
    }
    return true;
}

// Deletes what a failed copy left and shows the temporary-copy message.
[[noreturn]] void FailAndRemove(Platform& platform, Handle runFolder, const StubString* copy) {
    if (copy) platform.RemoveFile(copy->Text());
    platform.RemoveFolder(runFolder);
    FailTemporaryCopy(platform);
}

}  // namespace

void PathPart(const StubString& path, StubString& part) {
    part.Clear();
    part.Append(path.Text(), LastSeparator(path) + 1);
}

void NamePart(const StubString& path, StubString& part) {
    part.Clear();
    part.Append(NameIn(path));
}

void ChooseTemporaryFolder(Platform& platform, const char16_t* commandLine,
                           const StubString& launcherPath, StubString& folder) {
    // One pass: the folder after the last "/temp" among all but the last
    // argument wins; a "/temp" as the last argument overrides everything.
    ArgumentReader reader(commandLine);
    StubString argument, named;
    bool afterTemp = false, haveNamed = false;
    while (reader.Next(argument)) {
        if (afterTemp) {
            named.Assign(argument);
            haveNamed = true;
        }
        afterTemp = SwitchMatches(argument, u"/temp");
    }
    StubString chosen;
    if (afterTemp) {
        PathPart(launcherPath, chosen);
    } else if (haveNamed) {
        chosen.Assign(named);
    } else {
        platform.TempPath(chosen);
        if (chosen.IsEmpty()) chosen.Append(u"C:\\");
    }
    // The copy is started by its full path: a relative one would be looked
    // for beside the launcher first, where anyone who may write there could
    // put another program under that name.
    if (!platform.FullPath(chosen.Text(), folder)) FailTemporaryCopy(platform);
    if (folder.Last() != u'\\') folder.Append(u'\\');
}

int32_t CopyPathLength(const StubString& folder, const StubString& launcherPath) {
    return folder.Length() + 2 * kRunFolderRandomBytes + 1 + TextLength(NameIn(launcherPath));
}

void RunFolderSecurity(const StubString& userSid, StubString& securityDescriptor) {
    // P: protected, nothing inherited from the temporary folder above.
    // OICI: files and folders made inside inherit the entries.  FA: full
    // control.  SY: SYSTEM.  BA: BUILTIN\Administrators, so that an engine
    // elevated with "runas", by the same or another administrator, can use it.
    securityDescriptor.Clear();
    securityDescriptor.Append(u"D:P(A;OICI;FA;;;");
    securityDescriptor.Append(userSid);
    securityDescriptor.Append(u")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

Handle CreateRunFolder(Platform& platform, const StubString& folder, StubString& runFolder) {
    StubString sid, security;
    if (!platform.UserSid(sid)) FailTemporaryCopy(platform);
    RunFolderSecurity(sid, security);
    // Room for the name and the separator after it: nothing is allocated
    // once the folder exists.
    runFolder.Reserve(folder.Length() + 2 * kRunFolderRandomBytes + 1);
    for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt) {
        uint8_t random[kRunFolderRandomBytes];
        if (!platform.RandomBytes(random, sizeof random)) break;
        runFolder.Assign(folder);
        for (uint8_t byte : random) {
            runFolder.Append(u"0123456789abcdef"[byte >> 4]);
            runFolder.Append(u"0123456789abcdef"[byte & 15]);
        }
        // Fails for a name that exists: an existing folder is never used,
        // whoever made it and whatever its permissions.
        const Handle held = platform.CreateFolder(runFolder.Text(), security.Text());
        if (held == InvalidHandle()) continue;
        // A folder made new cannot be a junction or link; if this one is,
        // something other than the system answered, and nothing goes in.
        if (!platform.IsPlainFolder(held)) FailAndRemove(platform, held, nullptr);
        runFolder.Append(u'\\');
        return held;
    }
    FailTemporaryCopy(platform);
}

void ChooseTemporaryCopyPath(Platform& platform, const StubString& folder,
                             const StubString& launcherPath, StubString& path) {
    path.Assign(folder);
    path.Append(NameIn(launcherPath));
    // The number goes in front of the last four characters of the whole
    // path, where a three-letter extension and its dot would be, but never
    // into the folder: the copy is created inside the folder by its name.
    const int32_t first = path.Length();
    int32_t at = first - 4;
    if (at < folder.Length()) at = folder.Length();
    char16_t tail[4];
    const int32_t tailLength = first - at;
    memcpy(tail, path.Text() + at, static_cast<size_t>(tailLength) * 2);
    // Each candidate is built from the first one, never from the last.
    for (uint32_t counter = 2; platform.Exists(path.Text()); ++counter) {
        path.SetLength(at);
        path.AppendDecimal(counter);
        path.Append(tail, tailLength);
    }
}

Handle WriteTemporaryCopy(Platform& platform, Handle runFolder, const StubString& path, const TStream& output,
                          int32_t size, uint8_t* readBack) {
    // Created inside the held folder by name: it lands in the folder this
    // run made, whatever the folder's path leads to meanwhile.
    const char16_t* name = NameIn(path);
    Handle file = platform.CreateForWriting(runFolder, name);
    if (file == InvalidHandle()) FailAndRemove(platform, runFolder, nullptr);
    const uint32_t written = WriteInPieces(platform, file, output.Buffer, static_cast<uint32_t>(size));
    platform.CloseHandle(file);
    if (written != static_cast<uint32_t>(size)) FailAndRemove(platform, runFolder, &path);
    // From here until the engine has started, nobody may swap the copy for
    // something else: that would run the replacement, elevated if the user
    // accepts the prompt.  If it cannot be held, something already has it
    // open for writing: do not start it.  Windows will not start a file
    // that is open for writing, so the write handle had to be closed before
    // the copy could be held; what happened to it in between is found by
    // reading it back through the held handle.
    Handle held = platform.HoldAgainstChanges(runFolder, name);
    if (held == InvalidHandle()) FailAndRemove(platform, runFolder, &path);
    if (!HeldCopyIs(platform, held, output.Buffer, static_cast<uint32_t>(size), readBack)) {
        platform.CloseHandle(held);
        FailAndRemove(platform, runFolder, &path);
    }
    return held;
}
