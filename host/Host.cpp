#include "host/Host.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "host/Answer.h"
#include "host/Dispatch.h"
#include "host/Documents.h"
#include "host/PasswordMask.h"
#include "io/Frame.h"
#include "json/JSON.h"
#include "log/Log.h"
#include "text/Utf.h"
#include "text/Wipe.h"

namespace {

// Consumes a body the host will not use, a bounded chunk at a time.
void discardBody(std::uint32_t length, std::FILE* in) {
    char chunk[64 * 1024];
    std::uint64_t left = length;
    while (left > 0) {
        std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        std::size_t got = std::fread(chunk, 1, want, in);
        if (got == 0) break;
        left -= got;
    }
    secureWipe(chunk, sizeof chunk);
}

// The frame bytes, in a block that starts on a cache line: the kernel copies
// into such a block several times faster than into one 16 bytes into a page,
// where large heap blocks begin. Wiped before it is freed.
class FrameBuffer {
public:
    static constexpr std::align_val_t kAlignment{64};

    explicit FrameBuffer(std::size_t size)
        : size_(size),
          data_(static_cast<char*>(::operator new(size == 0 ? 1 : size, kAlignment))) {}
    ~FrameBuffer() {
        secureWipe(data_, size_);
        ::operator delete(data_, kAlignment);
    }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    char* data() { return data_; }

private:
    std::size_t size_;
    char* data_;
};

// The answer text for a parsed request (null when it did not parse).
std::wstring answerFor(std::unique_ptr<JSONValue> tree) {
    if (!tree) {
        PLOGE << L"JSON failed to parse";
        return std::wstring();
    }
    if (!tree->IsObject()) {
        PLOGE << L"The root element is not an object";
        return std::wstring();
    }
    // An answer the browser would refuse is not worth the action's work, nor
    // the memory of building it.
    if (echoExceedsAnswerLimit(*tree)) {
        PLOGE << ANSWER_TOO_LARGE << L", request not processed";
        return createOversizeAnswer(*tree);
    }
    std::wstring result, description, signature, certificate, containers;
    std::uint64_t handle = 0;
    AnswerExtras extras;
    processingMessage(*tree, result, description, signature, certificate, containers, &handle,
                      extras);
    return createAnswer(*tree, result, description, signature, certificate, containers, handle,
                        extras);
}

}  // namespace

std::uint32_t readSize(std::FILE* in) {
    // At the end of input a byte stays 0, so a clean end reads as length 0.
    FrameHeader header{};
    for (unsigned char& byte : header) (void)std::fread(&byte, 1, 1, in);
    return decodeFrameLength(header);
}

std::optional<std::wstring> readMessage(std::uint32_t length, std::FILE* in) {
    if (length > MAX_MESSAGE_SIZE) {
        PLOGE << L"Message size " << length << L" is above the limit " << MAX_MESSAGE_SIZE
              << L", message skipped";
        discardBody(length, in);
        return std::nullopt;
    }
    std::optional<FrameBuffer> buffer;
    try {
        buffer.emplace(length);
    } catch (const std::bad_alloc&) {
        PLOGE << L"No memory for a message of size " << length << L", message skipped";
        discardBody(length, in);
        return std::nullopt;
    }
    // A body cut by the end of input keeps its unread bytes 0; the parser stops there.
    std::size_t got = std::fread(buffer->data(), 1, length, in);
    if (got < length) std::memset(buffer->data() + got, 0, length - got);
    try {
        std::wstring text;
        if (!toUtf16Strict(buffer->data(), length, text)) {
            PLOGE << L"Message is not valid UTF-8, message skipped";
            return std::nullopt;
        }
        return std::optional<std::wstring>(std::move(text));
    } catch (const std::bad_alloc&) {
        PLOGE << L"No memory to convert a message of size " << length << L", message skipped";
        return std::nullopt;
    }
}

void writeMessage(const std::wstring& answer, std::FILE* out) {
    // The length and the text go out in one write, from one buffer that is wiped
    // afterwards (the answer echoes the PIN the page sent).
    SecretString frameBytes(FRAME_HEADER_SIZE, '\0');
    appendUtf8(frameBytes, answer.data(), answer.size());
    const std::size_t length = frameBytes.size() - FRAME_HEADER_SIZE;
    if (length > UINT32_MAX) {
        PLOGE << L"Answer of " << length << L" bytes does not fit a frame, not sent";
        return;
    }
    auto size = static_cast<std::uint32_t>(length);
    PLOGD << L"Write message size: " << size;
    if (size == 0) return;
    const FrameHeader header = encodeFrameLength(size);
    std::memcpy(frameBytes.data(), header.data(), header.size());
    std::fwrite(frameBytes.data(), 1, frameBytes.size(), out);
    std::fflush(out);
}

std::wstring processingMessage(const std::wstring& request) {
    return answerFor(std::unique_ptr<JSONValue>(JSON::Parse(request.c_str())));
}

int runMessageLoop(std::FILE* in, std::FILE* out) {
    for (;;) {
        std::uint32_t size = readSize(in);
        if (size == 0) {
            PLOGD << L"Read message size: 0. Exit.";
            // The page went away: its documents in pieces, and their files, go now.
            documents().clear();
            return 0;
        }
        PLOGD << L"Read message size: " << size;
        std::optional<std::wstring> message = readMessage(size, in);
        if (!message) {
            // What was converted of a refused body is on the stack too.
            scrubStack();
            continue;
        }
        PLOGD << L"Read message: " << maskPassword(*message);

        std::wstring answer;
        try {
            std::unique_ptr<JSONValue> tree(JSON::Parse(message->c_str()));
            // The tree holds all the loop needs: the text goes before the work starts.
            wipeString(*message);
            message.reset();
            answer = answerFor(std::move(tree));
        } catch (const std::bad_alloc&) {
            // A request that needs more memory than there is gets no answer;
            // the connection stays usable for the next one.
            PLOGE << L"No memory to process a message of size " << size;
        }
        if (message) wipeString(*message);
        message.reset();
        PLOGD << L"Send to browser: " << maskPassword(answer);
        writeMessage(answer, out);
        wipeString(answer);
        // The frames of the request's work lie below this one: conversion
        // buffers, the provider's and OpenSSL's locals with the PIN among them.
        scrubStack();
    }
}
