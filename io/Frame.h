// The header of a native messaging frame: the body length as an unsigned
// 32-bit number in 4 bytes, least significant byte first. The host and the
// command-line client both speak it, in both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t FRAME_HEADER_SIZE = 4;

using FrameHeader = std::array<unsigned char, FRAME_HEADER_SIZE>;

// The header for a body of the given length.
FrameHeader encodeFrameLength(std::uint32_t length);

// The body length a header announces.
std::uint32_t decodeFrameLength(const FrameHeader& header);
