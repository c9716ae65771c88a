// SPDX-License-Identifier: Zlib
#include "FakeWindows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "NoRTLStream/StubMemory.h"
#include "StubCore/StubCore.h"

// In tests, running out of memory ends the run like any other exit.
void OutOfMemory() { throw FakeExit{kOutOfMemoryExitCode}; }

// Folds only ASCII a to z, so "c:\\tmp" and "C:\\TMP" become one key, while other characters are
// compared exactly.
std::u16string Upper(const std::u16string& path) {
    std::u16string out = path;
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    // Any unit at or above 0x80 becomes one '?', so a surrogate pair gives two.
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

FakeWindows::~FakeWindows() = default;

// Replaces any bytes already stored under the same upper-cased path; no parent folder is added.
void FakeWindows::AddFile(const std::u16string& path, Bytes bytes) { files[Upper(path)] = std::move(bytes); }
void FakeWindows::AddFolder(const std::u16string& path) { folders.insert(Upper(path)); }

bool FakeWindows::RenameFolder(const std::u16string& from, const std::u16string& to) {
    const std::u16string key = Upper(from), target = Upper(to);
    // The rename is refused when the source is not a listed folder or when the target already
    // names a file or a folder.
    if (!folders.count(key) || folders.count(target) || files.count(target)) return false;
    // Only a Folder-mode handle on exactly this key blocks the rename; handles on files inside it
    // do not.
    for (const auto& h : handles_)
        if (h.second.key == key && h.second.mode == Mode::Folder) return false;
    events.push_back("rename folder " + Narrow(from) + " to " + Narrow(to));
    // The trailing backslash keeps a sibling such as "C:\\AB" from matching as if it were inside
    // "C:\\A".
    const std::u16string inside = key + u"\\";
    auto moved = [&](const std::u16string& k) {
        // Renaming C:\T\X to C:\T\Y maps "C:\T\X" to "C:\T\Y" and "C:\T\X\F" to "C:\T\Y\F", and
        // leaves every other key unchanged.
        return k == key ? target : k.compare(0, inside.size(), inside) == 0 ? target + k.substr(key.size()) : k;
    };
    // Map keys cannot be changed in place, so both containers are rebuilt, moving each file's
    // bytes across.
    std::map<std::u16string, Bytes> newFiles;
    for (auto& f : files) newFiles[moved(f.first)] = std::move(f.second);
    files = std::move(newFiles);
    std::set<std::u16string> newFolders;
    for (const auto& f : folders) newFolders.insert(moved(f));
    folders = std::move(newFolders);
    // Open handles of any mode follow their renamed path, so later reads and writes through them
    // still find their data.
    for (auto& h : handles_) h.second.key = moved(h.second.key);
    return true;
}

int FakeWindows::HeldFolders() const {
    return static_cast<int>(std::count_if(handles_.begin(), handles_.end(),
                                          [](const auto& h) { return h.second.mode == Mode::Folder; }));
}

std::u16string FakeWindows::InFolder(Handle folder, const char16_t* name) {
    Open* o = Find(folder);
    // Gives empty for an unknown handle, a handle that is not a folder, or a folder whose key is
    // no longer listed, for example after a refused or completed removal.
    if (!o || o->mode != Mode::Folder || !folders.count(o->key)) return {};
    return Upper(o->key + u"\\" + name);
}
bool FakeWindows::HasFile(const std::u16string& path) const { return files.count(Upper(path)) != 0; }
const Bytes& FakeWindows::File(const std::u16string& path) const {
    auto it = files.find(Upper(path));
    if (it == files.end()) throw std::runtime_error("no such fake file: " + Narrow(path));
    return it->second;
}

// Each unit is stored low byte first: u"A" gives four bytes, the character's low and high byte,
// then the two zero bytes of the NUL.
Bytes RegistryString(const std::u16string& text) {
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void FakeWindows::SetRegistryText(const std::u16string& name, const std::u16string& text) {
    registry[name] = RegistryString(text);
}

int FakeWindows::OpenHandles(const std::u16string& path) const {
    const std::u16string key = Upper(path);
    return static_cast<int>(std::count_if(handles_.begin(), handles_.end(),
                                          [&](const auto& h) { return h.second.key == key; }));
}

// Handle values start at 0x100 and step by 4 without reuse, so a stale handle finds no entry
// rather than a newer open.
Handle FakeWindows::NewHandle(const std::u16string& key, Mode mode) {
    const uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = Open{key, mode, 0};
    return reinterpret_cast<Handle>(h);
}

// Null for a handle never issued or already closed; callers treat that as failure.
FakeWindows::Open* FakeWindows::Find(Handle h) {
    auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
    return it == handles_.end() ? nullptr : &it->second;
}

bool FakeWindows::IsHeld(const std::u16string& key) const {
    for (const auto& h : handles_)
        if (h.second.key == key && h.second.mode == Mode::Hold) return true;
    return false;
}

bool FakeWindows::IsOpen(const std::u16string& key) const {
    for (const auto& h : handles_)
        if (h.second.key == key) return true;
    return false;
}

// A module path of 300 units comes back as its first 261.
void FakeWindows::ModuleFileName(StubString& path) {
    path.Clear();
    // GetModuleFileNameW with 261 units: longer paths come back cut.
    path.Append(modulePath.data(), static_cast<int32_t>(std::min<size_t>(modulePath.size(), 261)));
}

const char16_t* FakeWindows::CommandLine() { return commandLine.c_str(); }

Handle FakeWindows::OpenForReading(const char16_t* path) {
    const std::u16string key = Upper(path);
    // Only listed files open; a folder path gives an invalid handle.
    if (!files.count(key)) return InvalidHandle();
    return NewHandle(key, Mode::Read);
}

Handle FakeWindows::CreateForWriting(Handle folder, const char16_t* name) {
    const std::u16string path = InFolder(folder, name);
    if (path.empty()) return InvalidHandle();
    // The hook runs before the existence checks and gets the upper-cased path, so a test can plant
    // a file or folder there and make this creation fail.
    if (beforeCreateForWriting) beforeCreateForWriting(*this, path);
    const std::u16string key = Upper(path);
    // FILE_CREATE: nothing that exists is opened or truncated.
    if (uncreatable.count(key) || folders.count(key) || files.count(key)) return InvalidHandle();
    // Creates the entry empty; WriteTo then grows it.
    files[key].clear();
    return NewHandle(key, Mode::Write);
}

Handle FakeWindows::HoldAgainstChanges(Handle folder, const char16_t* name) {
    const std::u16string key = InFolder(folder, name);
    if (key.empty()) return InvalidHandle();
    // The hook only sees a copy that exists, changes its bytes in place, and runs even when
    // holdFails then refuses the hold.
    if (changeBeforeHold && files.count(key)) changeBeforeHold(files[key]);
    if (holdFails || !files.count(key)) return InvalidHandle();
    events.push_back("hold " + Narrow(key));
    return NewHandle(key, Mode::Hold);
}

// Any offset is accepted; past the end, reads give 0 and a write fills the gap with zeros.
void FakeWindows::SeekTo(Handle file, uint32_t offset) {
    if (Open* o = Find(file)) o->position = offset;
}

uint32_t FakeWindows::ReadFrom(Handle file, void* destination, uint32_t count) {
    Open* o = Find(file);
    // Every mode but Write may read; a count above a nonzero largestTransfer moves nothing and
    // leaves the position alone.
    if (!o || o->mode == Mode::Write || (largestTransfer && count > largestTransfer)) return 0;
    const Bytes& bytes = files[o->key];
    if (o->position >= bytes.size()) return 0;
    // From a 10-byte file at position 8, a read of 4 copies 2 bytes and leaves the position at 10.
    const uint64_t n = std::min<uint64_t>(count, bytes.size() - o->position);
    std::memcpy(destination, bytes.data() + o->position, static_cast<size_t>(n));
    o->position += n;
    return static_cast<uint32_t>(n);
}

uint32_t FakeWindows::WriteTo(Handle file, const void* source, uint32_t count) {
    Open* o = Find(file);
    if (!o || o->mode != Mode::Write || (largestTransfer && count > largestTransfer)) return 0;
    uint64_t n = count;
    // diskSpace caps bytes written across all files and handles: with 100 allowed and 90 written,
    // a write of 20 stores 10, and later writes store 0.
    if (diskSpace) n = std::min<uint64_t>(n, *diskSpace > written_ ? *diskSpace - written_ : 0);
    Bytes& bytes = files[o->key];
    // resize zero-fills any gap between the old end and the position.
    if (bytes.size() < o->position + n) bytes.resize(static_cast<size_t>(o->position + n));
    std::memcpy(bytes.data() + o->position, source, static_cast<size_t>(n));
    o->position += n;
    // The total is never lowered by deletes or overwrites.
    written_ += n;
    return static_cast<uint32_t>(n);
}

uint64_t FakeWindows::FileSize(Handle file) {
    Open* o = Find(file);
    return o ? files[o->key].size() : 0;
}

// Only process, hold and folder closes leave an event; read and write handles close silently.
void FakeWindows::CloseHandle(Handle handle) {
    Open* o = Find(handle);
    if (!o) {
        events.push_back("close unknown handle");
        return;
    }
    if (o->mode == Mode::Process) events.push_back("close process");
    if (o->mode == Mode::Hold) events.push_back("release " + Narrow(o->key));
    if (o->mode == Mode::Folder) events.push_back("let go of folder " + Narrow(o->key));
    handles_.erase(reinterpret_cast<uintptr_t>(handle));
}

void FakeWindows::RemoveFile(const char16_t* path) {
    const std::u16string key = Upper(path);
    // The delete is recorded even when an open handle makes it do nothing.
    events.push_back("delete " + Narrow(path));
    // Windows refuses to delete a file that is open without delete sharing.
    if (IsOpen(key)) return;
    files.erase(key);
}

bool FakeWindows::Exists(const char16_t* path) {
    const std::u16string key = Upper(path);
    return files.count(key) || folders.count(key);
}

void FakeWindows::TempPath(StubString& folder) {
    // A buffer of MAX_PATH + 1 units: a longer folder comes back empty, as
    // GetTempPath(2)W leaves a buffer that is too small.
    folder.Clear();
    // 261 units still fit; a temp path of 262 or more gives an empty folder.
    if (tempPath.size() <= 261) folder.Append(tempPath.data(), static_cast<int32_t>(tempPath.size()));
}

bool FakeWindows::FullPath(const char16_t* path, StubString& full) {
    // GetFullPathNameW: a slash becomes a backslash; a path without a drive or two leading backslashes
    // counts from the current folder.  (Dots are not modelled.)
    std::u16string text = path;
    if (fullPathFails || text.empty()) return false;
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    // "C:\x" and "\\server\share" are absolute; "a/b" becomes "C:\Work\a\b" with the default
    // currentFolder, and "\x" with a single backslash also counts as relative.
    const bool absolute = (text.size() >= 3 && text[1] == u':' && text[2] == u'\\') || text.rfind(u"\\\\", 0) == 0;
    if (!absolute) text = currentFolder + u"\\" + text;
    full.Clear();
    full.Append(text.c_str());
    return true;
}

Handle FakeWindows::CreateFolder(const char16_t* path, const char16_t* securityDescriptor) {
    const std::u16string key = Upper(path);
    // Recorded before the failure checks, so refused attempts appear too.
    createdFolders.push_back({path, securityDescriptor});
    if (folderCreationFails || uncreatable.count(key) || folders.count(key) || files.count(key))
        return InvalidHandle();
    folders.insert(key);
    events.push_back("create folder " + Narrow(path));
    // The folder handle exists before the hook runs, so a RenameFolder from afterCreateFolder is
    // refused while the launcher holds it.
    const Handle held = NewHandle(key, Mode::Folder);
    if (afterCreateFolder) afterCreateFolder(*this, path);
    return held;
}

bool FakeWindows::IsPlainFolder(Handle folder) {
    Open* o = Find(folder);
    // Checked against the handle's current key, so a folder renamed onto a listed reparse point
    // counts as one.
    return o && o->mode == Mode::Folder && !reparsePoints.count(o->key);
}

void FakeWindows::RemoveFolder(Handle folder) {
    Open* o = Find(folder);
    if (!o || o->mode != Mode::Folder) {
        events.push_back("remove unknown folder");
        return;
    }
    const std::u16string key = o->key;
    // The handle is closed first, whether or not the folder is then removed.
    handles_.erase(reinterpret_cast<uintptr_t>(folder));
    events.push_back("remove folder " + Narrow(key));
    // Only an empty folder goes.
    const std::u16string inside = key + u"\\";
    // Anything still listed under the folder keeps it, though the removal event is already
    // recorded.
    for (const auto& f : files)
        if (f.first.compare(0, inside.size(), inside) == 0) return;
    for (const auto& f : folders)
        if (f.compare(0, inside.size(), inside) == 0) return;
    folders.erase(key);
}

bool FakeWindows::GetVersion(VersionRecord& v) {
    // On failure the caller's record is reset to its default value rather than left as it was.
    v = versionQuerySucceeds ? version : VersionRecord{};
    return versionQuerySucceeds;
}

bool FakeWindows::GetServicePackMajor(uint32_t& sp) {
    ++servicePackQueries;
    if (!servicePackQuerySucceeds) return false;
    sp = servicePack;
    return true;
}

bool FakeWindows::OpenVersionKey() {
    ++versionKeyOpenings;
    // ReadVersionValue consults keyOpen_, so nothing is readable while the key failed to open or
    // after CloseVersionKey.
    keyOpen_ = versionKeyOpens;
    return versionKeyOpens;
}

void FakeWindows::ReadVersionValue(const char16_t* name, RegistryReading& reading) {
    reading = RegistryReading{};
    valuesRead.push_back(name);
    auto it = registry.find(name);
    // A missing value, a closed key or a value larger than reading.bytes leaves the reading reset:
    // readable false, byteCount 0.
    if (!keyOpen_ || it == registry.end() || it->second.size() > sizeof reading.bytes) return;
    reading.readable = true;
    reading.byteCount = static_cast<uint32_t>(it->second.size());
    // An empty value has no bytes to copy (and data() may be null).
    if (!it->second.empty()) std::memcpy(reading.bytes, it->second.data(), it->second.size());
}

void FakeWindows::CloseVersionKey() {
    events.push_back("close key");
    keyOpen_ = false;
}

bool FakeWindows::IsRunningUnderWow64() {
    ++wow64Probes;
    return wow64;
}

bool FakeWindows::IsAdministrator() {
    ++administratorQueries;
    return administrator;
}

bool FakeWindows::UserSid(StubString& sid) {
    if (userSidFails) return false;
    sid.Clear();
    sid.Append(userSid.c_str());
    return true;
}

bool FakeWindows::RandomBytes(void* buffer, uint32_t count) {
    if (randomFails) return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Bytes go most significant first, repeating every eight: with the default number, eight bytes
    // give 01 23 45 67 89 ab cd ef, four give 89 ab cd ef, and sixteen give the eight twice.
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(nextRandom >> (8 * ((count - 1 - i) % 8)));
    // One step per call, whatever the count.
    ++nextRandom;
    return true;
}

bool FakeWindows::HasVisibleWindowStation() {
    ++windowStationQueries;
    return windowStationVisible;
}

bool FakeWindows::InSessionZero() { return sessionZero; }

bool FakeWindows::UniversalName(const char16_t* path, StubString& universal) {
    ++universalNameCalls;
    // Looked up by the exact path, without upper-casing.
    auto it = universalNames.find(path);
    if (it == universalNames.end()) return false;
    universal.Clear();
    universal.Append(it->second.c_str());
    return true;
}

StartResult FakeWindows::RecordStart(StartRecord record, bool withProcess) {
    // Any open handle on the module path, of any mode, counts as the package being open.
    record.packageOpen = IsOpen(Upper(modulePath));
    // A shell start snapshots the named file, a direct start the application; the copy stays empty
    // when that path is not a fake file.
    const auto started = files.find(Upper(record.shell ? record.file : record.application));
    if (started != files.end()) record.copy = started->second;
    // Any hold or folder handle anywhere sets these flags, not only one on the started file.
    for (const auto& h : handles_) {
        record.copyHeld |= h.second.mode == Mode::Hold;
        record.folderHeld |= h.second.mode == Mode::Folder;
    }
    // Every attempt is recorded, including those that fail.
    starts.push_back(record);
    StartResult result;
    if (startFails) {
        result.error = startError;
        return result;
    }
    result.started = true;
    // ShellStart passes false when shellGivesNoProcess is set, leaving result.process unset.
    if (withProcess) result.process = NewHandle(u"<process>", Mode::Process);
    return result;
}

StartResult FakeWindows::StartProcess(const char16_t* application, char16_t* cmd, const char16_t* folder) {
    StartRecord r;
    r.application = application;
    r.commandLine = cmd;
    r.currentFolder = folder;
    return RecordStart(r, true);
}

StartResult FakeWindows::ShellStart(const char16_t* verb, const char16_t* file, const char16_t* parameters,
                                    bool noErrorUi) {
    StartRecord r;
    r.shell = true;
    r.noErrorUi = noErrorUi;
    r.verb = verb;
    r.file = file;
    r.parameters = parameters;
    return RecordStart(r, !shellGivesNoProcess);
}

void FakeWindows::WaitFor(Handle) {
    events.push_back("wait");
    // The hook runs where the launcher would block, so a test can act while the engine "runs".
    if (whileEngineRuns) whileEngineRuns(*this);
}

// Every process reports the same configured code.
uint32_t FakeWindows::ExitCodeOf(Handle) { return engineExitCode; }

void FakeWindows::ShowMessage(const char16_t* text, const char16_t* caption, uint32_t style) {
    messages.push_back({text, caption, style});
}

void FakeWindows::Exit(uint32_t exitCode) { throw FakeExit{exitCode}; }

RunOutcome RunLauncherOn(FakeWindows& fake) {
    RunOutcome outcome;
    try {
        outcome.exitCode = RunLauncher(fake);
        outcome.returnedNormally = true;
    } catch (const FakeExit& e) {
        outcome.exitCode = e.code;
    }
    return outcome;
}
