// Token keys through real PKCS#11 modules: SoftHSM2 (RSA) and the GOST test
// token (tests/pkcs11), each made afresh by its script. Signatures are checked
// with the openssl command line. Each test runs in a process of its own, so a
// module initialized with one token's configuration never sees another's.
#include "p11/Token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace {

using orvex::p11::Bytes;
using orvex::p11::Failure;
using orvex::p11::KeyType;
using orvex::p11::TokenContext;
using orvex::p11::TokenError;
using orvex::p11::TokenKey;
using test_support::runProgram;
using test_support::TempDir;

const char* const SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so";

SecretString secret(const std::string& text) { return SecretString(text.begin(), text.end()); }

std::string fileBytes(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a call on the token failed with; Failure::Failed with "no failure" noted when it did not.
template <typename Call>
Failure failureOf(Call call) {
    try {
        call();
    } catch (const TokenError& e) {
        return e.failure();
    }
    ADD_FAILURE() << "the call did not fail";
    return Failure::Failed;
}

struct SoftHsm {
    std::string label;
    std::string serial;
    std::string certificate;  // DER, as written to the token
};

// A SoftHSM2 token of its own, seen through the module named by the variable.
SoftHsm makeSoftHsm(const TempDir& dir) {
    const std::string script =
        "source <(\"$0\" \"$1\") && printf '%s\\n' \"$SOFTHSM2_CONF\" \"$LABEL\" \"$SERIAL\" "
        "\"$CERT\"";
    auto made = runProgram({"bash", "-c", script, SOFTHSM_TOKEN_SCRIPT, dir.file("hsm")});
    if (made.status != 0) throw std::runtime_error("softhsm-token.sh: " + made.err);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = made.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(made.out.substr(start, end - start));
    if (lines.size() != 4) throw std::runtime_error("softhsm-token.sh: " + made.out);
    setenv("SOFTHSM2_CONF", lines[0].c_str(), 1);
    return {lines[1], lines[2], test_support::readFile(lines[3])};
}

// The GOST test token's configuration (four keys, PIN 1234, three tries).
std::string makeGostToken(const TempDir& dir) {
    auto made = runProgram({"bash", GOSTTOKEN_MAKE, dir.file("gost")});
    if (made.status != 0) throw std::runtime_error("make-gosttoken.sh: " + made.err);
    std::string conf = made.out.substr(0, made.out.find('\n'));
    setenv("ORVEX_GOSTTOKEN_CONF", conf.c_str(), 1);
    return conf;
}

void useModule(const std::string& module) { setenv("ORVEX_CSP_PKCS11_MODULE", module.c_str(), 1); }

TokenKey onlyKey(const std::string& home) {
    auto listing = orvex::p11::listKeys(home);
    if (listing.keys.size() != 1) throw std::runtime_error("not one token key");
    return listing.keys.front();
}

TokenKey keyNamed(const std::string& home, const std::string& name) {
    for (const TokenKey& k : orvex::p11::listKeys(home).keys)
        if (k.name == name) return k;
    throw std::runtime_error("no token key " + name);
}

// The openssl command line's verdict on a signature of the data by the
// certificate's key: RSA over the SHA-256 of the data, GOST over the data's
// GOST hash in the token's form (s then r).
bool opensslVerifies(const TempDir& dir, const TokenKey& key, const std::string& data,
                     const Bytes& signature) {
    std::string cert = dir.writeFile("cert.der", fileBytes(key.certificate));
    std::string sig = dir.writeFile("sig", fileBytes(signature));
    std::string in = dir.writeFile("data", data);
    std::string pub = dir.file("pub.pem");
    if (key.type == KeyType::Rsa) {
        if (runProgram({"openssl", "x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout",
                        "-out", pub})
                .status != 0)
            return false;
        return runProgram({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, in})
                   .status == 0;
    }
    if (runProgram({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in", cert, "-pubkey",
                    "-noout", "-out", pub})
            .status != 0)
        return false;
    const char* md = key.type == KeyType::Gost2012_512   ? "-md_gost12_512"
                     : key.type == KeyType::Gost2012_256 ? "-md_gost12_256"
                                                         : "-md_gost94";
    return runProgram(
               {"openssl", "dgst", "-engine", "gost", md, "-verify", pub, "-signature", sig, in})
               .status == 0;
}

// The digest the host would give the token for that key.
Bytes tokenInput(const TempDir& dir, const TokenKey& key, const std::string& data) {
    std::string in = dir.writeFile("data", data);
    std::string md = key.type == KeyType::Rsa            ? "-sha256"
                     : key.type == KeyType::Gost2012_512 ? "-md_gost12_512"
                     : key.type == KeyType::Gost2012_256 ? "-md_gost12_256"
                                                         : "-md_gost94";
    auto hashed = runProgram({"openssl", "dgst", "-engine", "gost", md, "-binary", in});
    if (hashed.status != 0) throw std::runtime_error("openssl dgst " + md);
    Bytes digest(hashed.out.begin(), hashed.out.end());
    if (key.type == KeyType::Rsa)
        return orvex::p11::rsaDigestInfo("SHA256", digest.data(), digest.size());
    return digest;
}

Bytes signWith(TokenContext& context, const TempDir& dir, const std::string& data) {
    Bytes input = tokenInput(dir, context.key(), data);
    return context.sign(input.data(), input.size());
}

class P11Token : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ORVEX_CSP_PKCS11_MODULE");
        home_ = dir_.file("home");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    }
    TempDir dir_{"orvex-p11"};
    std::string home_;
};

TEST_F(P11Token, ChooseModules_followsTheVariableTheFileAndTheProxy) {
    const std::string proxy = orvex::p11::proxyModulePath();
    struct Case {
        const char* what;
        const char* conf;  // nullptr: no tokens.conf
        std::vector<std::string> modules;
        bool problem;
    };
    const Case cases[] = {
        {"no file", nullptr, {proxy}, false},
        {"only comments", "# nothing\n\n", {proxy}, false},
        {"off", "off\n", {}, false},
        {"modules", "module /a.so\n  module\t/b c.so  \n", {"/a.so", "/b c.so"}, false},
        {"off wins", "module /a.so\noff\n", {}, false},
        {"a line of nothing known", "modules /a.so\nmodule /b.so\n", {"/b.so"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((home_ + "/tokens.conf").c_str());
        if (c.conf) test_support::writeFile(home_ + "/tokens.conf", c.conf);
        auto choice = orvex::p11::chooseModules(home_);
        EXPECT_EQ(choice.modules, c.modules);
        EXPECT_EQ(!choice.problem.empty(), c.problem) << choice.problem;
    }

    // A file others may write names code the host would run: not followed.
    test_support::writeFile(home_ + "/tokens.conf", "module /a.so\n");
    ASSERT_EQ(chmod((home_ + "/tokens.conf").c_str(), 0664), 0);
    auto writable = orvex::p11::chooseModules(home_);
    EXPECT_TRUE(writable.modules.empty());
    EXPECT_NE(writable.problem.find("writable by others"), std::string::npos) << writable.problem;

    // The variable names the one module, whatever the file says.
    useModule("/tests/module.so");
    EXPECT_EQ(orvex::p11::chooseModules(home_).modules,
              std::vector<std::string>{"/tests/module.so"});
}

TEST_F(P11Token, ListKeys_softHsmToken_givesItsKeyAndCertificateBeforeAnyLogin) {
    SoftHsm hsm = makeSoftHsm(dir_);
    useModule(SOFTHSM_MODULE);
    auto listing = orvex::p11::listKeys(home_);
    ASSERT_EQ(listing.keys.size(), 1u);
    const TokenKey& key = listing.keys.front();
    EXPECT_EQ(key.name, "\\\\.\\" + hsm.label + "\\" + hsm.label);
    EXPECT_EQ(key.tokenSerial, hsm.serial);
    EXPECT_EQ(key.type, KeyType::Rsa);
    EXPECT_EQ(key.id, Bytes{0x01});
    EXPECT_EQ(fileBytes(key.certificate), hsm.certificate);
    EXPECT_TRUE(listing.problems.empty());
}

TEST_F(P11Token, ListKeys_gostToken_givesEachKeyItsTypeInByteOrder) {
    makeGostToken(dir_);
    useModule(GOSTTOKEN_MODULE);
    auto listing = orvex::p11::listKeys(home_);
    struct Expected {
        std::string name;
        KeyType type;
    };
    const std::vector<Expected> expected = {
        {"\\\\.\\Orvex GOST test\\GOST 2001", KeyType::Gost2001},
        {"\\\\.\\Orvex GOST test\\GOST 2012-256", KeyType::Gost2012_256},
        {"\\\\.\\Orvex GOST test\\GOST 2012-512", KeyType::Gost2012_512},
        {"\\\\.\\Orvex GOST test\\RSA 2048", KeyType::Rsa},
    };
    ASSERT_EQ(listing.keys.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(listing.keys[i].name, expected[i].name);
        EXPECT_EQ(listing.keys[i].type, expected[i].type);
        EXPECT_EQ(listing.keys[i].tokenSerial, "GT0001");
    }
}

TEST_F(P11Token, ListKeys_withoutTheVariable_goesThroughTheProxyUnlessTurnedOff) {
    SoftHsm hsm = makeSoftHsm(dir_);
    // SoftHSM2's system module file puts it behind p11-kit's proxy (beside
    // whatever other token the machine has).
    auto listing = orvex::p11::listKeys(home_);
    auto found = std::find_if(listing.keys.begin(), listing.keys.end(),
                              [&](const TokenKey& k) { return k.tokenSerial == hsm.serial; });
    ASSERT_NE(found, listing.keys.end()) << (listing.problems.empty() ? "" : listing.problems[0]);
    EXPECT_EQ(found->tokenLabel, hsm.label);
    EXPECT_EQ(found->module, orvex::p11::proxyModulePath());

    // Signing through the proxy works as directly.
    TokenContext context(*found);
    context.login(secret("1234"));
    EXPECT_TRUE(opensslVerifies(dir_, context.key(), "through the proxy",
                                signWith(context, dir_, "through the proxy")));

    test_support::writeFile(home_ + "/tokens.conf", "off\n");
    EXPECT_TRUE(orvex::p11::listKeys(home_).keys.empty());
    // A module named in the file replaces the proxy.
    test_support::writeFile(home_ + "/tokens.conf",
                            std::string("module ") + GOSTTOKEN_MODULE + "\n");
    makeGostToken(dir_);
    listing = orvex::p11::listKeys(home_);
    ASSERT_EQ(listing.keys.size(), 4u);
    EXPECT_EQ(listing.keys[0].tokenLabel, "Orvex GOST test");
}

TEST_F(P11Token, ListKeys_moduleThatCannotLoad_isAProblemNotACrash) {
    useModule(dir_.writeFile("not-a-module.so", "text"));
    auto listing = orvex::p11::listKeys(home_);
    EXPECT_TRUE(listing.keys.empty());
    ASSERT_EQ(listing.problems.size(), 1u);
    EXPECT_NE(listing.problems[0].find("not-a-module.so"), std::string::npos);
}

TEST(P11Names, NameKeys_addsTheSerialOrIdOnlyWhereNamesWouldClash) {
    auto key = [](std::string token, std::string serial, std::string label, unsigned char id) {
        TokenKey k;
        k.tokenLabel = std::move(token);
        k.tokenSerial = std::move(serial);
        k.label = std::move(label);
        k.id = {id};
        return k;
    };
    std::vector<TokenKey> keys = {
        key("Card", "S2", "Sign", 1), key("Card", "S1", "Sign", 1), key("Other", "S3", "b", 1),
        key("Other", "S3", "a", 2),   key("Other", "S3", "a", 3),   key("Other", "S3", "B", 4),
    };
    orvex::p11::nameKeys(keys);
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const TokenKey& k : keys) names.push_back(k.name);
    // Byte order: upper case before lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"\\\\.\\Card-S1\\Sign", "\\\\.\\Card-S2\\Sign",
                                               "\\\\.\\Other\\B", "\\\\.\\Other\\a-02",
                                               "\\\\.\\Other\\a-03", "\\\\.\\Other\\b"}));
}

TEST_F(P11Token, Sign_eachKeyType_verifiesWithOpenssl) {
    makeGostToken(dir_);
    useModule(GOSTTOKEN_MODULE);
    const std::string data = "a document to sign\n";
    for (const TokenKey& key : orvex::p11::listKeys(home_).keys) {
        SCOPED_TRACE(key.name);
        TokenContext context(key);
        context.login(secret("1234"));
        Bytes signature = signWith(context, dir_, data);
        EXPECT_TRUE(opensslVerifies(dir_, key, data, signature));
        EXPECT_FALSE(opensslVerifies(dir_, key, data + "!", signature));
        if (key.type != KeyType::Rsa) {
            // s and r swapped is not the signature: the halves' order matters.
            const auto half = static_cast<std::ptrdiff_t>(signature.size() / 2);
            Bytes swapped(signature.begin() + half, signature.end());
            swapped.insert(swapped.end(), signature.begin(), signature.begin() + half);
            EXPECT_FALSE(opensslVerifies(dir_, key, data, swapped));
        }
    }

    SoftHsm hsm = makeSoftHsm(dir_);
    useModule(SOFTHSM_MODULE);
    TokenContext rsa(onlyKey(home_));
    rsa.login(secret("1234"));
    EXPECT_TRUE(opensslVerifies(dir_, rsa.key(), data, signWith(rsa, dir_, data)));
}

TEST_F(P11Token, Sign_withoutAPin_isRefusedEvenWhileAnotherContextIsLoggedIn) {
    SoftHsm hsm = makeSoftHsm(dir_);
    useModule(SOFTHSM_MODULE);
    TokenKey key = onlyKey(home_);
    TokenContext first(key);
    TokenContext second(key);
    first.login(secret("1234"));
    Bytes input = tokenInput(dir_, key, "data");
    EXPECT_EQ(failureOf([&] { second.sign(input.data(), input.size()); }), Failure::NotLoggedIn);
    EXPECT_FALSE(second.loggedIn());
}

// The token shares one login among all sessions of the process and answers a
// second C_Login without looking at the PIN: the contexts must check it.
void sharedLoginChecksEveryPin(const TempDir& dir, const TokenKey& key) {
    auto first = std::make_unique<TokenContext>(key);
    first->login(secret("1234"));
    TokenContext second(key);
    EXPECT_EQ(failureOf([&] { second.login(secret("9999")); }), Failure::WrongPin);
    EXPECT_EQ(failureOf([&] { second.login(secret("12345")); }), Failure::WrongPin);
    EXPECT_FALSE(second.loggedIn());
    second.login(secret("1234"));
    // Releasing one context leaves the other logged in.
    first.reset();
    EXPECT_TRUE(second.loggedIn());
    EXPECT_TRUE(opensslVerifies(dir, key, "shared", signWith(second, dir, "shared")));
    // A PIN given again is checked again.
    EXPECT_EQ(failureOf([&] { second.login(secret("0000")); }), Failure::WrongPin);
    EXPECT_FALSE(second.loggedIn());
}

TEST_F(P11Token, Login_comparedPins_areNoUnlimitedGuesses) {
    makeGostToken(dir_);
    useModule(GOSTTOKEN_MODULE);
    TokenKey key = keyNamed(home_, "\\\\.\\Orvex GOST test\\GOST 2012-256");
    auto first = std::make_unique<TokenContext>(key);
    first->login(secret("1234"));
    TokenContext guesser(key);
    // The token counts none of these: it is logged in and does not look.
    for (const char* guess : {"0000", "1111", "2222"})
        EXPECT_EQ(failureOf([&] { guesser.login(secret(guess)); }), Failure::WrongPin) << guess;
    // Then not even the right PIN is compared...
    EXPECT_EQ(failureOf([&] { guesser.login(secret("1234")); }), Failure::WrongPin);
    EXPECT_TRUE(first->loggedIn());
    // ...until the login ends and the token checks (and counts) PINs itself again.
    first.reset();
    guesser.login(secret("1234"));
    EXPECT_TRUE(guesser.loggedIn());
}

TEST_F(P11Token, Login_secondContextWithAWrongPin_isRefusedOnBothTokens) {
    {
        SCOPED_TRACE("SoftHSM2");
        makeSoftHsm(dir_);
        useModule(SOFTHSM_MODULE);
        sharedLoginChecksEveryPin(dir_, onlyKey(home_));
    }
    {
        SCOPED_TRACE("GOST test token");
        makeGostToken(dir_);
        useModule(GOSTTOKEN_MODULE);
        sharedLoginChecksEveryPin(dir_, keyNamed(home_, "\\\\.\\Orvex GOST test\\GOST 2012-256"));
    }
}

TEST_F(P11Token, Login_wrongPins_areCountedByTheTokenUntilItLocks) {
    makeGostToken(dir_);
    useModule(GOSTTOKEN_MODULE);
    TokenKey key = keyNamed(home_, "\\\\.\\Orvex GOST test\\GOST 2012-512");
    {
        // After the last context logged out, the token checks the PIN itself again.
        TokenContext earlier(key);
        earlier.login(secret("1234"));
    }
    TokenContext context(key);
    EXPECT_FALSE(context.pinState().countLow);
    EXPECT_EQ(failureOf([&] { context.login(secret("0000")); }), Failure::WrongPin);
    EXPECT_TRUE(context.pinState().countLow);
    EXPECT_FALSE(context.pinState().finalTry);
    EXPECT_EQ(failureOf([&] { context.login(secret("0000")); }), Failure::WrongPin);
    EXPECT_TRUE(context.pinState().finalTry);
    EXPECT_EQ(failureOf([&] { context.login(secret("0000")); }), Failure::PinLocked);
    EXPECT_TRUE(context.pinState().locked);
    // Locked: the right PIN no longer opens it, in this process or the next.
    EXPECT_EQ(failureOf([&] { context.login(secret("1234")); }), Failure::PinLocked);
    EXPECT_FALSE(context.loggedIn());
}

TEST_F(P11Token, RemovedToken_failsEveryCallWithTokenGoneAndComesBackFresh) {
    std::string conf = makeGostToken(dir_);
    useModule(GOSTTOKEN_MODULE);
    TokenKey key = keyNamed(home_, "\\\\.\\Orvex GOST test\\GOST 2012-256");
    TokenContext context(key);
    context.login(secret("1234"));
    Bytes input = tokenInput(dir_, key, "data");
    ASSERT_EQ(std::rename(conf.c_str(), (conf + ".out").c_str()), 0);

    EXPECT_EQ(failureOf([&] { context.sign(input.data(), input.size()); }), Failure::TokenGone);
    EXPECT_EQ(failureOf([&] { context.pinState(); }), Failure::TokenGone);
    EXPECT_EQ(failureOf([&] { TokenContext another(key); }), Failure::TokenGone);
    EXPECT_TRUE(orvex::p11::listKeys(home_).keys.empty());

    // Put back, it is a fresh token: the old context's login is gone, a new one
    // logs in, and its PIN is checked by the token rather than compared.
    ASSERT_EQ(std::rename((conf + ".out").c_str(), conf.c_str()), 0);
    EXPECT_FALSE(context.loggedIn());
    TokenContext fresh(key);
    EXPECT_EQ(failureOf([&] { fresh.login(secret("0000")); }), Failure::WrongPin);
    EXPECT_TRUE(fresh.pinState().countLow);
    fresh.login(secret("1234"));
    EXPECT_TRUE(opensslVerifies(dir_, key, "again", signWith(fresh, dir_, "again")));
}

}  // namespace
