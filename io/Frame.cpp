#include "io/Frame.h"

// Built byte by byte rather than copied from memory, so the order on the wire
// does not depend on the machine's own.
FrameHeader encodeFrameLength(std::uint32_t length) {
    FrameHeader header{};
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
    }
    return header;
}

std::uint32_t decodeFrameLength(const FrameHeader& header) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    }
    return length;
}
