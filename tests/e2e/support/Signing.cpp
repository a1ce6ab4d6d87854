#include "tests/e2e/support/Signing.h"

#include <filesystem>
#include <fstream>

#include "tests/e2e/support/AnswerReader.h"

std::string signingContainer(int type) { return "k" + std::to_string(type); }
std::string exchangeContainer(int type) { return "x" + std::to_string(type); }

std::size_t okCalls(const CspHome& csp, const std::string& function) {
    std::size_t n = 0;
    for (const auto& call : csp.calls(function)) n += call.ok;
    return n;
}

std::string writeSparseFile(const TempDir& dir, const std::string& name, std::uintmax_t size) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path;
}

std::string openProviderRequest(const std::string& container, const std::string& provider,
                                const std::string& password) {
    return request({{"requestAction", "openCryptoProvider"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password}});
}

void expectClosed(HostProcess& host, double handle) {
    const std::string closed = host.request(
        request({{"requestAction", "closeCryptoProvider"}, Member::num("handleProvider", handle)}));
    EXPECT_EQ(dataString(closed, "result"), "success") << closed;
}

std::string certificateRequest(const std::string& container, const std::string& provider,
                               const std::string& password, const std::string& storageType) {
    return request({{"requestAction", "getCertificate"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password},
                    {"storageType", storageType}});
}

std::string signatureRequest(const std::string& container, const std::string& provider,
                             const std::string& password, const std::string& file,
                             const std::string& signatureType) {
    return request({{"requestAction", "getSignature"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password},
                    {"fileDataPath", file},
                    {"signatureType", signatureType}});
}

std::string signatureRequest(const std::string& container, const std::string& provider,
                             const std::string& password, const std::string& file,
                             const std::string& signatureType, const std::string& storageType) {
    return request({{"requestAction", "getSignature"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password},
                    {"fileDataPath", file},
                    {"signatureType", signatureType},
                    {"storageType", storageType}});
}

std::string signatureRequestOnHandle(double handle, const std::string& provider,
                                     const std::string& file, const std::string& signatureType) {
    return request({{"requestAction", "getSignature"},
                    {"providerName", provider},
                    {"fileDataPath", file},
                    {"signatureType", signatureType},
                    Member::num("handleProvider", handle)});
}

std::string signatureRequestOnHandle(double handle, const std::string& provider,
                                     const std::string& file, const std::string& signatureType,
                                     const std::string& storageType) {
    return request({{"requestAction", "getSignature"},
                    {"providerName", provider},
                    {"fileDataPath", file},
                    {"signatureType", signatureType},
                    {"storageType", storageType},
                    Member::num("handleProvider", handle)});
}

std::string successBytes(const std::string& answer, const std::string& member) {
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    return base64Decode(dataString(answer, member).value_or(""));
}

namespace {

std::string answeredBytes(const std::string& answer, const std::string& member) {
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    EXPECT_FALSE(dataHas(answer, "description")) << answer;
    return base64Decode(dataString(answer, member).value_or(""));
}

}  // namespace

std::string answeredCertificate(const std::string& answer) {
    return answeredBytes(answer, "certificate");
}

std::string answeredSignature(const std::string& answer) {
    return answeredBytes(answer, "signature");
}

void expectSignatureError(const std::string& answer, const std::string& description) {
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_EQ(dataString(answer, "description"), description) << answer;
    EXPECT_FALSE(dataHas(answer, "signature")) << answer;
}

void expectSignatureErrorPrefix(const std::string& answer, const std::string& prefix) {
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_EQ(dataString(answer, "description").value_or("").rfind(prefix, 0), 0u) << answer;
    EXPECT_FALSE(dataHas(answer, "signature")) << answer;
}

namespace {

// A self-signed CA: its key (PEM) at key, its certificate at pem.
void makeRsaCa(const std::string& key, const std::string& pem) {
    CommandResult ca =
        runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", pem, "-subj", "/CN=Orvex Test CA", "-days", "2"});
    ASSERT_EQ(ca.status, 0) << ca.err;
}

// The same with a key of the provider type's algorithm.
void makeCaOfType(int type, const std::string& key, const std::string& pem) {
    const std::string algorithm = type == 75   ? "gost2001"
                                  : type == 80 ? "gost2012_256"
                                  : type == 81 ? "gost2012_512"
                                               : "rsa";
    CommandResult ca =
        runCommand({"openssl", "req", "-x509", "-engine", "gost", "-newkey", algorithm, "-pkeyopt",
                    type == 1 ? "rsa_keygen_bits:2048" : "paramset:A", "-nodes", "-keyout", key,
                    "-out", pem, "-subj", "/CN=Orvex Test CA", "-days", "2"});
    ASSERT_EQ(ca.status, 0) << ca.err;
}

}  // namespace

void SigningHome::build(Issuer issuer) {
    const std::string rsaKey = ca.path() + "/ca.key", rsaPem = ca.path() + "/ca.pem";
    if (issuer == Issuer::oneRsaCa) {
        makeRsaCa(rsaKey, rsaPem);
        if (::testing::Test::HasFatalFailure()) return;
    }
    int serial = 1000;
    for (const auto& kind : providerKinds()) {
        const std::string k = signingContainer(kind.type), x = exchangeContainer(kind.type);
        csp.createContainer(k, kind.type, kPin);
        csp.createContainer(x, kind.type, "", "exchange");
        if (issuer == Issuer::none) continue;
        csp.installCertificate(x, "exchange");

        std::string caKey = rsaKey;
        caPem[kind.type] = rsaPem;
        if (issuer == Issuer::caOfEachType) {
            caKey = ca.path() + "/" + k + "-ca.key";
            caPem[kind.type] = ca.path() + "/" + k + "-ca.pem";
            makeCaOfType(kind.type, caKey, caPem[kind.type]);
            if (::testing::Test::HasFatalFailure()) return;
        }
        const std::string req = ca.path() + "/" + k + ".req";
        const std::string cert = ca.path() + "/" + k + "-issued.pem";
        CommandResult csr = csp.tool({"request", "--container", k, "--key", "signature",
                                      "--subject", "CN=Issued " + k, "--out", req, "--pin-stdin"},
                                     kPin + "\n");
        ASSERT_EQ(csr.status, 0) << csr.err;
        CommandResult sign = runCommand({"openssl", "x509", "-req", "-engine", "gost", "-in", req,
                                         "-CA", caPem[kind.type], "-CAkey", caKey, "-set_serial",
                                         std::to_string(++serial), "-days", "2", "-out", cert});
        ASSERT_EQ(sign.status, 0) << sign.err;
        csp.installCertificateFile(cert);
        issued[kind.type] = certificateDer(cert);
    }
}

std::string providerTypeName(const ::testing::TestParamInfo<int>& info) {
    return "type" + std::to_string(info.param);
}
