// SPDX-License-Identifier: Zlib
// The engines' way into the package: each signed when asked (unless it is
// signed already), then packed, the two side by side where memory allows,
// with their progress on one terminal line.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "host/HostFiles.h"
#include "package/PackageWriter.h"
#include "package/Signing.h"
#include "pe/Authenticode.h"

// One engine's way into the package: signed when asked and not signed
// already (or signed, but no longer matching its signature), then packed.  The two engines go their ways side by side: raw
// LZMA1 packs one stream on one core, and a sign command often waits on a
// timestamp server.
struct EngineJob {
    const char* option;                     // "--engine32"
    const std::string* path;
    std::shared_ptr<const InputFile> engine;
    int slot;
    std::string label;                      // "the 32-bit engine"
    SignatureCheck signature;               // the engine's own, as given
    // What happened:
    std::shared_ptr<const InputFile> source;  // what is packed: the engine, or its signed copy
    std::optional<PayloadInput> packed;
    bool signedHere = false, signedAlready = false;
    std::exception_ptr error;

    EngineJob(const char* option_, const std::string* path_, std::shared_ptr<const InputFile> engine_, int slot_,
              std::string label_, SignatureCheck signature_)
        : option(option_),
          path(path_),
          engine(std::move(engine_)),
          slot(slot_),
          label(std::move(label_)),
          signature(std::move(signature_)) {}
};

// Runs the jobs, side by side when there are two and room for both;
// rethrows the first failure (in the order of the jobs).  The estimate of
// room is the encoders' own; what else the process takes (a thread's
// stack and heap, the packed output) is not in it, so an engine that ran
// out of memory beside the other is packed once more, alone: the package
// is the same either way.
void RunEngineJobs(std::vector<EngineJob>& jobs, Signer* signer, const LzmaSettings& lzma, unsigned allowed,
                   Console& console);
