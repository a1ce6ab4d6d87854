// What the provider leaves on disk: keys under the PIN, private files, names that
// cannot escape the home, and the administration command's contract.
#include <dirent.h>
#include <sys/stat.h>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

int pkcs8(const std::string& keyFile, const std::string& pass) {
    return run({"openssl", "pkcs8", "-engine", "gost", "-in", keyFile, "-passin", "pass:" + pass,
                "-out", "/dev/null"})
        .status;
}

TEST(KeysAtRest, WithPin_theKeyFileNeedsThePin_andFilesArePrivate) {
    TempHome home;
    ASSERT_EQ(
        csp(home,
            {"create", "--provider-type", "80", "--container", "../../escape/x", "--pin-stdin"},
            "s3cret\n")
            .status,
        0);
    std::string dir = containerDir(home);
    ASSERT_FALSE(dir.empty());
    std::string key = dir + "/signature.key";
    std::string pem = readFile(key);
    EXPECT_NE(pem.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(pkcs8(key, "wrong"), 0);
    EXPECT_EQ(pkcs8(key, "s3cret"), 0);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The name stays a name: nothing was written outside the home.
    EXPECT_NE(stat((home.path() + "/../escape").c_str(), &st), 0);
    RunResult listed = csp(home, {"list"});
    EXPECT_EQ(listed.out, "80\t../../escape/x\n");

    // A PIN change re-encrypts: the old PIN no longer opens the key.
    RunResult changed = csp(
        home, {"set-pin", "--container", "../../escape/x", "--pin", "s3cret", "--new-pin", "n3w"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(pkcs8(key, "s3cret"), 0);
    EXPECT_EQ(pkcs8(key, "n3w"), 0);
    EXPECT_EQ(
        csp(home, {"set-pin", "--container", "../../escape/x", "--pin", "bad", "--new-pin", "x"})
            .status,
        1);
}

TEST(KeysAtRest, WithoutPin_theKeyIsPlainPkcs8) {
    TempHome home;
    ASSERT_EQ(csp(home, {"create", "--provider-type", "1", "--container", "plain"}).status, 0);
    std::string pem = readFile(containerDir(home) + "/signature.key");
    EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(AdminCommand, Mistakes_giveUsageOrOperationExitCodes) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "80", "--container", "c", "--no-cert"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"create", "--provider-type", "42", "--container", "x"}, 2},
        {{"create", "--provider-type", "80"}, 2},
        {{"create", "--provider-type", "80", "--container", "x", "--keys", "all"}, 2},
        {{"create", "--provider-type", "80", "--container", "x", "--days", "0"}, 2},
        {{"create", "--provider-type", "80", "--container", "x", "--subject", "nonsense"}, 1},
        {{"create", "--provider-type", "80", "--container", "c"}, 1},  // exists
        {{"delete", "--container", "missing"}, 1},
        {{"export-cert", "--container", "c"}, 1},  // --no-cert
        {{"export-cert", "--container", "c", "--key", "exchange"}, 1},
        {{"install-cert", "--file", "/nonexistent"}, 1},
        {{"list", "--bogus"}, 2},
        {{"--help"}, 0},
        {{"create", "--help"}, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        RunResult r = csp(home, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty());
        }
    }
}

TEST(AdminCommand, RequestAndImport_replaceTheSelfSignedCertificate) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "80", "--container", "c", "--pin", "1"}).status, 0);
    ASSERT_EQ(csp(home, {"create", "--provider-type", "80", "--container", "ca"}).status, 0);
    RunResult req = csp(home, {"request", "--container", "c", "--key", "signature", "--subject",
                               "CN=Requested", "--out", home.file("req.pem"), "--pin", "1"});
    ASSERT_EQ(req.status, 0) << req.err;
    // An outside CA signs it: here openssl with the other container's key.
    RunResult caCert =
        csp(home, {"export-cert", "--container", "ca", "--pem", "--out", home.file("ca.pem")});
    ASSERT_EQ(caCert.status, 0);
    // The CA key is unencrypted; pick its directory via its name file.
    std::string containers = home.file("containers");
    std::string caDir;
    if (DIR* d = opendir(containers.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string dir = containers + "/" + e->d_name;
            if (e->d_name[0] != '.' && readFile(dir + "/name") == "ca") caDir = dir;
        }
        closedir(d);
    }
    ASSERT_FALSE(caDir.empty());
    RunResult signedCert =
        run({"openssl", "x509", "-engine", "gost", "-req", "-in", home.file("req.pem"), "-CA",
             home.file("ca.pem"), "-CAkey", caDir + "/signature.key", "-set_serial", "7", "-days",
             "30", "-md_gost12_256", "-out", home.file("issued.pem")});
    ASSERT_EQ(signedCert.status, 0) << signedCert.err;
    RunResult imported = csp(home, {"import-cert", "--container", "c", "--key", "signature",
                                    "--file", home.file("issued.pem")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    RunResult subject = csp(home, {"export-cert", "--container", "c", "--pem"});
    RunResult text = run({"openssl", "x509", "-engine", "gost", "-noout", "-subject", "-issuer",
                          "-in", "/dev/stdin"},
                         subject.out);
    EXPECT_NE(text.out.find("CN = Requested"), std::string::npos) << text.out;
    // A certificate of another key is refused.
    EXPECT_EQ(csp(home, {"import-cert", "--container", "c", "--key", "signature", "--file",
                         home.file("ca.pem")})
                  .status,
              1);
}

}  // namespace

TEST(AdminCommand, LongContainerName_getsAShortenedDefaultSubject) {
    TempHome home;
    // 70 characters, the last ones two-byte: the default common name stops at
    // 64 bytes without splitting a character.
    std::string name(61, 'n');
    name += "\xD0\xB6\xD0\xB6\xD0\xB6\xD0\xB6\xD0\xB6";
    ASSERT_EQ(csp(home, {"create", "--provider-type", "80", "--container", name}).status, 0);
    RunResult listed = csp(home, {"list"});
    EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
    RunResult cert =
        csp(home, {"export-cert", "--container", name, "--pem", "--out", home.file("long.pem")});
    ASSERT_EQ(cert.status, 0) << cert.err;
    RunResult text = run({"openssl", "x509", "-noout", "-subject", "-nameopt", "utf8,sep_multiline",
                          "-in", home.file("long.pem")});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("CN=" + name.substr(0, 63) + "\n"), std::string::npos) << text.out;
}

TEST(AdminCommand, Help_listsEveryCommand) {
    TempHome home;
    RunResult help = csp(home, {"--help"});
    ASSERT_EQ(help.status, 0);
    for (const char* command : {"create", "list", "delete", "set-pin", "unblock", "export-cert",
                                "install-cert", "request", "import-cert"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << help.out;
    }
}
