#include "package/Signing.h"

#include <mutex>

#include "package/PackageCheck.h"
#include "pe/CertificateTable.h"

ScratchFile& Signer::NewScratch(bool vacant) {
    auto scratch = std::make_unique<ScratchFile>(folder_);
    if (vacant) scratch->Vacate();
    const std::lock_guard<Mutex> lock(mutex_);
    scratch_.push_back(std::move(scratch));
    return *scratch_.back();
}

Signer::Ran Signer::Run(const std::string& what, const std::string& in, const std::string& out) {
    return RunSignCommand(command_, what, in, out);
}

std::shared_ptr<const InputFile> Signer::SignEngine(const InputFile& engine, const std::string& what) {
    ScratchFile& copy = NewScratch();
    WriteWholeFile(copy.Path(), engine.Data(), engine.Size());
    ScratchFile* into = SignsIntoACopy(command_) ? &NewScratch(true) : &copy;
    const Ran ran = Run(what, copy.Path(), into->Path());
    auto signedCopy = InputFile::Open(into->Path(), "the signed copy of " + what, 0x7FFFFFFFu,
                                      "an engine must be smaller than 2 GiB");
    const std::string problem = SignedCopyProblem(engine.Data(), engine.Size(), signedCopy->Data(), signedCopy->Size());
    if (!problem.empty())
        throw SignFailure("the sign command did not sign " + what + ": the file it made " + problem + ": " + ran.line,
                          ran.output);
    return signedCopy;
}

uint64_t Signer::SignPackage(OutputFile& out, const std::string& what) {
    const std::string& package = out.TemporaryPath();
    const bool copy = SignsIntoACopy(command_);
    // What was given, to compare what the command made with: a command that
    // signs into a copy leaves it as it is; one that signs in place changes
    // it, so it is kept aside first.
    std::string given = package, result = package;
    ScratchFile* into = nullptr;
    if (copy) {
        into = &NewScratch(true);
        result = into->Path();
    } else {
        ScratchFile& aside = NewScratch();
        const auto unsignedPackage = InputFile::Open(package, what);
        WriteWholeFile(aside.Path(), unsignedPackage->Data(), unsignedPackage->Size());
        given = aside.Path();
    }
    const Ran ran = Run(what, package, result);
    uint64_t size = 0;
    {
        const auto before = InputFile::Open(given, what);
        const auto after = InputFile::Open(result, "the signed copy of " + what);
        const std::string problem = SignedCopyProblem(before->Data(), before->Size(), after->Data(), after->Size());
        if (!problem.empty())
            throw SignFailure("the sign command did not sign " + what + ": the file it made " + problem + ": " +
                                  ran.line,
                              ran.output);
        size = after->Size();
        // The launcher's own checks once more: the signature must follow
        // the package, which must still be whole.
        try {
            VerifyPackage(LoadPackageFile(result), EngineChoice::kBoth, CheckReport{});
        } catch (const Failure& e) {
            throw Failure("the signed " + what + " would not pass the launcher's checks: " + e.what());
        }
    }
    // A signed copy becomes the file OUT is made from; one signed in place
    // gets OUT's mode and is flushed, as the temporary file was.
    out.ReplaceTemporaryWith(result);
    if (copy) into->Release();
    return size;
}
