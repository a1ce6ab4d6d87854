// The "CAdES-BES" form of getSignature through the real host, for RSA (type 24)
// and the three GOST types: openssl's CAdES check accepts the message, which
// means the signing-certificate-v2 attribute names the certificate that signed
// (its hash by the message's digest, its issuer and serial), for the container's
// self-signed certificate and for one a CA issued into "MY". Other spellings
// keep the raw form.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

struct Kind {
    int type;
    const char* provider;
    const char*
        digestName;  // how openssl prints the attribute's hash algorithm; "" for the default
};

// Cases print by name, not as bytes.
void PrintTo(const Kind& value, std::ostream* os) { *os << "type" << value.type; }
const Kind kinds[] = {
    {24, "Microsoft Enhanced RSA and AES Cryptographic Provider", ""},
    {75, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", "GOST R 34.11-94"},
    {80, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
     "GOST R 34.11-2012 with 256 bit hash"},
    {81, "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
     "GOST R 34.11-2012 with 512 bit hash"},
};

// openssl cms -verify -cades over the file, chain included.
bool verifiesAsCades(const std::string& message, const std::string& file,
                     const std::string& trustPem, std::string* details = nullptr) {
    TempDir dir;
    const std::string path = dir.writeFile("message.p7s", message);
    CommandResult verify = runCommand({"openssl", "cms", "-verify", "-cades", "-engine", "gost",
                                       "-binary", "-inform", "DER", "-in", path, "-content", file,
                                       "-CAfile", trustPem, "-out", "/dev/null"});
    if (details) *details = verify.out + verify.err;
    return verify.status == 0;
}

// The lines openssl prints for the ESSCertIDv2 of the signing-certificate-v2
// attribute, from its first field (depth 3) on; "" when there is none.
std::string certificateIdPrint(const std::string& print) {
    const std::size_t at = print.find("signingCertificateV2");
    if (at == std::string::npos) return "";
    const std::size_t field = print.find("d=3", at);
    if (field == std::string::npos) return "";
    return print.substr(field, print.find("signatureAlgorithm", field) - field);
}

class CadesSignature : public ::testing::TestWithParam<Kind> {
protected:
    // One container per type with its self-signed certificate, and for each
    // key a certificate of one RSA CA in "MY" with a serial whose top bit is
    // set: DER needs a zero octet before it, which a reversed or re-encoded
    // serial loses.
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        ca_ = new TempDir;
        const std::string caKey = ca_->path() + "/ca.key";
        caPem_ = ca_->path() + "/ca.pem";
        CommandResult ca =
            runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        caKey, "-out", caPem_, "-subj", "/CN=Orvex CAdES Test CA", "-days", "2"});
        ASSERT_EQ(ca.status, 0) << ca.err;
        for (const Kind& kind : kinds) {
            const std::string name = container(kind);
            csp_->createContainer(name, kind.type, kPin);
            selfSigned_[kind.type] = csp_->exportCertificatePem(name);
            const std::string req = ca_->path() + "/" + name + ".req";
            const std::string cert = ca_->path() + "/" + name + ".pem";
            CommandResult csr =
                csp_->tool({"request", "--container", name, "--key", "signature", "--subject",
                            "CN=Issued " + name, "--out", req, "--pin-stdin"},
                           kPin + "\n");
            ASSERT_EQ(csr.status, 0) << csr.err;
            CommandResult sign = runCommand({"openssl", "x509", "-req", "-engine", "gost", "-in",
                                             req, "-CA", caPem_, "-CAkey", caKey, "-set_serial",
                                             "0x80F1E2D3C4B5A6" + std::to_string(kind.type),
                                             "-days", "2", "-out", cert});
            ASSERT_EQ(sign.status, 0) << sign.err;
            csp_->installCertificateFile(cert);
        }
    }
    static void TearDownTestSuite() {
        delete csp_;
        delete ca_;
        csp_ = nullptr;
        ca_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(csp_, nullptr); }

    static std::string container(const Kind& kind) { return "c" + std::to_string(kind.type); }

    inline static CspHome* csp_ = nullptr;
    inline static TempDir* ca_ = nullptr;
    inline static std::string caPem_;
    inline static std::map<int, std::string> selfSigned_;
};

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    return "type" + std::to_string(info.param.type);
}

}  // namespace

TEST_P(CadesSignature, containerAndStore_openSslAcceptsTheSigningCertificate) {
    const Kind& kind = GetParam();
    const std::string file = csp_->files().writeRandomFile("content.bin", 70000);
    const std::string empty = csp_->files().writeFile("empty.bin", "");
    const std::string other = csp_->files().writeFile("other.bin", "not the signed content");
    struct Way {
        const char* storage;
        std::string trust;
    };
    const Way ways[] = {{"", selfSigned_[kind.type]}, {"STORAGE", caPem_}};
    HostProcess host(csp_->env());
    for (const Way& way : ways) {
        for (const std::string& signedFile : {file, empty}) {
            SCOPED_TRACE(std::string("storage \"") + way.storage + "\", " + signedFile);
            const std::string message = answeredSignature(host.request(signatureRequest(
                container(kind), kind.provider, kPin, signedFile, "CAdES-BES", way.storage)));
            ASSERT_FALSE(message.empty());
            std::string details;
            EXPECT_TRUE(verifiesAsCades(message, signedFile, way.trust, &details)) << details;
            EXPECT_FALSE(verifiesAsCades(message, other, way.trust));

            const std::string print = printCms(message);
            EXPECT_NE(print.find("eContent: <ABSENT>"), std::string::npos) << print;
            const std::string id = certificateIdPrint(print);
            ASSERT_FALSE(id.empty()) << print;
            // SHA-256 is the field's default, which DER leaves out; any other
            // digest is named.
            const std::string firstField = id.substr(0, id.find('\n'));
            if (*kind.digestName == '\0') {
                EXPECT_NE(firstField.find("OCTET STRING"), std::string::npos) << id;
            } else {
                EXPECT_NE(firstField.find("SEQUENCE"), std::string::npos) << id;
                EXPECT_NE(id.find(std::string(":") + kind.digestName + "\n"), std::string::npos)
                    << id;
            }
        }
    }
    EXPECT_TRUE(csp_->openObjects().empty()) << csp_->openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, CadesSignature, ::testing::ValuesIn(kinds), kindName);

// Only the exact name selects the form: every other spelling signs raw, as any
// unknown signature type always has, and a PKCS#7 stays without the attribute.
TEST(CadesSignatureType, otherSpellingsSignRaw_pkcs7HasNoSigningCertificate) {
    CspHome csp;
    csp.createContainer("c80", 80, kPin);
    const std::string provider = providerName(80);
    const std::string certificate = csp.exportCertificate("c80");
    const std::string file = csp.files().writeRandomFile("data.bin", 3000);
    HostProcess host(csp.env());
    for (const char* type : {"cades-bes", "CAdES", "CAdES-BES ", "CAdES-B", "CADES-BES"}) {
        SCOPED_TRACE(type);
        const std::string signature =
            answeredSignature(host.request(signatureRequest("c80", provider, kPin, file, type)));
        std::string details;
        EXPECT_TRUE(verifyRawSignature(80, certificate, file, signature, &details)) << details;
    }
    const std::string pkcs7 =
        answeredSignature(host.request(signatureRequest("c80", provider, kPin, file, "PKCS#7")));
    EXPECT_EQ(printCms(pkcs7).find("signingCertificateV2"), std::string::npos);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
