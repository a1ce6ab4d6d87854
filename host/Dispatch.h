// The mapping of a request's action to one cryptographic operation.
#pragma once

#include <cstdint>
#include <string>

#include "host/Answer.h"
#include "json/JSONValue.h"

// Reads the fields the request's action needs, calls its operation and sets
// result to "success" or "error". The outputs are empty and *handle 0 on entry;
// only openCryptoProvider writes the handle. A file staged for a signature is
// removed after signing, whatever the outcome. A string field the action reads
// that holds U+0000 is refused ("Bad parameter <field> in action <action>";
// "fileData" for the file to sign) before anything is opened or staged.
void processingMessage(const JSONValue& request, std::wstring& result, std::wstring& description,
                       std::wstring& signature, std::wstring& certificate, std::wstring& containers,
                       std::uint64_t* handle);
// The same, with the members only some answers carry (Answer.h).
void processingMessage(const JSONValue& request, std::wstring& result, std::wstring& description,
                       std::wstring& signature, std::wstring& certificate, std::wstring& containers,
                       std::uint64_t* handle, AnswerExtras& extras);
