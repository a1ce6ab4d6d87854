// Keys on PKCS#11 tokens through the real host: a SoftHSM2 token with an RSA
// key and the GOST test token of tests/pkcs11 (GOST R 34.10-2001, 2012-256 and
// 2012-512), each made afresh by its script and named to the provider with
// ORVEX_CSP_PKCS11_MODULE. Every signature is checked by the openssl command
// line against the certificate the token holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const std::string kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kWrong =
    "Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.";
const std::string kBlocked =
    "Error 0x8010006C - The card cannot be accessed because the maximum number of PIN entry "
    "attempts has been reached.";
const std::string kNoKeyset = "Error 0x80090016 - Keyset does not exist";

std::string listRequest(const std::string& provider) {
    return request({{"requestAction", "getListContainer"}, {"providerName", provider}});
}

std::string tokenContainer(const std::string& tokenLabel, const std::string& keyLabel) {
    return "\\\\.\\" + tokenLabel + "\\" + keyLabel;
}

double openedHandle(HostProcess& host, const std::string& container, const std::string& provider,
                    const std::string& pin) {
    const std::string opened = host.request(openProviderRequest(container, provider, pin));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    EXPECT_NE(handle, 0) << opened;
    return handle;
}

// What `pkcs11-tool -T` says of the token's flags.
std::string tokenFlags(const std::vector<std::string>& env, const std::string& module) {
    CommandResult shown = runCommand({"pkcs11-tool", "--module", module, "-T"}, "", env);
    const std::size_t at = shown.out.find("token flags");
    return at == std::string::npos ? shown.out
                                   : shown.out.substr(at, shown.out.find('\n', at) - at);
}

class SoftHsmContainers : public ::testing::Test {
protected:
    void SetUp() override {
        CommandResult made = runCommand(
            {"bash", "-c",
             "source <(\"$0\" \"$1\") && printf '%s\\n' \"$SOFTHSM2_CONF\" \"$LABEL\" \"$CERT\"",
             SOFTHSM_TOKEN_SCRIPT, csp.files().file("hsm")});
        ASSERT_EQ(made.status, 0) << made.err;
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = made.out.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(made.out.substr(start, end - start));
        ASSERT_EQ(lines.size(), 3u) << made.out;
        conf_ = lines[0];
        label_ = lines[1];
        certificate_ = readFile(lines[2]);
        ASSERT_FALSE(certificate_.empty());
        env_ = csp.env();
        env_.push_back("SOFTHSM2_CONF=" + conf_);
        env_.push_back("ORVEX_CSP_PKCS11_MODULE=" + kSoftHsmModule);
    }
    std::string container() const { return tokenContainer(label_, label_); }

    CspHome csp;
    std::string conf_, label_, certificate_;
    std::vector<std::string> env_;
};

class GostTokenContainers : public ::testing::Test {
protected:
    void SetUp() override {
        CommandResult made = runCommand({"bash", GOSTTOKEN_MAKE, csp.files().file("gost")});
        ASSERT_EQ(made.status, 0) << made.err;
        conf_ = made.out.substr(0, made.out.find('\n'));
        env_ = csp.env();
        env_.push_back("ORVEX_GOSTTOKEN_CONF=" + conf_);
        env_.push_back(std::string("ORVEX_CSP_PKCS11_MODULE=") + GOSTTOKEN_MODULE);
    }
    // The certificate (DER) the token holds for a key of make-gosttoken.sh.
    std::string certificate(const std::string& name) const {
        return readFile(csp.files().file("gost/" + name + ".cert.der"));
    }

    CspHome csp;
    std::string conf_;
    std::vector<std::string> env_;
};

}  // namespace

TEST_F(SoftHsmContainers, listed_afterTheFileContainers_byBothRsaProviders_andByTheTool) {
    csp.createContainer("zz-file", 24);
    csp.createContainer("aa-file", 1);
    HostProcess host(env_);
    EXPECT_EQ(dataString(host.request(listRequest(providerName(1))), "containers"),
              "aa-file;" + container());
    EXPECT_EQ(dataString(host.request(
                             listRequest("Microsoft Enhanced RSA and AES Cryptographic Provider")),
                         "containers"),
              "zz-file;" + container());
    // A GOST provider has no RSA key to offer.
    EXPECT_FALSE(dataHas(host.request(listRequest(providerName(80))), "containers"));

    CommandResult listed =
        runCommand({ORVEX_CSP_TOOL_PATH, "--home", csp.home(), "list"}, "", env_);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("1\t" + container() + "\ttoken\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("24\t" + container() + "\ttoken\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1\taa-file\n"), std::string::npos) << listed.out;
}

TEST_F(SoftHsmContainers, certificate_comesFromTheTokenWithoutAPin_eitherWay) {
    for (const std::string storage : {"", "STORAGE"}) {
        SCOPED_TRACE("storage type \"" + storage + "\"");
        HostProcess host(env_);
        const std::string answer =
            host.request(certificateRequest(container(), providerName(1), "", storage));
        EXPECT_EQ(answeredCertificate(answer), certificate_);
    }
    // No PIN was tried: the token counts no wrong one.
    EXPECT_EQ(tokenFlags(env_, kSoftHsmModule).find("count low"), std::string::npos);
}

TEST_F(SoftHsmContainers, wrongPinCountedByTheToken_rightPinSignsRawAndPkcs7) {
    const std::string file = csp.files().writeRandomFile("data.bin", 3000);
    HostProcess host(env_);
    const std::string refused =
        host.request(openProviderRequest(container(), providerName(1), "0000"));
    EXPECT_EQ(dataString(refused, "description"), kWrong) << refused;
    EXPECT_NE(tokenFlags(env_, kSoftHsmModule).find("user PIN count low"), std::string::npos);
    // The token keeps the count: the provider home gets no container files.
    EXPECT_TRUE(test_support::entries(csp.home() + "/containers").empty());

    const double handle = openedHandle(host, container(), providerName(1), "1234");
    const std::string raw = answeredSignature(
        host.request(signatureRequestOnHandle(handle, providerName(1), file, "")));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(1, certificate_, file, raw, &details)) << details;
    const std::string message = answeredSignature(
        host.request(signatureRequestOnHandle(handle, providerName(1), file, "PKCS#7")));
    EXPECT_TRUE(verifyCmsSignature(message, file, certificate_, &details)) << details;
    expectClosed(host, handle);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

TEST_F(SoftHsmContainers, secondContextWithAWrongPin_isRefusedWhileTheFirstIsLoggedIn) {
    const std::string file = csp.files().writeRandomFile("data.bin", 100);
    HostProcess host(env_);
    const double first = openedHandle(host, container(), providerName(1), "1234");
    // The token would take any PIN now (it is logged in): the provider checks it.
    for (const char* guess : {"0000", "12345"}) {
        const std::string refused =
            host.request(openProviderRequest(container(), providerName(1), guess));
        EXPECT_EQ(dataString(refused, "description"), kWrong) << guess << ": " << refused;
    }
    const double second = openedHandle(host, container(), providerName(1), "1234");
    // Closing the first leaves the second logged in.
    expectClosed(host, first);
    const std::string raw = answeredSignature(
        host.request(signatureRequestOnHandle(second, providerName(1), file, "")));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(1, certificate_, file, raw, &details)) << details;
    expectClosed(host, second);
}

TEST_F(SoftHsmContainers, tokenMissing_isAClearErrorAndTheHostGoesOn) {
    {
        HostProcess present(env_);
        EXPECT_EQ(dataString(present.request(listRequest(providerName(1))), "containers"),
                  container());
    }
    // The token's folder emptied: SoftHSM2 then shows no token at all.
    test_support::removeTree(csp.files().file("hsm/tokens"));
    ASSERT_EQ(std::system(("mkdir -p '" + csp.files().file("hsm/tokens") + "'").c_str()), 0);
    HostProcess host(env_);
    EXPECT_FALSE(dataHas(host.request(listRequest(providerName(1))), "containers"));
    const std::string refused =
        host.request(openProviderRequest(container(), providerName(1), "1234"));
    EXPECT_EQ(dataString(refused, "description"), kNoKeyset) << refused;
    const std::string cert = host.request(certificateRequest(container(), providerName(1), "", ""));
    EXPECT_EQ(dataString(cert, "description"), kNoKeyset) << cert;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(TwoTokens, sharingALabel_areToldApartByTheirSerials_andEachSignsWithItsOwnKey) {
    CspHome csp;
    // A second SoftHSM2 token of the same label beside the fixture's, its key
    // and certificate written with pkcs11-tool into the slot of its serial.
    const std::string script = R"(set -e
dir=$1
source <("$0" "$dir/hsm" Twin 1234)
export SOFTHSM2_CONF
softhsm2-util --init-token --free --label Twin --so-pin 87654321 --pin 1234 >/dev/null
slot=$(pkcs11-tool --module "$MODULE" -L | awk -v s="$SERIAL" '
    /^Slot [0-9]+ \(/ { slot = $3; gsub(/[():]/, "", slot) }
    /serial num/ && $4 != s && $4 != "" { print slot " " $4; exit }')
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=twin2 -keyout k2.pem -outform DER \
    -out c2.der 2>/dev/null
openssl pkey -in k2.pem -outform DER -out k2.der
openssl pkey -in k2.pem -pubout -outform DER -out p2.der
for object in "k2.der privkey" "p2.der pubkey" "c2.der cert"; do
    set -- $object
    pkcs11-tool --module "$MODULE" --slot "${slot% *}" --login --pin 1234 --write-object "$1" \
        --type "$2" --id 01 --label "Twin key" >/dev/null 2>&1
done
rm -f k2.pem k2.der
printf '%s\n' "$SOFTHSM2_CONF" "$SERIAL" "$CERT" "${slot#* }" "$dir/c2.der"
)";
    CommandResult made =
        runCommand({"bash", "-c", script, SOFTHSM_TOKEN_SCRIPT, csp.files().path()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = made.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(made.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 5u) << made.out;
    std::vector<std::string> env = csp.env();
    env.push_back("SOFTHSM2_CONF=" + lines[0]);
    env.push_back("ORVEX_CSP_PKCS11_MODULE=" + kSoftHsmModule);
    struct Key {
        std::string name;
        std::string certificate;
    };
    std::vector<Key> keys = {{tokenContainer("Twin-" + lines[1], "Twin"), readFile(lines[2])},
                             {tokenContainer("Twin-" + lines[3], "Twin key"), readFile(lines[4])}};
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.name < b.name; });

    HostProcess host(env);
    EXPECT_EQ(dataString(host.request(listRequest(providerName(1))), "containers"),
              keys[0].name + ";" + keys[1].name);
    const std::string file = csp.files().writeRandomFile("data.bin", 200);
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        const std::string raw = answeredSignature(
            host.request(signatureRequest(key.name, providerName(1), "1234", file)));
        std::string details;
        EXPECT_TRUE(verifyRawSignature(1, key.certificate, file, raw, &details)) << details;
        // Not the other token's key.
        const Key& other = &key == &keys[0] ? keys[1] : keys[0];
        EXPECT_FALSE(verifyRawSignature(1, other.certificate, file, raw));
    }
}

TEST_F(GostTokenContainers, eachGostType_listedOpenedAndSigningRawAndPkcs7) {
    struct Case {
        int type;
        const char* label;  // CKA_LABEL, as make-gosttoken.sh gives it
        const char* cert;
    };
    const std::string file = csp.files().writeRandomFile("data.bin", 5000);
    for (const Case& c : {Case{75, "GOST 2001", "gost2001"}, Case{80, "GOST 2012-256", "gost256"},
                          Case{81, "GOST 2012-512", "gost512"}}) {
        SCOPED_TRACE(c.label);
        const std::string name = tokenContainer("Orvex GOST test", c.label);
        HostProcess host(env_);
        // Only the key of the type's own kind.
        EXPECT_EQ(dataString(host.request(listRequest(providerName(c.type))), "containers"), name);
        const double handle = openedHandle(host, name, providerName(c.type), "1234");
        const std::string raw = answeredSignature(
            host.request(signatureRequestOnHandle(handle, providerName(c.type), file, "")));
        std::string details;
        EXPECT_TRUE(verifyRawSignature(c.type, certificate(c.cert), file, raw, &details))
            << details;
        const std::string message = answeredSignature(
            host.request(signatureRequestOnHandle(handle, providerName(c.type), file, "PKCS#7")));
        EXPECT_TRUE(verifyCmsSignature(message, file, certificate(c.cert), &details)) << details;
        expectClosed(host, handle);
    }
}

TEST_F(GostTokenContainers, tokensOwnCounter_locksAfterItsTries_notTheProvidersLimit) {
    // The provider's own limit would block at once; the token allows three tries.
    test_support::writeFile(csp.home() + "/settings.conf", "pin-retries 1\n");
    const std::string name = tokenContainer("Orvex GOST test", "GOST 2012-256");
    HostProcess host(env_);
    for (const char* guess : {"0000", "1111"}) {
        const std::string refused =
            host.request(openProviderRequest(name, providerName(80), guess));
        EXPECT_EQ(dataString(refused, "description"), kWrong) << refused;
    }
    for (const char* pin : {"2222", "1234"}) {
        const std::string refused = host.request(openProviderRequest(name, providerName(80), pin));
        EXPECT_EQ(dataString(refused, "description"), kBlocked) << refused;
    }
}

TEST_F(GostTokenContainers, removedMidway_failsTheSignatureWithoutACrash) {
    const std::string name = tokenContainer("Orvex GOST test", "GOST 2012-512");
    const std::string file = csp.files().writeRandomFile("data.bin", 100);
    HostProcess host(env_);
    const double handle = openedHandle(host, name, providerName(81), "1234");
    ASSERT_EQ(std::rename(conf_.c_str(), (conf_ + ".out").c_str()), 0);
    for (const char* type : {"", "PKCS#7"}) {
        const std::string refused =
            host.request(signatureRequestOnHandle(handle, providerName(81), file, type));
        EXPECT_EQ(dataString(refused, "result"), "error") << refused;
        EXPECT_EQ(dataString(refused, "description").value_or("").rfind("Error 0x8009000D - ", 0),
                  0u)
            << refused;
    }
    EXPECT_FALSE(dataHas(host.request(listRequest(providerName(81))), "containers"));
    expectClosed(host, handle);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
