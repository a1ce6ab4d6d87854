// Conversions between UTF-8 and the system's wide strings, which hold UTF-16
// code units, one per wchar_t element.
#pragma once

#include <cstddef>
#include <string>

#include "text/Wipe.h"

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(const std::string& text);

// UTF-8 to UTF-16 code units. Ill-formed sequences become U+FFFD; callers that
// must refuse such text test it with isValidUtf8 first.
std::wstring toUtf16(const std::string& text);

// The same for well-formed input only, in one pass: false (and out empty, its
// partial content wiped) when the bytes are not well-formed UTF-8.
bool toUtf16Strict(const char* data, std::size_t size, std::wstring& out);

// UTF-16 code units to UTF-8. An unpaired surrogate becomes U+FFFD, so any wide
// string gives well-formed UTF-8. A 0 element becomes a 0 byte.
std::string toUtf8(const std::wstring& text);

// toUtf8 appended to what out already holds.
void appendUtf8(std::string& out, const std::wstring& text);

// The same for length code units from text. The output is reserved at its final
// size first, so it never moves while it is written.
void appendUtf8(std::string& out, const wchar_t* text, std::size_t length);
void appendUtf8(SecretString& out, const wchar_t* text, std::size_t length);
