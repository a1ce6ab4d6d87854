// Native messaging frames as the browser writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

// Four bytes of a length, least significant first.
std::string lengthBytes(uint32_t length);
// One frame: the body's length in four little-endian bytes, then the body.
std::string frame(const std::string& body);
// Takes the first complete frame off the front of the buffer and gives its body;
// nullopt (buffer untouched) while the frame is not complete.
std::optional<std::string> takeFrame(std::string& buffer);

}  // namespace test_support
