// Keeps the container PIN out of the diagnostic log.
#pragma once

#include <string>

// The text with the string value of every "password" member replaced by ***.
// A textual scan, so it also masks text that does not parse: wherever a
// string token that reads "password" (escapes decoded) is followed by ":" and
// a string, that string's content, escapes included, becomes ***. A string cut
// by the end of the text is masked up to the end.
std::wstring maskPassword(const std::wstring& text);
