// The files under the provider home as found, not as written: something other
// than a regular file in the place of one (a FIFO, a directory, a symlink) is
// refused at once instead of hanging the call, a wrong-PIN counter of the wrong
// type reads as blocked and unblock repairs it, and a failing fsync costs no
// file descriptor.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "softcsp/src/Runtime.h"
#include "softcsp/src/Storage.h"
#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kProvider[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
constexpr auto kBound = std::chrono::seconds(10);

enum class Kind { Fifo, Directory, Symlink };

const char* kindName(Kind kind) {
    return kind == Kind::Fifo ? "FIFO" : kind == Kind::Directory ? "directory" : "symlink";
}

// Puts a thing of that kind at path; the symlink points to a copy of what was there.
void replaceBy(const std::string& path, Kind kind) {
    const std::string copy = path + ".copy";
    std::error_code ignored;
    std::filesystem::copy_file(path, copy, ignored);
    ::unlink(path.c_str());
    switch (kind) {
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case Kind::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            writeFile(path + "/inside", "x");
            break;
        case Kind::Symlink:
            if (!std::filesystem::exists(copy)) writeFile(copy, "0\n");
            ASSERT_EQ(symlink(copy.c_str(), path.c_str()), 0);
            break;
    }
}

// The answer to the right PIN on a fresh context, in a child process whose wait
// is bounded: 0 accepted, else the code's class (a hang is -1).
enum Answer { Accepted = 0, Blocked = 1, Failed = 2, Other = 3 };
int rightPinInChild(const char* container) {
    return test_support::runInChild(
        [container]() -> int {
            HCRYPTPROV prov = 0;
            if (!CryptAcquireContextA(&prov, container, kProvider, 80, CRYPT_SILENT)) {
                return GetLastError() == static_cast<DWORD>(NTE_FAIL) ? Failed : Other;
            }
            BOOL ok =
                CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0);
            DWORD code = GetLastError();
            CryptReleaseContext(prov, 0);
            if (ok) return Accepted;
            if (code == SCARD_W_CHV_BLOCKED) return Blocked;
            return code == static_cast<DWORD>(NTE_FAIL) ? Failed : Other;
        },
        kBound);
}

struct FileCase {
    const char* file;  // in the container, or "home/..." in the home
    int answer;        // to the right PIN
};

const FileCase kFileCases[] = {
    {"pin-tries", Blocked},
    {"pin.lock", Failed},
    {"home/settings.conf", Failed},
    {"home/providers.conf", Failed},
    {"signature.key", Failed},
    {"signature.cer", Failed},
    {"name", Failed},
    {"type", Failed},
};

TEST(ProviderFiles, NotARegularFile_isRefusedAtOnce_andUnblockRepairsTheCounter) {
    for (const FileCase& c : kFileCases) {
        for (Kind kind : {Kind::Fifo, Kind::Directory, Kind::Symlink}) {
            SCOPED_TRACE(std::string(c.file) + " as a " + kindName(kind));
            TempHome home;
            ASSERT_EQ(
                csp(home, {"create", "--provider-type", "80", "--container", "c", "--pin-stdin"},
                    "1234\n")
                    .status,
                0);
            const std::string dir = containerDir(home);
            const std::string file = c.file;
            const std::string path = file.rfind("home/", 0) == 0
                                         ? home.file(file.substr(5))
                                         : std::string(dir).append("/").append(file);
            if (!std::filesystem::exists(path)) writeFile(path, file == "pin-tries" ? "0\n" : "");
            replaceBy(path, kind);

            EXPECT_EQ(rightPinInChild("c"), c.answer);
            // Listing passes over a damaged container rather than hanging on it.
            RunResult listed = test_support::runProgram(
                {ORVEX_CSP_TOOL_PATH, "--home", home.path(), "list"}, "", {}, kBound);
            EXPECT_EQ(listed.problem, "");
            RunResult unblocked =
                test_support::runProgram({ORVEX_CSP_TOOL_PATH, "--home", home.path(), "unblock",
                                          "--container", "c", "--pin-stdin"},
                                         "1234\n", {}, kBound);
            EXPECT_EQ(unblocked.problem, "");
            if (file == "pin-tries" || file == "pin.lock") {
                EXPECT_EQ(unblocked.status, 0) << unblocked.err;
                EXPECT_EQ(rightPinInChild("c"), Accepted);
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
            }
        }
    }
}

int failingSync(int) {
    errno = EIO;
    return -1;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

TEST(ProviderFiles, FsyncFailing_closesTheDescriptor_andTellsThatError) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "80", "--container", "c", "--pin-stdin"}, "1234\n")
            .status,
        0);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c", kProvider, 80, CRYPT_SILENT));
    const std::size_t before = openDescriptors();
    softcsp::detail::syncFile = failingSync;
    for (int i = 0; i < 20; ++i) {
        // Each guess differs, so each is counted, and the count cannot be written.
        const std::string guess = "wrong" + std::to_string(i);
        EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN,
                                       reinterpret_cast<const BYTE*>(guess.c_str()), 0));
        EXPECT_EQ(errorText(GetLastError()), errorText(NTE_FAIL));
    }
    softcsp::detail::syncFile = ::fsync;
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_NE(softcsp::lastDiagnostic().find(std::strerror(EIO)), std::string::npos)
        << softcsp::lastDiagnostic();
    // Nothing was counted: the right PIN still opens the key.
    EXPECT_TRUE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0))
        << errorText(GetLastError());
    CryptReleaseContext(prov, 0);
}

}  // namespace
