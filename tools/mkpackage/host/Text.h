// SPDX-License-Identifier: Zlib
// Text as mkpackage handles it: UTF-8 on the command line and in files,
// UTF-16 in packages and PE resources, and a few words for numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Text that is not well-formed UTF-8.
class Utf8Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text conversions for message texts: UTF-8 in, UTF-16 stored.  Throws
// Utf8Error on anything that is not well-formed UTF-8: stray or missing
// continuation bytes, overlong forms (C0 AF for '/'), encoded surrogates
// (ED A0 80) and code points above U+10FFFF.
std::u16string Utf8ToUtf16(const std::string& text);
// Lone surrogates, which have no UTF-8 form, are written as the three bytes
// their code point would take (as WTF-8 does), so that nothing is lost.
std::string Utf16ToUtf8(const std::u16string& text);
// The inverse of Utf16ToUtf8 for text it made: surrogates in their
// three-byte form come back as they were; bytes that are no UTF-8 become
// U+FFFD.
std::u16string Wtf8ToUtf16(const std::string& text);

// Decodes the UTF-8 sequence at text[at], by the rules of Utf8ToUtf16 (or
// with surrogates let through); on success sets codePoint and moves at past
// it, otherwise leaves both as they were.
bool DecodeUtf8(const std::string& text, size_t& at, uint32_t& codePoint, bool surrogatesAllowed = false);

// Keywords (all, none, runas, ...) are taken in any case: ASCII lower case.
std::string Lower(std::string s);

// "1 byte", "2 bytes".
std::string CountText(uint64_t count, const char* one, const char* many);
// The items with separator between them.
std::string Join(const std::vector<std::string>& items, const char* separator);
