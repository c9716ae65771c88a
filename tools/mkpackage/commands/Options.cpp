// SPDX-License-Identifier: Zlib
#include "commands/Options.h"

#include <algorithm>
#include <cctype>

#include "package/ReleaseNames.h"

namespace {

// Strips only spaces and tabs from both ends, so "  xp\t" becomes "xp". A string that is empty or
// all blanks gives an empty string.
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

// Moves forward from next_ and sets aside each operand it passes. It stops on the first word that
// is an option and leaves it for Next(), so it returns true only when every word has been used.
// After the first "--", every word is an operand, a second "--" included. "-" alone and an empty
// word are operands even before it.
bool ArgCursor::Done() {
    while (next_ < args_.size()) {
        const std::string& word = args_[next_];
        if (!endOfOptions_ && word == "--") {
            endOfOptions_ = true;
        } else if (endOfOptions_ || word.empty() || word[0] != '-' || word == "-") {
            operands_.push_back(word);
        } else {
            return false;
        }
        ++next_;
    }
    return true;
}

// Precondition: Done() has just returned false, so args_[next_] exists and is an option.
std::string ArgCursor::Next() {
    // The handler of the previous option must take an inline value with Value() or FileValue(), or
    // refuse it with NoValue(). A value still pending here stops with an error instead of being
    // dropped.
    if (inlineValue_) throw UsageError("unexpected value after '='");
    std::string word = args_[next_++];
    const size_t eq = word.find('=');
    // Only a long option is split, at its first '=': "--dict=8MiB" gives "--dict" and keeps
    // "8MiB", and "--dict=" keeps an empty value. A short "-o=x" stays one word and so matches no
    // option.
    if (word.size() > 2 && word.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        inlineValue_ = word.substr(eq + 1);
        word.resize(eq);
    }
    return word;
}

std::string ArgCursor::Value(const std::string& option) {
    if (inlineValue_) {
        std::string value = std::move(*inlineValue_);
        inlineValue_.reset();
        return value;
    }
    // Without an inline value the following word is taken whatever it looks like: "-o -" gives "-"
    // and "-o --json" gives "--json".
    if (next_ >= args_.size()) throw UsageError(option + " needs a value");
    return args_[next_++];
}

std::string ArgCursor::FileValue(const std::string& option) {
    std::string path = Value(option);
    // Catches "-o=" or an empty word after "-o", which Value() alone would return as an empty
    // string.
    if (path.empty()) throw UsageError(option + " needs a file name, not an empty value");
    return path;
}

void ArgCursor::NoValue(const std::string& option) {
    if (inlineValue_) throw UsageError(option + " takes no value");
}

std::string ArgCursor::OneFile() const {
    // Checked in this order: no operand, then a second one (named in the message), then an empty
    // one.
    if (operands_.empty()) throw UsageError("FILE is required");
    if (operands_.size() > 1) throw UsageError("unexpected argument '" + operands_[1] + "' (one FILE only)");
    if (operands_[0].empty()) throw UsageError("FILE is empty; name the package to read, or - for standard input");
    return operands_[0];
}

void ArgCursor::NoOperands() const {
    if (!operands_.empty()) throw UsageError("unexpected argument '" + operands_[0] + "'");
}

uint64_t ParseUnsigned(const std::string& option, const std::string& text, uint64_t max) {
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so stoull cannot overflow
    // here and only max can refuse a number of that length. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    const uint64_t value = std::stoull(text);
    if (value > max) throw UsageError(option + " " + text + " is too large (at most " + std::to_string(max) + ")");
    return value;
}

uint64_t ParseByteSize(const std::string& option, const std::string& text, uint64_t max) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = Lower(text.substr(digits));
    uint64_t scale = 0;
    // Every unit is a power of 1024: "64KB" and "64KiB" both give 64 × 1024 = 65536. A scale of 0
    // left after this chain marks an unknown unit.
    if (unit.empty() || unit == "b") scale = 1;
    else if (unit == "k" || unit == "kb" || unit == "kib") scale = 1u << 10;
    else if (unit == "m" || unit == "mb" || unit == "mib") scale = 1u << 20;
    else if (unit == "g" || unit == "gb" || unit == "gib") scale = 1u << 30;
    // At most twelve digits (999999999999) keeps stoull inside its range, and the division below
    // handles the rest.
    if (digits == 0 || digits > 12 || scale == 0)
        throw UsageError(option + " needs a size such as 65536, 64KiB or 4MiB, not '" + text + "'");
    // Compared before multiplying, so that a count which would wrap around
    // 64 bits is refused as too large rather than taken modulo 2^64.
    const uint64_t count = std::stoull(text.substr(0, digits));
    // For example, with scale 2^30 and max 2^32, "5GiB" gives 5 > 4 and is refused, while "4GiB"
    // passes and yields exactly 2^32.
    if (count > max / scale)
        throw UsageError(option + " " + text + " is too large (at most " + std::to_string(max) + " bytes)");
    return count * scale;
}

AllowedWindowsSet ParseWindowsList(const std::string& option, const std::string& text) {
    AllowedWindowsSet set{};
    // Sets bit element % 8 of byte element / 8: element 10 sets bit 2 of bytes[1]. Setting a bit
    // twice changes nothing, so a repeated name is accepted.
    auto add = [&](unsigned element) { set.bytes[element / 8] |= static_cast<uint8_t>(1u << (element % 8)); };
    // Blank text gets its own message here, before the loop could report it as an empty item.
    if (Trim(text).empty()) throw UsageError(option + " needs at least one Windows version");
    size_t start = 0;
    // The test is <= so that a trailing comma yields one more, empty item: "xp," and "xp,,7" are
    // both refused below.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string word = Lower(Trim(text.substr(start, comma - start)));
        start = comma + 1;
        if (word.empty())
            throw UsageError(option + " '" + text + "' has an empty item; separate the names with single commas");
        // "all" may be mixed with other names; it only adds bits.
        if (word == "all") {
            for (const WindowsName& n : WindowsNames()) add(n.element);
            continue;
        }
        const auto& names = WindowsNames();
        // The word has been lowercased, so only lowercase entries of WindowsNames() can match it.
        const auto it = std::find_if(names.begin(), names.end(), [&](const WindowsName& n) { return word == n.name; });
        if (it == names.end())
            throw UsageError(option + ": unknown Windows version '" + word +
                             "' (known: 95, 98, me, nt4, 2000, xp, vista, 7, 8, 8.1, 10, 11, later, all)");
        add(it->element);
    }
    return set;
}

namespace {

// A release code: YYMM with a month from 01 to 12, or 9999 for "no bound".
uint16_t ParseReleaseCode(const std::string& option, const std::string& text) {
    // ParseUnsigned already refuses anything but digits and anything above 9999, so the cast to 16
    // bits loses nothing.
    const uint16_t code = static_cast<uint16_t>(ParseUnsigned(option, text, 9999));
    const unsigned month = code % 100;
    // 9999 is accepted at any length ("09999" too). Any other code needs exactly four digits and a
    // month of 01-12, so "809", "0000" and "2213" are refused.
    if (code != 9999 && (text.size() != 4 || month < 1 || month > 12))
        throw UsageError(option + " " + text + " is no release code: codes are YYMM, such as 1809 or 2210");
    return code;
}

// A release by its name ("22H2", "1809": the launcher's own table) or by
// its code.  A code need not be a release the launcher knows, as before
// names were taken; a name must be one of this Windows.
uint16_t ParseReleaseBound(const std::string& option, unsigned element, const std::string& text) {
    // A text of digits only, such as "1809", is always read as a code, even when the table also
    // has it as a name.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return ParseReleaseCode(option, text);
    if (const std::optional<uint16_t> code = ReleaseCodeOf(element, text)) return *code;
    const std::string windows = WindowsTitle(element);
    const std::string known = " (" + windows + " releases: " + KnownLabels(element) +
                              "; or a release code YYMM such as " +
                              std::to_string(KnownReleases(element).back().code) + ")";
    // A name that belongs to the other Windows (10 versus 11) gets a message naming that Windows,
    // instead of the plain unknown-name error.
    if (OtherWindowsRelease(element, text))
        throw UsageError(option + ": " + text + " is a release of " + WindowsTitle(element == kWin10 ? kWin11 : kWin10) +
                         ", not of " + windows + known);
    throw UsageError(option + ": unknown " + windows + " release '" + text + "'" + known);
}

// "22H2 (2209)" for a name, the code alone for a code.
std::string BoundShown(const std::string& text, uint16_t code) {
    // A bound typed as its own code is shown as typed. A name is followed by its code, as in "22H2
    // (2209)".
    return text == std::to_string(code) ? text : text + " (" + std::to_string(code) + ")";
}

}  // namespace

void ParseReleaseRange(const std::string& option, unsigned element, const std::string& text, uint16_t& min,
                       uint16_t& max) {
    // The text is split at the first '-' only, and a text without a dash is refused.
    const size_t dash = text.find('-');
    if (dash == std::string::npos)
        throw UsageError(option + " needs a range of releases MIN-MAX, by name or code, such as " +
                         (element == kWin11 ? "22H2- or 2110-2310" : "1809-22H2 or 1507-2004") +
                         ", or MIN- for no upper bound, not '" + text + "'");
    const std::string low = text.substr(0, dash), high = text.substr(dash + 1);
    min = ParseReleaseBound(option + " (lowest release)", element, low);
    // Only an empty upper bound means "no bound" (9999). An empty lower bound goes to
    // ParseReleaseBound like any other text.
    max = high.empty() ? 9999 : ParseReleaseBound(option + " (highest release)", element, high);
    // Equal bounds, which allow a single release, pass; only min > max is refused.
    if (min > max)
        throw UsageError(option + " " + text + " is upside down: the lowest release " + BoundShown(low, min) +
                         " is above the highest " + BoundShown(high, max));
}

uint8_t ParseElevation(const std::string& option, const std::string& text) {
    const std::string word = Lower(text);
    // Lower() makes the names case-insensitive. Each name and its digit give the same value, which
    // the JSON report turns back into these names.
    if (word == "none" || word == "0") return 0;
    if (word == "runas" || word == "1") return 1;
    if (word == "noadmin" || word == "2") return 2;
    throw UsageError(option + " needs none, runas or noadmin (0, 1 or 2), not '" + text + "'");
}
