// SPDX-License-Identifier: Zlib
// What verify and inspect find in a package file: the launcher's checks in
// their order, each passed, failed or not run; the warnings; and the
// figures inspect shows.  Both commands print it in words or as one JSON
// object (ReportJson.h), so that the two never disagree.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "pe/ResourceTree.h"

// Which launcher carries the package, compared with those built in.
struct LauncherIdentity {
    const char* builtIn = nullptr;  // the built-in launcher's name, when it is one
    bool identical = false;         // byte for byte (but the locator and the checksum field)
    bool sameCode = false;          // same sections but the resources
};

// The figures inspect shows, of a describable file.
struct PackageFacts {
    uint64_t fileSize = 0;
    bool sizeRule = false;
    std::optional<uint32_t> crc;
    int64_t afterPackage = 0;  // bytes after expectedFileSize; negative when the file is short
    std::optional<CertificateTable> certificates;
    uint64_t engineDataBytes = 0, engineDataChecked = 0;
    std::vector<std::string> allowed;  // by the names --allow takes
    std::string allowedBytes;          // "E0 0F 00 00 00 00 00 80"
    std::vector<unsigned> otherBits;   // elements 12-62 set
    LzmaProperties lzma;
    // The launcher's image, up to the end of its last section, and the
    // bytes from there to the package, which no launcher reads: a file may
    // put its package gigabytes in.
    uint64_t launcherSize = 0, beforePackage = 0;
    bool launcherExamined = false;
    LauncherIdentity launcherId;
    ResourceReport resources;
    bool resourcesRead = false;
    // How each engine decodes; empty when there is none or it was not
    // decoded.
    std::optional<PayloadDecoding> decoded32, decoded64;
    // Every warning the figures show, whether or not the checks came so far.
    std::vector<Warning> warnings;
};

enum class CheckResult { kNotRun, kPassed, kFailed };

struct CheckOutcome {
    const char* check;  // one of kChecks
    CheckResult result = CheckResult::kNotRun;
    std::string text;   // the "ok" line of a passed check, the reason of a failed one
};

struct Examination {
    std::string path;
    std::optional<PackageFile> file;  // when it could be read
    std::vector<CheckOutcome> checks;  // every one of kChecks, in order
    // The failure that decides, as thrown (rethrown to be reported as any
    // failure is), and its check.  The launcher's checks end at their first
    // failure; a file that changed while it was read fails "unchanged"
    // whatever the others said, since they read a file in motion.
    std::exception_ptr failure;
    const char* failedCheck = nullptr;
    std::string failureText;
    std::vector<Warning> warnings;  // as the checks gave them
    std::optional<PayloadDecoding> decoded32, decoded64;  // as the checks decoded them
    // The figures, when asked for and the file holds a package whose header
    // could be read (and it did not change while it was read).
    std::optional<PackageFacts> facts;
    bool Failed() const { return failure != nullptr; }
};

enum class Figures {
    kNone,     // the checks alone (verify in words)
    kDecoded,  // with the figures, engines as far as the checks decoded them (verify --json)
    kAll,      // with the figures, every engine decoded whatever failed before it (inspect)
};

// Reads path, runs the launcher's checks on it, gathers the figures asked
// for, and checks that the file did not change meanwhile.  Failures of the
// file and the package are recorded, not thrown; live hears the checks'
// "ok" lines and warnings as they come.
Examination Examine(const std::string& path, const CheckReport& live, Figures figures);

