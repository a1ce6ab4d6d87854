#include "tests/support/Frame.h"

namespace test_support {

std::string lengthBytes(uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes;
}

std::string frame(const std::string& body) {
    return lengthBytes(static_cast<uint32_t>(body.size())) + body;
}

std::optional<std::string> takeFrame(std::string& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
    if (buffer.size() < 4 + static_cast<std::size_t>(length)) return std::nullopt;
    std::string body = buffer.substr(4, length);
    buffer.erase(0, 4 + static_cast<std::size_t>(length));
    return body;
}

}  // namespace test_support
