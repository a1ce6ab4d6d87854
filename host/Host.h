// The native messaging host: message loop, framing and the request-to-answer step.
//
// A frame is a 4-byte length, least significant byte first, followed by that
// many bytes of UTF-8 JSON text; answers go back the same way. Only frames are
// ever written to standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// The largest body the host accepts: 128 MiB. Chrome sends at most 64 MiB;
// anything larger is read and thrown away in small chunks, without allocating
// a buffer of the announced size, and gets no answer.
constexpr std::uint32_t MAX_MESSAGE_SIZE = 128u * 1024u * 1024u;

// The next body length; 0 at the end of input (a byte that cannot be read counts as 0).
std::uint32_t readSize(std::FILE* in = stdin);

// The body of the given length as UTF-16 code units. Bytes missing at the end
// of input stay 0. Nothing when the body cannot be used: longer than
// MAX_MESSAGE_SIZE, no memory for it, or not valid UTF-8; the body has then
// been consumed and the reason logged.
std::optional<std::wstring> readMessage(std::uint32_t length, std::FILE* in = stdin);

// Writes the answer as one frame and flushes; an empty answer writes nothing.
void writeMessage(const std::wstring& answer, std::FILE* out = stdout);

// The answer text for one request text (read up to its first NUL); empty when
// the text is not JSON or its root is not an object.
std::wstring processingMessage(const std::wstring& request);

// Serves requests until a length of 0; returns the exit status (0). The
// frame bytes are wiped and freed once converted, the request text once parsed,
// and the answer (which echoes the PIN) once written; the parsed trees wipe
// their strings as they are freed.
int runMessageLoop(std::FILE* in = stdin, std::FILE* out = stdout);
