// Files the signers must refuse rather than sign in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/DataSigned.h"
#include "tests/support/CspHome.h"
#include "text/Utf.h"

using orvex::DataSigned;

namespace {

class Signers : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVEX_CSP_HOME", csp.home().c_str(), 1);
        csp.createContainer("c1", 80);
        std::wstring description;
        ASSERT_TRUE(
            DataSigned::openProvider(L"c1", toUtf16(providerName(80)), L"", description, &handle))
            << toUtf8(description);
    }
    void TearDown() override {
        std::wstring description;
        DataSigned::closeProvider(handle, description);
    }

    // The description of a failed signing; no array may be handed over.
    std::string refusal(bool pkcs7, const std::string& path) {
        BYTE* bytes = nullptr;
        DWORD length = 0;
        std::wstring description;
        const bool signedIt = pkcs7 ? DataSigned::signDataPkcs7(handle, path.c_str(), nullptr, L"",
                                                                &bytes, &length, description)
                                    : DataSigned::signDataRaw(handle, path.c_str(), 0x8021, &bytes,
                                                              &length, description);
        std::unique_ptr<BYTE[]> owned(bytes);
        EXPECT_FALSE(signedIt);
        EXPECT_EQ(bytes, nullptr);
        return toUtf8(description);
    }

    CspHome csp;
    HCRYPTPROV handle = 0;
};

}  // namespace

TEST_F(Signers, pkcs7_fileOf4GiB_isRefusedNotTruncated) {
    // Sparse: it takes no disk space and is never read, since its size decides.
    const std::string path = csp.files().path() + "/4GiB.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
    close(fd);
    EXPECT_EQ(refusal(true, path), "Error file data too large");
}

TEST_F(Signers, fileWithMoreDataThanItsSize_isRefused) {
    // A proc file reports size 0 but has content: signing 0 bytes would be a
    // valid signature over the wrong data.
    EXPECT_EQ(refusal(true, "/proc/self/status"), "Error read file data");
}

TEST_F(Signers, directory_isRefusedByBothSigners) {
    EXPECT_EQ(refusal(false, csp.files().path()), "Error read file data");
    EXPECT_EQ(refusal(true, csp.files().path()), "Error read file data");
}

TEST_F(Signers, missingFile_isExactlyErrorOpenFileData) {
    for (bool pkcs7 : {false, true}) {
        SCOPED_TRACE(pkcs7 ? "PKCS#7" : "raw");
        EXPECT_EQ(refusal(pkcs7, csp.files().path() + "/missing.bin"), "Error open file data");
    }
}
