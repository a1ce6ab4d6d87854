// The wrong-PIN counter: a container blocks after a run of wrong PINs, refuses
// even the right one until its owner unblocks it, and a right PIN starts the
// count again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "softcsp/src/PinTries.h"
#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kProvider[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// One PIN attempt on a fresh context, as a page makes it: 0 when accepted,
// else the last error.
DWORD tryPin(const char* container, const char* pin, DWORD param = PP_SIGNATURE_PIN) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container, kProvider, 80, CRYPT_SILENT)) {
        ADD_FAILURE() << "CryptAcquireContextA: " << errorText(GetLastError());
        return 0;
    }
    DWORD code =
        CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>(pin), 0) ? 0 : GetLastError();
    CryptReleaseContext(prov, 0);
    return code;
}

// The text a caller shows for the code, as the host asks for it.
std::string systemText(DWORD code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = text ? text : "";
    LocalFree(text);
    return out;
}

class PinRetries : public ::testing::Test {
protected:
    void SetUp() override { create("c", "1234"); }
    void create(const std::string& name, const std::string& pin, const char* keys = "signature") {
        RunResult made = csp(home,
                             {"create", "--provider-type", "80", "--container", name, "--keys",
                              keys, "--pin-stdin", "--no-cert"},
                             pin + "\n");
        ASSERT_EQ(made.status, 0) << made.err;
    }
    void setLimit(int limit) {
        writeFile(home.file("settings.conf"), "pin-retries " + std::to_string(limit) + "\n");
    }
    TempHome home;
};

}  // namespace

TEST_F(PinRetries, WrongPinsBlockAtTheLimit_evenTheRightPinIsRefused_untilUnblock) {
    setLimit(3);
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tryPin("c", "0001"), SCARD_W_WRONG_CHV);
    // The guess that uses the last attempt already tells the page.
    EXPECT_EQ(tryPin("c", "0002"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(tryPin("c", "1234"), SCARD_W_CHV_BLOCKED);
    // Either PIN parameter, and even one for a key the container lacks.
    EXPECT_EQ(tryPin("c", "1234", PP_KEYEXCHANGE_PIN), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(systemText(SCARD_W_CHV_BLOCKED),
              "The card cannot be accessed because the maximum number of PIN entry attempts has "
              "been reached.");

    // unblock checks the PIN against the key; a wrong one leaves the block.
    RunResult wrong = csp(home, {"unblock", "--container", "c", "--pin-stdin"}, "9999\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("wrong PIN"), std::string::npos) << wrong.err;
    EXPECT_EQ(tryPin("c", "1234"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(csp(home, {"unblock", "--container", "c"}).status, 1);  // no PIN given

    RunResult unblocked = csp(home, {"unblock", "--container", "c", "--pin-stdin"}, "1234\n");
    ASSERT_EQ(unblocked.status, 0) << unblocked.err;
    EXPECT_EQ(tryPin("c", "1234"), 0u);
    // The count starts from zero: the limit's worth of guesses again.
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tryPin("c", "0001"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tryPin("c", "1234"), 0u);
}

TEST_F(PinRetries, RightPinBeforeTheLimit_startsTheCountAgain) {
    setLimit(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(tryPin("c", "0000"), SCARD_W_WRONG_CHV);
        EXPECT_EQ(tryPin("c", "0001"), SCARD_W_WRONG_CHV);
        EXPECT_EQ(tryPin("c", "1234"), 0u);
    }
}

TEST_F(PinRetries, WithoutSettings_tenWrongPinsBlock) {
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(tryPin("c", "0000"), SCARD_W_WRONG_CHV) << "attempt " << i;
    }
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(tryPin("c", "1234"), SCARD_W_CHV_BLOCKED);
}

TEST_F(PinRetries, SettingsFile_onlyAWholeNumberInRangeChangesTheLimit) {
    struct Case {
        const char* text;
        unsigned limit;
    };
    const Case cases[] = {
        {"pin-retries 3\n", 3},           {"# a comment\n\n  pin-retries\t1\n", 1},
        {"pin-retries 1000000", 1000000}, {"pin-retries 0\n", 10},
        {"pin-retries -3\n", 10},         {"pin-retries 1000001\n", 10},
        {"pin-retries three\n", 10},      {"pin-retries 3x\n", 10},
        {"pin-retries 3 4\n", 10},        {"pin-retries\n", 10},
        {"#pin-retries 3\n", 10},         {"", 10},
    };
    EXPECT_EQ(softcsp::pinRetryLimit(home.path()), 10u);  // no file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(home.file("settings.conf"), c.text);
        EXPECT_EQ(softcsp::pinRetryLimit(home.path()), c.limit);
    }
}

TEST_F(PinRetries, RefusedPinOfferedToTheOtherKey_countsOnce) {
    create("both", "1234", "both");
    setLimit(2);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "both", kProvider, 80, CRYPT_SILENT));
    const BYTE* guess = reinterpret_cast<const BYTE*>("0000");
    // The way the host tries a PIN: signature first, then key exchange.
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, guess, 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, guess, 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(tryPin("both", "1234"), 0u);  // one wrong guess of two allowed
    // A different guess on one context is another attempt.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "both", kProvider, 80, CRYPT_SILENT));
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, guess, 0));
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1"), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_CHV_BLOCKED);
    CryptReleaseContext(prov, 0);
}

TEST_F(PinRetries, ContainersCountApart_andOneWithoutPinIsNeverBlocked) {
    create("other", "5678");
    create("open", "");
    setLimit(1);
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(tryPin("other", "5678"), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tryPin("open", "anything"), 0u);
}

TEST_F(PinRetries, SetPinWithTheOldPin_clearsABlock) {
    setLimit(1);
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_CHV_BLOCKED);
    RunResult changed =
        csp(home, {"set-pin", "--container", "c", "--pin-stdin", "--new-pin", "4321"}, "1234\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(tryPin("c", "4321"), 0u);
}

TEST_F(PinRetries, DamagedCounter_readsAsBlocked_andUnblockRepairsIt) {
    const std::string dir = containerDir(home);
    ASSERT_FALSE(dir.empty());
    writeFile(dir + "/pin-tries", "garbage\n");
    EXPECT_EQ(tryPin("c", "1234"), SCARD_W_CHV_BLOCKED);
    ASSERT_EQ(csp(home, {"unblock", "--container", "c", "--pin-stdin"}, "1234\n").status, 0);
    EXPECT_EQ(tryPin("c", "1234"), 0u);
    EXPECT_EQ(readFile(dir + "/pin-tries"), "0\n");
}

// A holder of the counter's lock that never lets go (a stopped process) costs
// a bounded wait and a refusal, never a hang, and the attempt is not counted.
TEST_F(PinRetries, LockHeldElsewhere_refusesTheAttemptWithinABound) {
    setLimit(1);
    const std::string dir = containerDir(home);
    ASSERT_FALSE(dir.empty());
    int fd = open((dir + "/pin.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another open file: it conflicts even here
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tryPin("c", "0000"), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    close(fd);
    EXPECT_EQ(tryPin("c", "1234"), 0u);
}

// Guesses from many processes at once, each presented as the host does (the
// signature key, then the key-exchange key, and the first answer told when the
// container lacks the second key): each answer comes from the count that guess
// used, however far the others have counted by the time it is offered to the
// second key.
TEST_F(PinRetries, ParallelWrongGuesses_eachAnsweredFromItsOwnCount) {
    create("both", "1234", "both");
    constexpr int kProcesses = 16;
    for (const char* container : {"c", "both"}) {
        SCOPED_TRACE(container);
        int firstDone[2], secondGo[2];
        ASSERT_EQ(pipe(firstDone), 0);
        ASSERT_EQ(pipe(secondGo), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(test_support::startChild([&]() -> int {
                close(firstDone[0]);
                close(secondGo[1]);
                HCRYPTPROV prov = 0;
                if (!CryptAcquireContextA(&prov, container, kProvider, 80, CRYPT_SILENT)) return 10;
                const BYTE* guess = reinterpret_cast<const BYTE*>("0000");
                if (CryptSetProvParam(prov, PP_SIGNATURE_PIN, guess, 0)) return 12;
                DWORD code = GetLastError();
                // Every process has made its first attempt before any makes its second.
                char byte = 1;
                if (write(firstDone[1], &byte, 1) != 1 || read(secondGo[0], &byte, 1) != 1) {
                    return 11;
                }
                if (CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, guess, 0)) return 12;
                if (GetLastError() != static_cast<DWORD>(NTE_NO_KEY)) code = GetLastError();
                CryptReleaseContext(prov, 0);
                return code == SCARD_W_WRONG_CHV ? 1 : code == SCARD_W_CHV_BLOCKED ? 2 : 13;
            }));
            ASSERT_GT(children.back(), 0);
        }
        close(firstDone[1]);
        close(secondGo[0]);
        char byte = 0;
        int arrived = 0;
        while (arrived < kProcesses && read(firstDone[0], &byte, 1) == 1) ++arrived;
        EXPECT_EQ(arrived, kProcesses);
        for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(write(secondGo[1], &byte, 1), 1);
        close(firstDone[0]);
        close(secondGo[1]);
        int wrong = 0, blocked = 0;
        for (pid_t child : children) {
            const int status = test_support::waitChild(child, std::chrono::seconds(60));
            if (status == 1) ++wrong;
            if (status == 2) ++blocked;
            EXPECT_TRUE(status == 1 || status == 2) << "child status " << status;
        }
        // The limit is 10: nine ordinary wrong guesses, the tenth uses the last
        // attempt, and the six after it find the container blocked.
        EXPECT_EQ(wrong, 9);
        EXPECT_EQ(blocked, kProcesses - 9);
        EXPECT_EQ(tryPin(container, "1234"), SCARD_W_CHV_BLOCKED);
    }
}

// PP_ORVEX_PIN_TRIES_LEFT as a page reads it to warn the user: on a context that has
// no PIN yet, and right after a wrong one was refused there.
TEST_F(PinRetries, TriesLeft_countsDownWithoutAPin_isZeroWhenBlocked_andNeedsAPinToCount) {
    setLimit(3);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c", kProvider, 80, CRYPT_SILENT));
    auto triesLeft = [&]() -> DWORD {
        DWORD value = 0xFFFFFFFF, size = sizeof value;
        if (!CryptGetProvParam(prov, PP_ORVEX_PIN_TRIES_LEFT, reinterpret_cast<BYTE*>(&value),
                               &size, 0)) {
            ADD_FAILURE() << errorText(GetLastError());
        }
        EXPECT_EQ(size, sizeof value);
        return value;
    };
    EXPECT_EQ(triesLeft(), 3u);
    EXPECT_FALSE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
    EXPECT_EQ(triesLeft(), 2u);
    EXPECT_EQ(tryPin("c", "0001"), SCARD_W_WRONG_CHV);  // another context counts too
    EXPECT_EQ(triesLeft(), 1u);

    // The size query and a short buffer, as for every DWORD parameter.
    DWORD size = 0;
    EXPECT_TRUE(CryptGetProvParam(prov, PP_ORVEX_PIN_TRIES_LEFT, nullptr, &size, 0));
    EXPECT_EQ(size, sizeof(DWORD));
    BYTE small[2];
    size = sizeof small;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ORVEX_PIN_TRIES_LEFT, small, &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof(DWORD));
    // Read-only: setting it is refused and changes nothing.
    const DWORD more = 100;
    EXPECT_FALSE(
        CryptSetProvParam(prov, PP_ORVEX_PIN_TRIES_LEFT, reinterpret_cast<const BYTE*>(&more), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(triesLeft(), 1u);

    EXPECT_EQ(tryPin("c", "0002"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(triesLeft(), 0u);
    ASSERT_EQ(csp(home, {"unblock", "--container", "c", "--pin-stdin"}, "1234\n").status, 0);
    EXPECT_EQ(triesLeft(), 3u);
    EXPECT_EQ(tryPin("c", "0000"), SCARD_W_WRONG_CHV);
    setLimit(1);  // a limit lowered below the count blocks
    EXPECT_EQ(triesLeft(), 0u);
    setLimit(5);
    EXPECT_EQ(triesLeft(), 4u);
    EXPECT_EQ(tryPin("c", "1234"), 0u);
    EXPECT_EQ(triesLeft(), 5u);
    writeFile(containerDir(home) + "/pin-tries", "garbage\n");  // reads as blocked
    EXPECT_EQ(triesLeft(), 0u);
    // Only a container with a PIN has tries to count.
    create("open", "");
    struct Case {
        const char* container;
        DWORD flags;
    } cases[] = {{"open", CRYPT_SILENT}, {nullptr, CRYPT_VERIFYCONTEXT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container ? c.container : "no container");
        HCRYPTPROV other = 0;
        ASSERT_TRUE(CryptAcquireContextA(&other, c.container, kProvider, 80, c.flags));
        DWORD value = 0, size = sizeof value;
        EXPECT_FALSE(CryptGetProvParam(other, PP_ORVEX_PIN_TRIES_LEFT,
                                       reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
        EXPECT_TRUE(CryptReleaseContext(other, 0));
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}
