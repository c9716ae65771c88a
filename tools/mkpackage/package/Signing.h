// Signing inside and out, in one build: the vendor's sign command is run on
// each engine that carries no signature yet (a copy of it: the file given
// never changes) and, last, on the finished package, and what it made is
// checked before it is used.
//
// Windows' elevation prompt shows the publisher of the engine's temporary
// copy, not of the package: an unsigned engine asks users to trust
// "Unknown publisher".
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/Concurrency.h"
#include "host/HostFiles.h"
#include "host/SignCommand.h"

// Runs the sign command in folder (where OUT's temporary file lies).  Its
// files live until the Signer goes.  SignEngine may be called from two
// threads at once.
class Signer {
public:
    Signer(std::string command, std::string folder) : command_(std::move(command)), folder_(std::move(folder)) {}
    // A signed copy of engine (named by what, "--engine64 setup64.exe"),
    // checked.  Throws SignFailure or Failure.
    std::shared_ptr<const InputFile> SignEngine(const InputFile& engine, const std::string& what);
    // Signs the finished package in out's temporary file (after Finish) and
    // checks the result, the launcher's checks included; returns the signed
    // file's size.  Throws.
    uint64_t SignPackage(OutputFile& out, const std::string& what);

private:
    using Ran = SignRun;
    // Runs the command on in (and out); throws SignFailure when it fails.
    Ran Run(const std::string& what, const std::string& in, const std::string& out);
    // A scratch file for this Signer's life; vacant: its name only, for a
    // command that writes a file that must not exist yet.
    ScratchFile& NewScratch(bool vacant = false);

    std::string command_, folder_;
    Mutex mutex_;
    std::vector<std::unique_ptr<ScratchFile>> scratch_;
};
