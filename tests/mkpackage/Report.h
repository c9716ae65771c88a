// SPDX-License-Identifier: Zlib
// What verify --json and inspect --json write, as the tests read it: checked
// by a real JSON Schema validator (python3-jsonschema, run by Debian's own
// python3) against schemas/mkpackage-report.schema.json, and against a
// closed copy of it that refuses fields the schema does not describe
// (check-report.py).
#pragma once
#include <sstream>

#include "CliRunner.h"

namespace mk {

struct Report {
    bool valid = false;
    std::string problems;  // why it is not valid, or what the checker said
    // "verdict=failed exit=1 failure=checked-block warnings=a,b checks=read:passed,..."
    std::string summary;
    std::vector<std::string> values;  // the values asked for, as JSON
    // One field of the summary: Field("failure") is "checked-block".
    std::string Field(const std::string& name) const {
        std::istringstream words(summary);
        for (std::string word; words >> word;)
            if (word.compare(0, name.size() + 1, name + "=") == 0) return word.substr(name.size() + 1);
        return "(no " + name + ")";
    }
};

// Checks json, written in dir, and reads the values at paths
// ("package.header.win11.min", "warnings.0.text").
inline Report ReadReport(const fs::path& dir, const std::string& json, const std::vector<std::string>& paths = {}) {
    const std::string source = MKPACKAGE_SOURCE_DIR;
    WriteText(dir / ".report.json", json);
    std::vector<std::string> args = {source + "/tests/mkpackage/check-report.py",
                                     source + "/schemas/mkpackage-report.schema.json", (dir / ".report.json").string(),
                                     source + "/docs/vendor-guide.md"};
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult r = Run("/usr/bin/python3", args, dir);
    fs::remove(dir / ".report.json");
    Report report;
    report.valid = r.exitCode == 0;
    report.problems = r.err;
    std::istringstream lines(r.out);
    std::getline(lines, report.summary);
    for (std::string line; std::getline(lines, line);) report.values.push_back(line);
    if (report.valid && report.values.size() != paths.size()) {
        report.valid = false;
        report.problems = "asked for " + std::to_string(paths.size()) + " values, got:\n" + r.out;
    }
    return report;
}

}  // namespace mk
