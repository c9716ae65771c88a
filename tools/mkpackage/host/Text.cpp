// SPDX-License-Identifier: Zlib
#include "host/Text.h"

#include <cctype>

bool DecodeUtf8(const std::string& s, size_t& at, uint32_t& codePoint, bool surrogatesAllowed) {
    // Past the end fails at once; at and codePoint stay untouched on every failing path.
    if (at >= s.size()) return false;
    const uint8_t lead = static_cast<uint8_t>(s[at]);
    uint32_t c;
    size_t extra;
    uint32_t lowest;  // below it, the form is overlong
    // lowest rejects overlong forms: leads C0 and C1 are excluded outright because their two-byte
    // forms are always overlong, and E0 80 80 decodes to 0, below 0x800.
    if (lead < 0x80) { c = lead; extra = 0; lowest = 0; }
    else if (lead >= 0xC2 && lead < 0xE0) { c = lead & 0x1F; extra = 1; lowest = 0x80; }
    else if (lead >= 0xE0 && lead < 0xF0) { c = lead & 0x0F; extra = 2; lowest = 0x800; }
    else if (lead >= 0xF0 && lead < 0xF5) { c = lead & 0x07; extra = 3; lowest = 0x10000; }
    else return false;  // a continuation byte, C0, C1 or F5-FF
    // The extra continuation bytes must all exist: positions at+1 to at+extra must be below size.
    if (extra > 0 && at + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t b = static_cast<uint8_t>(s[at + k]);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        c = c << 6 | (b & 0x3F);
    }
    // Lead F4 is allowed, so F4 90 80 80 decodes above U+10FFFF and is refused here rather than by
    // the lead test.
    if (c < lowest || c > 0x10FFFF || (!surrogatesAllowed && c >= 0xD800 && c < 0xE000)) return false;
    at += 1 + extra;
    codePoint = c;
    return true;
}

namespace {

void AppendUtf16(std::u16string& out, uint32_t c) {
    if (c >= 0x10000) {
        // A supplementary code point is split into a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD83D and 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = 0;
        if (!DecodeUtf8(s, i, c)) throw Utf8Error("text is not valid UTF-8");
        AppendUtf16(out, c);
    }
    return out;
}

std::u16string Wtf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // c starts as U+FFFD because a failed decode leaves it unchanged; the one bad byte is then
        // skipped and the replacement appended.
        uint32_t c = 0xFFFD;
        if (!DecodeUtf8(s, i, c, true)) ++i;
        AppendUtf16(out, c);
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A surrogate without a partner falls through and is encoded by the three-byte branch
        // below, as a lone code point in 0xD800-0xDFFF.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters because std::tolower takes only unsigned char values or
    // EOF; a negative char would be outside its range.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string CountText(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    // The separator goes before every item but the first, so an empty list gives "" and one item
    // gives just that item.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}
