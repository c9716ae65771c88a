// SPDX-License-Identifier: Zlib
// Signing inside and out, in one build: the vendor's sign command is run on
// each engine that carries no signature yet, or one that no longer matches
// it (a copy of it: the file given never changes), and, last, on the
// finished package; what it made is checked before it is used.
//
// Windows' elevation prompt shows the publisher of the engine's temporary
// copy, not of the package: an unsigned engine asks users to trust
// "Unknown publisher".
//
// The command never gets a file mkpackage goes on to rely on: it is handed
// a copy, in a scratch folder only this user may enter, and what it made is
// copied into a file of mkpackage's own before it is checked against the
// bytes mkpackage made, and used.  Neither the command's changes to the
// file it was handed nor a process it leaves behind that writes its signed
// file later can reach the package.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/Concurrency.h"
#include "host/HostFiles.h"
#include "host/SignCommand.h"

class Signer {
public:
    // Runs command for files of the build whose OUT's temporary file lies
    // in folder, each run limited to timeout seconds (0: none).  Makes the
    // scratch folder there; throws Failure when it cannot.  Its files live
    // until the Signer goes.  SignEngine may be called from two threads at
    // once.
    Signer(SignCommand command, const std::string& folder, unsigned timeout);
    // A signed copy of engine (named by what, "--engine64 setup64.exe"),
    // checked.  takeOffSignature: the engine carries a signature that no
    // longer matches it, which is taken off first, so that the signer signs
    // the program and not the old signature with it.  Throws SignFailure
    // or Failure.
    std::shared_ptr<const InputFile> SignEngine(const InputFile& engine, const std::string& what, bool takeOffSignature);
    // Signs the finished package in out's temporary file (after Finish) and
    // checks the result, the launcher's checks included; returns the signed
    // file's size.  Throws.
    uint64_t SignPackage(OutputFile& out, const std::string& what);

private:
    // A scratch file for this Signer's life, in folder; vacant: its name
    // only, for a command that writes a file that must not exist yet.
    ScratchFile& NewScratch(const std::string& folder, bool vacant = false);
    // Hands the command a copy of the size bytes at given and runs it; then
    // copies what it made into a new scratch file of mkpackage's own in
    // acceptIn, which must be given with the checksum, the certificate
    // table's entry and an appended certificate table added.  Returns that
    // file.  A signed file larger than largest is refused, for tooLarge.
    // Throws SignFailure or Failure.
    ScratchFile& SignCopy(const uint8_t* given, uint64_t size, const std::string& what, const std::string& acceptIn,
                          uint64_t largest = UINT64_MAX, const std::string& tooLarge = {});

    SignCommand command_;
    std::string folder_;
    unsigned timeout_;
    ScratchFolder private_;
    Mutex mutex_;
    std::vector<std::unique_ptr<ScratchFile>> scratch_;
};
