// Composition of the answer sent back to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

// The largest answer a browser takes from a native messaging host, in bytes of
// UTF-8: it refuses a longer one and closes the port.
constexpr std::size_t MAX_ANSWER_SIZE = std::size_t{1024} * 1024;

// The description of an answer that would be longer than MAX_ANSWER_SIZE.
constexpr wchar_t ANSWER_TOO_LARGE[] = L"Answer exceeds the 1 MiB limit of native messaging";

// Members only some answers carry: the time of a CAdES-T's time stamp, the
// PIN tries a container has left after the provider refused a PIN (-1: not
// known, no member), the id of a document begun in pieces, and the bytes the
// host has taken of it (-1: no member).
struct AnswerExtras {
    std::wstring timeStampTime;
    long long pinTriesLeft = -1;
    std::wstring contentDocument;
    long long bytesTaken = -1;
};

// True for the request members that carry a document's content: megabytes the
// page has already, never echoed. contentFile, and the contentPiece of an
// appendDocumentPiece (in other actions it is a member like any other).
bool isContentMember(const JSONValue& request, const std::wstring& name);

// The answer text for a request whose root is an object: contentId, and in
// "data" a copy of the request's data members (all but the content) with the
// non-empty outputs set over them; handleProvider only after a successful
// openCryptoProvider. Compact, non-ASCII characters written as themselves.
// An answer that would exceed MAX_ANSWER_SIZE is createOversizeAnswer instead.
std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle);
// The same with the extras set over the echo where present.
std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle, const AnswerExtras& extras);

// True when what the answer would echo of the request is already longer than
// MAX_ANSWER_SIZE, whatever the action gives: such a request is answered with
// createOversizeAnswer before its action runs, and its answer is never built.
bool echoExceedsAnswerLimit(const JSONValue& request);

// The short answer in place of one too long to send: contentId, result "error"
// and ANSWER_TOO_LARGE, nothing echoed. Empty when even that is too long (a
// contentId of a megabyte).
std::wstring createOversizeAnswer(const JSONValue& request);
