// Composition of the answer sent back to the page.
#pragma once

#include <cstdint>
#include <string>

#include "json/JSONValue.h"

// The answer text for a request whose root is an object: contentId, and in
// "data" a copy of the request's data members (all but contentFile) with the
// non-empty outputs set over them; handleProvider only after a successful
// openCryptoProvider. Compact, non-ASCII characters written as themselves.
std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle);
