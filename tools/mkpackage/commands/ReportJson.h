// SPDX-License-Identifier: Zlib
// The one JSON object verify --json and inspect --json write, in every
// outcome but a usage error: the verdict (every check with its result,
// every warning with its identifier) and the figures of the package, in
// the fields inspect --json had before it gave a verdict, so that what
// read those goes on working.  Its shape is schemas/mkpackage-report.schema.json;
// kReportSchemaVersion changes only when a field is removed or renamed or
// changes meaning (a new field or warning identifier leaves it as it is).
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "commands/Examination.h"

constexpr int kReportSchemaVersion = 1;

// facts: the figures, when the examination is describable; warnings: those
// the command reports; exitCode: the command's own.
void WriteJsonReport(std::ostream& out, const char* command, const Examination& examination,
                     const PackageFacts* facts, const std::vector<Warning>& warnings, int exitCode);

// Text as a JSON string: UTF-16 straight (lone surrogates escaped), UTF-8,
// and a path (valid UTF-8 as text, other bytes escaped one by one).
std::string Json(const std::u16string& text);
std::string Json(const std::string& utf8);
std::string JsonPath(const std::string& path);
