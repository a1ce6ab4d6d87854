// Keeps the container PIN out of the diagnostic log.
#pragma once

#include <string>

// The text with the string value of every "password" member replaced by ***,
// and that of every "contentFile" member (the document, as Base64) by *** and
// its length: "*** 1024 characters". A textual scan, so it also masks text that
// does not parse: wherever a string token that reads "password" or
// "contentFile" (escapes decoded) is followed by ":" and a string, that
// string's content, escapes included, is replaced. A string cut by the end of
// the text is masked up to the end.
std::wstring maskPassword(const std::wstring& text);
