// The PKCS#7 signer's mapping of the file: a file cut short under it must not
// end the host, and a SIGBUS that is not about the mapping must still end it.
#include "crypto/DataFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tests/support/CspHome.h"

using orvex::detail::DataFile;
using orvex::detail::FileMapping;

namespace {

unsigned char touch(const unsigned char* bytes) {
    return *static_cast<const volatile unsigned char*>(bytes);
}

}  // namespace

TEST(FileMapping, fileTruncatedWhileMapped_readsZerosAndSaysSo) {
    TempDir dir;
    const std::string path = dir.writeFile("data.bin", std::string(std::size_t{64} * 1024, 'x'));
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
    DataFile file;
    ASSERT_EQ(file.open(path.c_str()), DataFile::Opened::ok);
    {
        FileMapping mapping;
        ASSERT_TRUE(mapping.map(file));
        EXPECT_EQ(touch(mapping.get() + 40000), 'x');
        EXPECT_FALSE(mapping.faulted());

        ASSERT_EQ(truncate(path.c_str(), 4096), 0);
        EXPECT_EQ(touch(mapping.get() + 100), 'x');  // still in the file
        EXPECT_EQ(touch(mapping.get() + 40000), 0);  // cut away: zeros, no crash
        EXPECT_EQ(touch(mapping.get() + std::ptrdiff_t{64} * 1024 - 1), 0);
        EXPECT_TRUE(mapping.faulted());
        EXPECT_FALSE(file.unchanged());
    }
    // The handling of SIGBUS is what it was before the mapping (the sanitizers
    // have a handler of their own).
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
}

TEST(FileMappingDeathTest, busErrorOutsideTheMapping_stillEndsTheProcess) {
    TempDir dir;
    const std::string guarded = dir.writeFile("guarded.bin", std::string(8192, 'g'));
    const std::string other = dir.writeFile("other.bin", std::string(8192, 'o'));
    EXPECT_DEATH(
        {
            DataFile file;
            FileMapping mapping;
            if (file.open(guarded.c_str()) != DataFile::Opened::ok || !mapping.map(file)) return;
            const int fd = open(other.c_str(), O_RDONLY);
            auto* bytes = static_cast<const unsigned char*>(
                mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
            if (truncate(other.c_str(), 0) != 0) return;
            touch(bytes + 4096);
        },
        "");
}
