// The diagnostic records of the operations, read back from a real log file while
// the operations run against the software provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crypto/DataSigned.h"
#include "log/Log.h"
#include "tests/support/CspHome.h"
#include "text/Utf.h"

using orvex::DataSigned;

namespace {

struct LogRecord {
    std::string severity;
    std::string message;
};

// Splits the text log into records; a record may span lines (a provider text
// that ends in a line break).
std::vector<LogRecord> readLog(const std::string& path) {
    static const std::regex head(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\w+)\s+\[\d+\] \[.*?@\d+\] )");
    std::vector<LogRecord> records;
    const std::string text = readFile(path);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        std::smatch match;
        if (std::regex_search(line, match, head)) {
            records.push_back({match[1], line.substr(match.length(0))});
        } else if (!records.empty()) {
            records.back().message += "\n" + line;
        }
        at = end + 1;
    }
    return records;
}

class Traces : public ::testing::Test {
protected:
    void SetUp() override {
        // The provider reads its home on every call; this process signs only here.
        setenv("ORVEX_CSP_HOME", csp.home().c_str(), 1);
        logPath = csp.files().path() + "/host.log";
        plog::init(plog::debug, logPath.c_str());
    }
    void TearDown() override { plog::init(plog::none, (logPath + ".off").c_str()); }

    // The messages of the records, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (auto& record : readLog(logPath)) result.push_back(record.message);
        return result;
    }
    // Expects the messages to appear in this order (others may come between).
    void expectInOrder(const std::vector<std::string>& expected) const {
        const auto all = messages();
        auto at = all.begin();
        for (const auto& message : expected) {
            at = std::find(at, all.end(), message);
            ASSERT_NE(at, all.end()) << "missing or out of order: \"" << message << "\"";
            ++at;
        }
    }

    CspHome csp;
    std::string logPath;
};

const std::wstring kGost2012 = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

}  // namespace

TEST_F(Traces, openProvider_tracesEachStep_andNeverThePin) {
    const std::string pin = "Pin-7Zq-secret";
    const std::string wrongPin = "Wrong-Q9x-secret";
    csp.createContainer("c1", 80, pin);

    std::wstring description;
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(DataSigned::openProvider(L"c1", kGost2012, toUtf16(pin), description, &handle))
        << toUtf8(description);
    EXPECT_EQ(description, L"");
    const std::string name = toUtf8(kGost2012);
    expectInOrder({"Start openProvider...", "Container name: c1", "Provider alias: " + name,
                   "Password: is exist", "Provider name: " + name, "Provider type: 80",
                   "Start CryptAcquireContext...", "CryptAcquireContext success...",
                   "Start CryptSetProvParam(PP_SIGNATURE_PIN)...",
                   "CryptSetProvParam(PP_SIGNATURE_PIN) success...",
                   "Handle provider: " + std::to_string(handle), "openProvider success..."});
    ASSERT_TRUE(DataSigned::closeProvider(handle, description));

    // A refused PIN: the signature PIN's refusal is only traced, the key-exchange
    // one's is the error, and the context does not survive.
    HCRYPTPROV refused = 12345;
    EXPECT_FALSE(
        DataSigned::openProvider(L"c1", kGost2012, toUtf16(wrongPin), description, &refused));
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(description.rfind(L"Error 0x", 0), 0u) << toUtf8(description);
    const auto records = readLog(logPath);
    auto hasRecord = [&](const std::string& severity, const std::string& prefix) {
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.severity == severity && r.message.rfind(prefix, 0) == 0;
        });
    };
    EXPECT_TRUE(hasRecord("DEBUG", "CryptSetProvParam(PP_SIGNATURE_PIN): Error 0x"));
    EXPECT_FALSE(hasRecord("ERROR", "CryptSetProvParam(PP_SIGNATURE_PIN)"));
    EXPECT_TRUE(
        hasRecord("ERROR", "CryptSetProvParam(PP_KEYEXCHANGE_PIN): " + toUtf8(description)));

    // Empty fields are traced as such; without a PIN no PIN step is traced at all.
    const std::size_t before = messages().size();
    EXPECT_FALSE(DataSigned::openProvider(L"", kGost2012, L"", description, &handle));
    auto after = messages();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(after,
              (std::vector<std::string>{
                  "Start openProvider...", "Container name: is empty", "Provider alias: " + name,
                  "Password: is empty", "Provider name: " + name, "Provider type: 80",
                  "Start CryptAcquireContext...", "CryptAcquireContext: " + toUtf8(description)}));

    const std::string log = readFile(logPath);
    EXPECT_EQ(log.find(pin), std::string::npos);
    EXPECT_EQ(log.find(wrongPin), std::string::npos);
}

TEST_F(Traces, signDataRaw_logsTheSignatureAndItsReversal) {
    csp.createContainer("c1", 80);
    const std::string file = csp.files().writeFile("data.txt", "hello");
    std::wstring description;
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(DataSigned::openProvider(L"c1", kGost2012, L"", description, &handle));

    BYTE* signature = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(DataSigned::signDataRaw(handle, file.c_str(), DataSigned::checkHashAlg(kGost2012),
                                        &signature, &length, description))
        << toUtf8(description);
    std::unique_ptr<BYTE[]> owned(signature);
    DataSigned::closeProvider(handle, description);
    ASSERT_EQ(length, 64u);

    std::string written, inverted;
    for (const auto& message : messages()) {
        if (message.rfind("Signature: ", 0) == 0) written = message.substr(11);
        if (message.rfind("Invert signature: ", 0) == 0) inverted = message.substr(18);
    }
    ASSERT_EQ(written.size(), 128u);
    // The page gets the bytes in the reverse of the order the provider wrote them.
    std::string reversed;
    for (std::size_t i = written.size(); i >= 2; i -= 2) reversed += written.substr(i - 2, 2);
    EXPECT_EQ(inverted, reversed);
    EXPECT_EQ(DataSigned::hexStr(owned.get(), static_cast<int>(length)), inverted);
    expectInOrder({"Start CryptCreateHash...", "CryptCreateHash success...",
                   "Start CryptHashData...", "File size = 5", "CryptHashData success...",
                   "Read data size = 5", "Start CryptSignHash(size)...",
                   "CryptSignHash key is AT_SIGNATURE...", "CryptSignHash(size) success...",
                   "Signature size = 64", "Start CryptSignHash...", "CryptSignHash success..."});
}
