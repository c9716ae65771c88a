// SPDX-License-Identifier: Zlib
#include "commands/EnginePacking.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iomanip>
#include <mutex>
#include <new>
#include <sstream>

#include "host/Concurrency.h"
#include "host/Errors.h"
#include "host/Text.h"

namespace {

// Compression progress on a terminal, for one or both engines (packed side
// by side) on one line, redrawn as either moves: "compressing the 32-bit
// engine (40.0 MiB): 35%, the 64-bit engine (41.2 MiB): 31%".
class PackingProgress {
public:
    explicit PackingProgress(Console& console) : console_(console) {}
    ~PackingProgress() {
        if (drawn_) console_.err << "\n" << std::flush;
    }
    // The callback for one engine; none for a small one or no terminal.
    ProgressFn For(int slot, const std::string& label, uint64_t total) {
        if (!console_.errIsTerminal || total < (1u << 20)) return {};
        slots_[slot] = Slot{label, total, 0, true};
        return [this, slot](uint64_t done, uint64_t) {
            const std::lock_guard<Mutex> lock(mutex_);
            slots_[slot].done = done;
            Draw();
        };
    }

private:
    struct Slot {
        std::string label;
        uint64_t total = 0, done = 0;
        bool active = false;
    };
    void Draw() {
        std::ostringstream line;
        line << std::fixed << std::setprecision(1) << "mkpackage: compressing ";
        bool first = true;
        for (const Slot& s : slots_) {
            if (!s.active) continue;
            line << (first ? "" : ", ") << s.label << " (" << s.total / 1048576.0
                 << " MiB): " << (s.total ? 100 * s.done / s.total : 100) << "%";
            first = false;
        }
        std::string text = line.str();
        // Spaces over what a longer line before left.
        const size_t length = text.size();
        if (length < width_) text.append(width_ - length, ' ');
        width_ = std::max(width_, length);
        console_.err << "\r" << text << std::flush;
        drawn_ = true;
    }

    Console& console_;
    Mutex mutex_;
    Slot slots_[2];
    size_t width_ = 0;
    bool drawn_ = false;
};

// Thrown by a progress callback to stop packing one engine when the other
// one has failed: the build fails anyway.
struct PackingStopped {};

// One engine signed (once) and packed.  Alone, no other engine is packed
// meanwhile and running out of memory is final; beside the other, it
// leaves the job for a second try alone.
void RunEngineJob(EngineJob& job, Signer* signer, const LzmaSettings& lzma, PackingProgress& progress,
                  std::atomic<bool>& failed, bool alone) {
    try {
        const std::string what = std::string(job.option) + " " + *job.path;
        if (!job.source) {
            std::shared_ptr<const InputFile> source = job.engine;
            const InputFile& e = *job.engine;
            // Signed already means a signature that belongs to the engine
            // (or one whose digest mkpackage cannot compute); one that no
            // longer matches is taken off and the engine signed again.
            const SignatureState state = job.signature.state;
            if (signer && (state == SignatureState::kMatches || state == SignatureState::kUnchecked)) {
                job.signedAlready = true;
            } else if (signer) {
                source = signer->SignEngine(e, what, state == SignatureState::kBroken);
                job.signedHere = true;
            }
            job.source = std::move(source);
        }
        if (failed) return;
        const InputFile& source = *job.source;
        ProgressFn shown = progress.For(job.slot, job.label, source.Size());
        const ProgressFn fn = [&failed, shown](uint64_t done, uint64_t total) {
            if (failed) throw PackingStopped{};
            if (shown) shown(done, total);
        };
        PayloadInput in;
        try {
            in.prepacked = CompressLzma1(source.Data(), static_cast<size_t>(source.Size()), lzma, fn);
        } catch (const std::bad_alloc&) {
            if (!alone) return;  // neither packed nor failed: tried again alone
            throw Failure("out of memory while compressing " + what + " (" +
                          CountText(source.Size(), "byte", "bytes") + ")");
        }
        in.unpackedSizeOverride = static_cast<uint32_t>(source.Size());
        job.packed = std::move(in);
    } catch (const PackingStopped&) {
    } catch (...) {
        job.error = std::current_exception();
        failed = true;
    }
}

// Whether two engines are packed side by side: unless asked not to, or the
// two encoders together would need more than half of the memory this
// process may use (one after the other, each may take it all; the rest is
// for the engines themselves and the package).
bool PackSideBySide(const std::vector<EngineJob>& jobs, unsigned allowed, const LzmaSettings& lzma) {
    if (jobs.size() < 2 || allowed < 2) return false;
    uint64_t need = 0;
    for (const EngineJob& job : jobs) need += Lzma1EncoderMemory(static_cast<size_t>(job.engine->Size()), lzma);
    const uint64_t memory = MemoryForThisProcess();
    return memory == 0 || need <= memory / 2;
}

}  // namespace

void RunEngineJobs(std::vector<EngineJob>& jobs, Signer* signer, const LzmaSettings& lzma, unsigned allowed,
                   Console& console) {
    PackingProgress progress(console);
    std::atomic<bool> failed{false};
    if (PackSideBySide(jobs, allowed, lzma)) {
        std::vector<std::function<void()>> tasks;
        for (EngineJob& job : jobs)
            tasks.push_back(
                [&job, signer, &lzma, &progress, &failed] { RunEngineJob(job, signer, lzma, progress, failed, false); });
        RunSideBySide(tasks);
    }
    for (EngineJob& job : jobs)
        if (!job.packed && !job.error && !failed) {
            RunEngineJob(job, signer, lzma, progress, failed, true);
        }
    for (const EngineJob& job : jobs)
        if (job.error) std::rethrow_exception(job.error);
}
