#include "Host.h"

#include <memory>
#include <new>

#include "Answer.h"
#include "Dispatch.h"
#include "JSON.h"
#include "Log.h"
#include "PasswordMask.h"
#include "Utf.h"

namespace {

// Consumes a body the host will not use, a bounded chunk at a time.
void discardBody(std::uint32_t length, std::FILE* in) {
    char chunk[64 * 1024];
    std::uint64_t left = length;
    while (left > 0) {
        std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        std::size_t got = std::fread(chunk, 1, want, in);
        if (got == 0) return;
        left -= got;
    }
}

// Bodies are mostly ASCII (Base64 file content above all); for those the
// UTF-16 form is the bytes widened one by one, without the general decoder.
bool isAscii(const std::string& bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    unsigned char any = 0;
    for (; p != end; ++p) any |= *p;
    return any < 0x80;
}

std::wstring widenAscii(const std::string& bytes) {
    std::wstring wide(bytes.size(), L'\0');
    const unsigned char* from = reinterpret_cast<const unsigned char*>(bytes.data());
    wchar_t* to = &wide[0];
    for (std::size_t i = 0; i < bytes.size(); ++i) to[i] = from[i];
    return wide;
}

}  // namespace

std::uint32_t readSize(std::FILE* in) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char byte = 0;
        // At the end of input the byte stays 0, so a clean end reads as length 0.
        (void)std::fread(&byte, 1, 1, in);
        size |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return size;
}

std::optional<std::wstring> readMessage(std::uint32_t length, std::FILE* in) {
    if (length > MAX_MESSAGE_SIZE) {
        PLOGE << L"Message size " << length << L" is above the limit " << MAX_MESSAGE_SIZE
              << L", message skipped";
        discardBody(length, in);
        return std::nullopt;
    }
    std::string buffer;
    try {
        buffer.assign(length, '\0');
    } catch (const std::bad_alloc&) {
        PLOGE << L"No memory for a message of size " << length << L", message skipped";
        discardBody(length, in);
        return std::nullopt;
    }
    // A body cut by the end of input keeps its unread bytes 0; the parser stops there.
    (void)std::fread(&buffer[0], 1, length, in);
    try {
        if (isAscii(buffer)) return widenAscii(buffer);
        if (!isValidUtf8(buffer)) {
            PLOGE << L"Message is not valid UTF-8, message skipped";
            return std::nullopt;
        }
        return toUtf16(buffer);
    } catch (const std::bad_alloc&) {
        PLOGE << L"No memory to convert a message of size " << length << L", message skipped";
        return std::nullopt;
    }
}

void writeMessage(const std::wstring& answer, std::FILE* out) {
    std::string text = toUtf8(answer);
    if (text.size() > UINT32_MAX) {
        PLOGE << L"Answer of " << text.size() << L" bytes does not fit a frame, not sent";
        return;
    }
    auto size = static_cast<std::uint32_t>(text.size());
    PLOGD << L"Write message size: " << size;
    if (size == 0) return;
    const unsigned char header[4] = {static_cast<unsigned char>(size & 0xFF),
                                     static_cast<unsigned char>((size >> 8) & 0xFF),
                                     static_cast<unsigned char>((size >> 16) & 0xFF),
                                     static_cast<unsigned char>((size >> 24) & 0xFF)};
    std::fwrite(header, 1, sizeof header, out);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

std::wstring processingMessage(const std::wstring& request) {
    std::unique_ptr<JSONValue> tree(JSON::Parse(request.c_str()));
    if (!tree) {
        PLOGE << L"JSON failed to parse";
        return std::wstring();
    }
    if (!tree->IsObject()) {
        PLOGE << L"The root element is not an object";
        return std::wstring();
    }
    std::wstring result, description, signature, certificate, containers;
    std::uint64_t handle = 0;
    processingMessage(*tree, result, description, signature, certificate, containers, &handle);
    return createAnswer(*tree, result, description, signature, certificate, containers, handle);
}

int runMessageLoop(std::FILE* in, std::FILE* out) {
    for (;;) {
        std::uint32_t size = readSize(in);
        if (size == 0) {
            PLOGD << L"Read message size: 0. Exit.";
            return 0;
        }
        PLOGD << L"Read message size: " << size;
        std::optional<std::wstring> message = readMessage(size, in);
        if (!message) continue;
        PLOGD << L"Read message: " << maskPassword(*message);

        std::wstring answer;
        try {
            answer = processingMessage(*message);
        } catch (const std::bad_alloc&) {
            // A request that needs more memory than there is gets no answer;
            // the connection stays usable for the next one.
            PLOGE << L"No memory to process a message of size " << size;
        }
        message.reset();
        PLOGD << L"Send to browser: " << maskPassword(answer);
        writeMessage(answer, out);
    }
}
