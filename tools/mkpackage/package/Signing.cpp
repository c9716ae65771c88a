// SPDX-License-Identifier: Zlib
#include "package/Signing.h"

#include <mutex>

#include "package/PackageCheck.h"
#include "pe/CertificateTable.h"

Signer::Signer(SignCommand command, const std::string& folder, unsigned timeout)
    : command_(std::move(command)), folder_(AbsoluteFolder(folder)), timeout_(timeout), private_(folder_) {}

ScratchFile& Signer::NewScratch(const std::string& folder, bool vacant) {
    auto scratch = std::make_unique<ScratchFile>(folder);
    if (vacant) scratch->Vacate();
    const std::lock_guard<Mutex> lock(mutex_);
    scratch_.push_back(std::move(scratch));
    return *scratch_.back();
}

ScratchFile& Signer::SignCopy(const uint8_t* given, uint64_t size, const std::string& what,
                              const std::string& acceptIn, uint64_t largest, const std::string& tooLarge) {
    ScratchFile& handed = NewScratch(private_.Path());
    WriteWholeFile(handed.Path(), given, size);
    const ScratchFile& made = command_.SignsIntoACopy() ? NewScratch(private_.Path(), true) : handed;
    const SignRun ran = RunSignCommand(command_, what, handed.Path(), made.Path(), timeout_);
    // The bytes to check and use are copied out of the signer's file into
    // one of mkpackage's own, named only now: whatever writes the signer's
    // file later changes nothing that is used.
    ScratchFile& accepted = NewScratch(acceptIn);
    {
        const auto signedFile = InputFile::Open(made.Path(), "the signed copy of " + what, largest, tooLarge);
        WriteWholeFile(accepted.Path(), signedFile->Data(), signedFile->Size());
    }
    const auto result = InputFile::Open(accepted.Path(), "the signed copy of " + what);
    const std::string problem = SignedCopyProblem(given, size, result->Data(), result->Size());
    if (!problem.empty())
        throw SignFailure("the sign command did not sign " + what + ": the file it made " + problem + ": " +
                              command_.Shown(),
                          ran.output);
    return accepted;
}

std::shared_ptr<const InputFile> Signer::SignEngine(const InputFile& engine, const std::string& what,
                                                    bool takeOffSignature) {
    std::shared_ptr<const InputFile> given;
    if (takeOffSignature) {
        // The program without the signature that no longer matches it, in a
        // file of mkpackage's own that the command never sees.
        ScratchFile& bare = NewScratch(private_.Path());
        WriteWholeFile(bare.Path(), WithoutCertificateTable(engine.Data(), engine.Size()));
        given = InputFile::Open(bare.Path(), what + " without its signature");
    }
    const InputFile& original = given ? *given : engine;
    const ScratchFile& accepted = SignCopy(original.Data(), original.Size(), what, private_.Path(), 0x7FFFFFFFu,
                                           "an engine must be smaller than 2 GiB");
    return InputFile::Open(accepted.Path(), "the signed copy of " + what);
}

uint64_t Signer::SignPackage(OutputFile& out, const std::string& what) {
    // The temporary file is mkpackage's own and never handed over: what the
    // command made is checked against it.  The accepted copy is made beside
    // it, to be renamed over it.
    ScratchFile* made = nullptr;
    {
        // Unmapped before the rename: Windows replaces no mapped file.
        const auto package = InputFile::Open(out.TemporaryPath(), what);
        made = &SignCopy(package->Data(), package->Size(), what, FolderOf(out.TemporaryPath()));
    }
    ScratchFile& accepted = *made;
    uint64_t size = 0;
    {
        const PackageFile signedPackage = LoadPackageFile(accepted.Path());
        size = signedPackage.Size();
        // The launcher's own checks once more: the signature must follow
        // the package, which must still be whole.
        try {
            VerifyPackage(signedPackage, EngineChoice::kBoth, QuietCheck());
        } catch (const Failure& e) {
            throw Failure("the signed " + what + " would not pass the launcher's checks: " + e.what());
        }
    }
    // It gets OUT's mode and is flushed, as the temporary file was.
    out.ReplaceTemporaryWith(accepted.Path());
    accepted.Release();
    return size;
}
