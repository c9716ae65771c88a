// SPDX-License-Identifier: Zlib
// What mkpackage warns about: each warning has a stable identifier, which a
// release pipeline matches (verify --json, inspect --json, --strict), and a
// text for people, which may be reworded at any time.  Identifiers never
// change meaning and are never reused; docs/vendor-guide.md lists them all.
#pragma once
#include <string>

struct Warning {
    const char* id = nullptr;  // kebab-case, one of the kWarn... below
    std::string text;          // empty: no warning
    bool Given() const { return !text.empty(); }
};

// The identifiers, one line each: a new warning adds its line here and its
// row to the table in docs/vendor-guide.md (a test compares the two).
// Of a package, as verify and inspect read it:
constexpr const char* kWarnSignatureNotCovering = "signature-not-covering";
constexpr const char* kWarnInputGoesOn = "input-goes-on";
constexpr const char* kWarnEngineUnsigned = "engine-unsigned";
constexpr const char* kWarnEngineSignatureBroken = "engine-signature-broken";
constexpr const char* kWarnEngineWidthMismatch = "engine-width-mismatch";
constexpr const char* kWarnRunsNowhere = "runs-nowhere";
constexpr const char* kWarnEngineTooLarge = "engine-too-large-for-32-bit-launcher";
constexpr const char* kWarnReleaseRangeUpsideDown = "release-range-upside-down";
constexpr const char* kWarnMinimumNotARelease = "minimum-not-a-release";
constexpr const char* kWarnMaximumNotARelease = "maximum-not-a-release";
constexpr const char* kWarnExpectedSizeNegative = "expected-size-negative";
constexpr const char* kWarnExpectedSizeShort = "expected-size-short";
constexpr const char* kWarnMessageNeverShownPastEnd = "message-never-shown-past-end";
// Of build's inputs only:
constexpr const char* kWarnEngineNotAPeImage = "engine-not-a-pe-image";
constexpr const char* kWarnWrongWidthMessageMissing = "wrong-width-message-missing";
constexpr const char* kWarnUnsupportedMessageMissing = "unsupported-message-missing";
constexpr const char* kWarnPlaceholderInWrongWidthMessage = "placeholder-in-wrong-width-message";
constexpr const char* kWarnVersionNotNumeric = "version-not-numeric";
constexpr const char* kWarnReleaseRangeUnused = "release-range-unused";

