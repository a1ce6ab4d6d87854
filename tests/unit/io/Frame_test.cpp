#include "io/Frame.h"

#include <gtest/gtest.h>

namespace {

TEST(Frame, lengthAndHeader_leastSignificantByteFirst) {
    struct {
        std::uint32_t length;
        FrameHeader header;
    } cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {300, {0x2C, 0x01, 0x00, 0x00}},
        {0x01020304, {0x04, 0x03, 0x02, 0x01}},
        // Bytes with the top bit set must not spill into their neighbours.
        {0x80FF0080, {0x80, 0x00, 0xFF, 0x80}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(encodeFrameLength(c.length), c.header);
        EXPECT_EQ(decodeFrameLength(c.header), c.length);
    }
}

}  // namespace
