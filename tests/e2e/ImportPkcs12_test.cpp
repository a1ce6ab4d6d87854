// A .p12 file from a certification authority, imported with orvex-csp import
// and used through the real host: RSA and the three GOST key types, the files
// made by the openssl command line with the GOST engine (GOST 28147-89 and AES
// encryption), each signature checked by openssl against the file's certificate.
// Files that cannot be imported are refused and leave no container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

const std::string kWrong =
    "Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.";

std::string provider(int type) { return type == 24 ? kRsaAes : providerName(type); }

// A raw signature as the host returns it, checked with the certificate's key and
// the digest of the type (SHA-256 for type 24).
bool rawVerifies(int type, const std::string& certificateDer, const std::string& file,
                 const std::string& signature, std::string* details) {
    if (type != 24) return verifyRawSignature(type, certificateDer, file, signature, details);
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string sig = dir.writeFile("sig.bin", signature);
    const std::string pub = dir.path() + "/pub.pem";
    runCommand(
        {"openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey", "-out", pub});
    CommandResult verify =
        runCommand({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, file});
    *details = verify.out + verify.err;
    return verify.status == 0 && verify.out.find("Verified OK") != std::string::npos;
}

// openssl with the GOST engine; adds a test failure when it fails.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), {"openssl"});
    args.insert(args.begin() + 2, {"-engine", "gost"});
    CommandResult done = runCommand(args);
    EXPECT_EQ(done.status, 0) << done.err;
}

// A key and its self-signed certificate (PEM files dir/name.key, dir/name.crt).
void makeKey(const TempDir& dir, const std::string& name, const std::vector<std::string>& keyArgs) {
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-nodes",
                                     "-days",
                                     "30",
                                     "-subj",
                                     "/CN=" + name,
                                     "-keyout",
                                     dir.file(name + ".key"),
                                     "-out",
                                     dir.file(name + ".crt")};
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    openssl(args);
}

std::string exportP12(const TempDir& dir, const std::string& name, const std::string& file,
                      const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"pkcs12",   "-export",
                                     "-inkey",   dir.file(name + ".key"),
                                     "-in",      dir.file(name + ".crt"),
                                     "-passout", "pass:secret",
                                     "-out",     dir.file(file)};
    args.insert(args.end(), extra.begin(), extra.end());
    openssl(args);
    return dir.file(file);
}

}  // namespace

TEST(ImportPkcs12, eachKeyType_importedUnderItsPin_signsVerifiedByOpenssl) {
    CspHome csp;
    const TempDir& dir = csp.files();
    struct Case {
        const char* name;
        int type;
        std::vector<std::string> key;
        std::vector<std::string> p12;
    };
    const std::vector<std::string> gost89 = {"-keypbe", "gost89",  "-certpbe",
                                             "gost89",  "-macalg", "md_gost12_256"};
    const Case cases[] = {
        // RSA goes to the RSA and AES provider (type 24), which signs with SHA-256.
        {"rsa", 24, {"-newkey", "rsa:2048", "-sha256"}, {}},
        {"gost2001", 75, {"-newkey", "gost2001", "-pkeyopt", "paramset:A", "-md_gost94"}, gost89},
        {"gost256",
         80,
         {"-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-md_gost12_256"},
         gost89},
        {"gost512",
         81,
         {"-newkey", "gost2012_512", "-pkeyopt", "paramset:A", "-md_gost12_512"},
         gost89},
        // The AES-based encryption openssl chooses by default.
        {"gost256aes",
         80,
         {"-newkey", "gost2012_256", "-pkeyopt", "paramset:B", "-md_gost12_256"},
         {}},
    };
    const std::string file = dir.writeRandomFile("data.bin", 4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeKey(dir, c.name, c.key);
        const std::string p12 = exportP12(dir, c.name, std::string(c.name) + ".p12", c.p12);
        CommandResult imported =
            csp.tool({"import", "--container", c.name, "--file", p12}, "secret\n1234\n");
        ASSERT_EQ(imported.status, 0) << imported.err;
        const std::string certificate = certificateDer(dir.file(std::string(c.name) + ".crt"));
        EXPECT_EQ(csp.exportCertificate(c.name), certificate);

        HostProcess host(csp.env());
        // Stored under the PIN given, as a key made by create is.
        const std::string refused =
            host.request(openProviderRequest(c.name, provider(c.type), "0000"));
        EXPECT_EQ(dataString(refused, "description"), kWrong) << refused;
        const std::string raw = answeredSignature(
            host.request(signatureRequest(c.name, provider(c.type), "1234", file)));
        std::string details;
        EXPECT_TRUE(rawVerifies(c.type, certificate, file, raw, &details)) << details;
        const std::string message = answeredSignature(
            host.request(signatureRequest(c.name, provider(c.type), "1234", file, "PKCS#7")));
        EXPECT_TRUE(verifyCmsSignature(message, file, certificate, &details)) << details;
    }
}

TEST(ImportPkcs12, exchangeKeyWithoutPin_isImportedAsAsked) {
    CspHome csp;
    const TempDir& dir = csp.files();
    makeKey(dir, "k", {"-newkey", "rsa:2048"});
    const std::string p12 = exportP12(dir, "k", "k.p12", {});
    CommandResult imported =
        csp.tool({"import", "--container", "ex", "--file", p12, "--key", "exchange"}, "secret\n\n");
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(csp.exportCertificate("ex", "exchange"), certificateDer(dir.file("k.crt")));
    // An empty PIN line: the key is stored without a PIN.
    CommandResult pkcs8 =
        runCommand({"bash", "-c", "cat \"$0\"/containers/*/exchange.key", csp.home()});
    EXPECT_NE(pkcs8.out.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << pkcs8.out;
}

TEST(ImportPkcs12, filesThatCannotBeImported_areRefusedClearly_andLeaveNoContainer) {
    CspHome csp;
    const TempDir& dir = csp.files();
    makeKey(dir, "k", {"-newkey", "gost2012_256", "-pkeyopt", "paramset:A"});
    struct Case {
        const char* what;
        std::string file;
        std::string input;
        const char* message;  // a part of the error text
    };
    const Case cases[] = {
        {"wrong password", exportP12(dir, "k", "k.p12", {}), "wrong\n1234\n", "password"},
        {"no key", exportP12(dir, "k", "nokey.p12", {"-nokeys"}), "secret\n1234\n",
         "no private key"},
        {"no certificate", exportP12(dir, "k", "nocert.p12", {"-nocerts"}), "secret\n1234\n",
         "no certificate"},
        {"not a .p12", dir.writeFile("text.p12", "not a PKCS#12 file\n"), "secret\n1234\n",
         "PKCS#12"},
        {"no password line", exportP12(dir, "k", "k2.p12", {}), "", "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandResult refused = csp.tool({"import", "--container", "c", "--file", c.file}, c.input);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(csp.tool({"list"}).out, "");
    }
    // A provider type that does not fit the key.
    CommandResult misfit = csp.tool(
        {"import", "--container", "c", "--file", dir.file("k.p12"), "--provider-type", "81"},
        "secret\n1234\n");
    EXPECT_EQ(misfit.status, 1);
    EXPECT_NE(misfit.err.find("provider type 80"), std::string::npos) << misfit.err;
    EXPECT_EQ(csp.tool({"list"}).out, "");
    // A name already taken is not overwritten.
    csp.createContainer("taken", 80, "1234");
    const std::string before = csp.exportCertificate("taken");
    CommandResult taken =
        csp.tool({"import", "--container", "taken", "--file", dir.file("k.p12")}, "secret\n1234\n");
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(csp.exportCertificate("taken"), before);
}
