// What a page may name as fileDataPath, through the real host: a device that
// never ends, a FIFO nobody writes, proc files, a file that another process
// grows or truncates while it is signed. The host answers within a bound with
// an error, never hangs, never signs other bytes than the file held when it was
// opened, and keeps serving. Files around the signers' buffer sizes still sign
// and verify with openssl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

// A hang fails the test instead of blocking it.
constexpr auto kBound = std::chrono::seconds(10);
const char* const kSignatureTypes[] = {"", "PKCS#7"};

std::string typeName(const std::string& signatureType) {
    return signatureType.empty() ? "raw" : signatureType;
}

class SignedFiles : public SharedHomeSuite {
protected:
    // No PIN: a page needs none to have the host open a file.
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        csp_->createContainer("c1", 80);
    }

    static std::string signRequest(const std::string& path, const std::string& signatureType) {
        return signatureRequest("c1", providerName(80), "", path, signatureType);
    }

    // The host is still whole after a refusal: it signs a plain file and ends cleanly.
    static void expectStillServing(HostProcess& host) {
        const std::string file = csp_->files().writeFile("plain.txt", "plain");
        const std::string answer = host.request(signRequest(file, "PKCS#7"), kBound);
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
};

// True once the process holds the file open (the signer has started on it).
bool waitUntilOpenedBy(pid_t pid, const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path wanted = fs::canonical(path);
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
            std::error_code linkError;
            if (fs::read_symlink(it->path(), linkError) == wanted) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

}  // namespace

// None of these has a content of a known length: each is refused at once by
// both signers, where before /dev/zero kept the raw signer hashing forever, a
// FIFO blocked the host in open and /proc/self/mem was "signed" as empty.
TEST_F(SignedFiles, fileWithoutAKnownEnd_isRefusedWithinTheBound) {
    const CspHome& csp = *csp_;
    const std::string fifo = csp.files().path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // /proc/self is the host's own: its memory reads fail at offset 0, its
    // status file says size 0 but has content.
    const std::string paths[] = {"/dev/zero",      "/dev/urandom",      fifo,
                                 "/proc/self/mem", "/proc/self/status", csp.files().path()};
    for (const std::string& path : paths) {
        for (const std::string signatureType : kSignatureTypes) {
            SCOPED_TRACE(typeName(signatureType) + " " + path);
            csp.clearCallLog();
            HostProcess host(csp.env());
            expectSignatureError(host.request(signRequest(path, signatureType), kBound),
                                 "Error read file data");
            EXPECT_EQ(csp.count("CryptSignMessage") + csp.count("CryptSignHashA"), 0u);
            EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
            expectStillServing(host);
        }
    }
}

// Another process changes the file after the host opened it: appending without
// end (which kept the raw signer hashing until the disk was full), or cutting
// it in half (a mapped file would crash the host). Either is refused; the
// signature would otherwise cover bytes the file never held at one moment.
TEST_F(SignedFiles, fileChangedWhileSigned_isRefused) {
    const CspHome& csp = *csp_;
    // Hashing 64 MiB takes a good part of a second: the change surely falls
    // inside the signing, and the sparse file costs no disk.
    const std::uint64_t size = 64ull << 20;
    enum class Change { grow, truncate };
    for (const Change change : {Change::grow, Change::truncate}) {
        for (const std::string signatureType : kSignatureTypes) {
            SCOPED_TRACE(typeName(signatureType) +
                         (change == Change::grow ? " growing" : " truncated"));
            const std::string file = writeSparseFile(csp.files(), "changing.bin", size);
            HostProcess host(csp.env());
            ASSERT_TRUE(host.send(signRequest(file, signatureType)));
            ASSERT_TRUE(waitUntilOpenedBy(host.pid(), file));

            std::atomic<bool> stop{false};
            std::thread writer;
            if (change == Change::grow) {
                writer = std::thread([&] {
                    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (fd < 0) return;
                    const std::string block(std::size_t{64} * 1024, 'x');
                    const auto deadline = std::chrono::steady_clock::now() + kBound;
                    while (!stop && std::chrono::steady_clock::now() < deadline &&
                           write(fd, block.data(), block.size()) > 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    close(fd);
                });
            } else {
                EXPECT_EQ(truncate(file.c_str(), static_cast<off_t>(size / 2)), 0);
            }
            const auto answer = host.readFrame(kBound);
            stop = true;
            if (writer.joinable()) writer.join();
            ASSERT_TRUE(answer.has_value()) << "no answer within the bound";
            expectSignatureError(*answer, "Error read file data");
            EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
            expectStillServing(host);
            std::filesystem::remove(file);
        }
    }
}

// Another process rewrites the file in place while it is signed and puts it
// back: the middle overwritten for a moment, or the file cut and grown again to
// its size. Size and content end as they began, so neither a size check nor a
// check of the content afterwards sees it; the signature would still cover
// bytes the file held only for a moment. The file's times tell, and every run
// is refused. Several runs per case, since one run can only show the fault when
// the change falls inside the hashing; the same file left alone still signs
// and verifies.
TEST_F(SignedFiles, fileRewrittenInPlaceWhileSigned_isRefused) {
    const CspHome& csp = *csp_;
    const std::string certificate = csp.exportCertificate("c1");
    const std::uint64_t size = 64ull << 20;
    const auto half = static_cast<off_t>(size / 2);
    enum class Change { none, overwriteMiddle, cutAndRegrow };
    constexpr int kRuns = 3;
    for (const Change change : {Change::none, Change::overwriteMiddle, Change::cutAndRegrow}) {
        for (const std::string signatureType : kSignatureTypes) {
            // The unchanged file once: it is the control, verified with openssl.
            for (int run = 0; run < (change == Change::none ? 1 : kRuns); ++run) {
                SCOPED_TRACE(typeName(signatureType) +
                             (change == Change::none              ? " unchanged"
                              : change == Change::overwriteMiddle ? " middle overwritten"
                                                                  : " cut and regrown") +
                             ", run " + std::to_string(run));
                const std::string file = writeSparseFile(csp.files(), "rewritten.bin", size);
                // Made a while ago, as a downloaded file is: a write now gives it other
                // times even where the clock of the file system is coarse.
                const timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
                HostProcess host(csp.env());
                ASSERT_TRUE(host.send(signRequest(file, signatureType)));
                ASSERT_TRUE(waitUntilOpenedBy(host.pid(), file));
                if (change != Change::none) {
                    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    const std::string other(std::size_t{1} << 20, 'x');
                    const std::string original(other.size(), '\0');
                    if (change == Change::overwriteMiddle) {
                        EXPECT_EQ(pwrite(fd, other.data(), other.size(), half),
                                  static_cast<ssize_t>(other.size()));
                    } else {
                        EXPECT_EQ(ftruncate(fd, half), 0);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    if (change == Change::overwriteMiddle) {
                        EXPECT_EQ(pwrite(fd, original.data(), original.size(), half),
                                  static_cast<ssize_t>(original.size()));
                    } else {
                        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
                    }
                    close(fd);
                }
                const auto answer = host.readFrame(kBound);
                ASSERT_TRUE(answer.has_value()) << "no answer within the bound";
                if (change == Change::none) {
                    const std::string signature = answeredSignature(*answer);
                    std::string details;
                    EXPECT_TRUE(signatureType.empty()
                                    ? verifyRawSignature(80, certificate, file, signature, &details)
                                    : verifyCmsSignature(signature, file, certificate, &details))
                        << details;
                } else {
                    expectSignatureError(*answer, "Error read file data");
                }
                EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
                host.closeInput();
                EXPECT_EQ(host.waitExit(), 0);
                std::filesystem::remove(file);
            }
        }
    }
}

// One byte past the raw signer's read buffer and past a huge page of the
// PKCS#7 content block: every byte is signed once, in order.
TEST_F(SignedFiles, filesAcrossTheReadBlocks_verifyWithOpenssl) {
    const CspHome& csp = *csp_;
    const std::string certificate = csp.exportCertificate("c1");
    HostProcess host(csp.env());
    for (const std::uint64_t size : {(256ull << 10) + 1, (2ull << 20) - 1, (2ull << 20) + 1}) {
        const std::string file = csp.files().writeRandomFile("f.bin", size);
        for (const std::string signatureType : kSignatureTypes) {
            SCOPED_TRACE(typeName(signatureType) + " of " + std::to_string(size) + " bytes");
            const std::string signature =
                answeredSignature(host.request(signRequest(file, signatureType), kBound));
            std::string details;
            if (signatureType.empty()) {
                EXPECT_TRUE(verifyRawSignature(80, certificate, file, signature, &details))
                    << details;
            } else {
                EXPECT_TRUE(verifyCmsSignature(signature, file, certificate, &details)) << details;
            }
        }
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
