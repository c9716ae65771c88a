// SPDX-License-Identifier: Zlib
// The options of mkpackage build, as the command line gives them: parsed
// and checked against each other, before any file is opened.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "StubTypes/StubTypes.h"
#include "host/SignCommand.h"
#include "package/PackageWriter.h"
#include "package/Warnings.h"
#include "pe/VersionResource.h"

// A message text: given on the command line, or in a file, or neither.
struct TextSource {
    const char* textOption;
    const char* fileOption;
    std::optional<std::string> text;
    std::optional<std::string> file;
};

// Everything build was told; files are names only, not yet opened.
struct BuildOptions {
    std::string stub, engine32, engine64, data, output, icon;
    std::optional<int> launcher;
    VersionStrings versionInfo;
    std::vector<Warning> versionWarnings;
    bool refuse64 = false;
    std::optional<std::string> checkedData;
    std::optional<AllowedWindowsSet> allow;
    uint16_t win10Min = 1507, win10Max = 9999, win11Min = 2110, win11Max = 9999;
    bool win10Given = false, win11Given = false;  // --win10, --win11 on the command line
    uint8_t elevation = 0;
    uint32_t minimumFileSize = 0;
    TextSource wrongWidth{"--wrong-width-text", "--wrong-width-file", {}, {}};
    TextSource unsupported{"--unsupported-text", "--unsupported-file", {}, {}};
    LzmaSettings lzma;
    std::optional<std::string> signCommand;
    unsigned signTimeout = kDefaultSignTimeout;  // seconds, 0: none
    unsigned jobs = 2;
    bool strict = false;
    bool help = false;
};

// Throws UsageError for anything the command line gets wrong, files aside
// (they are opened later, by the build).
BuildOptions ParseBuildArgs(const std::vector<std::string>& args);
