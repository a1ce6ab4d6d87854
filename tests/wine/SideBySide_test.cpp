// One list of requests against the host under Wine (Wine's rsaenh and crypt32)
// and against the Linux host with the software provider, in containers of the
// same names and types, each with its certificate in "MY" as well: the answers
// must be the same once what legitimately differs is normalised, except in the
// rows that say why they differ, where each side gets its own expected answer.
//
// The normalisations, each applied to both sides alike:
//   - signature: each side made its own RSA keys (and a PKCS#7 message holds its
//     signing time and its certificate), so the bytes differ. The Base64 is
//     replaced by what openssl finds: for a raw signature whether
//     `openssl dgst -<digest> -verify` accepts it with the public key of that
//     side's certificate of the container; for PKCS#7 the digest of
//     `openssl cms -cmsout -print`, whether the message holds that side's
//     certificate, and whether `openssl cms -verify` accepts it.
//   - certificate: each side made its own certificate; replaced by whether it is
//     that side's certificate of the container.
//   - "Error 0x<code> - <text>": the code is the host's finding and must be
//     equal; the text is the system's message table (FormatMessage), softcsp's
//     own against Wine's, which words them otherwise ("The handle is invalid."
//     against "Invalid handle.") and has none for some codes, where the host
//     writes "unknow error" (NTE_BAD_KEYSET: "Keyset does not exist" against
//     "unknow error"); so only the code is compared. The table shows both texts.
//   - fileDataPath, echoed: each host names the same Linux file its own way
//     (/tmp/... on Linux, Z:\tmp\... under Wine); replaced when it is that
//     side's name of the data file.
//   - Nothing else: handleProvider is the host's own id of the page's context,
//     not the provider's handle, and is compared as it is.
//
// The table (request | answer against softcsp | answer against Wine) goes to
// ORVEX_SIDE_BY_SIDE_TABLE and to standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"
#include "tests/wine/WineLane.h"

namespace {

const char STRONG[] = "Microsoft Strong Cryptographic Provider";
const char AES[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// Only softcsp's exchange container has a PIN: softcsp checks it, Wine's
// providers have none.
const char PIN[] = "12345678";
const auto WAIT = std::chrono::seconds(30);

// One host to ask: how it starts, how it names a Linux file, and the DER
// certificate it has for each container.
struct Side {
    const char* name;
    std::function<std::unique_ptr<HostProcess>()> start;
    std::function<std::string(const std::string&)> path;
    std::function<std::string(const std::string&)> certificate;
};

enum class Signed { none, raw, pkcs7 };

// What one side must answer: the result and, when given, how the description
// starts and the container list.
struct Expected {
    std::string result;
    std::string descriptionPrefix;
    std::string containers;
};

struct Step {
    Step(std::string what, std::function<std::string(const Side&)> body, Expected softcsp,
         Expected wine, Signed kind = Signed::none, std::string container = "",
         std::string digest = "")
        : what(std::move(what)),
          body(std::move(body)),
          softcsp(std::move(softcsp)),
          wine(std::move(wine)),
          kind(kind),
          container(std::move(container)),
          digest(std::move(digest)) {}

    std::string what;
    std::function<std::string(const Side&)> body;
    Expected softcsp;
    Expected wine;
    Signed kind = Signed::none;
    std::string container;  // whose key signs, whose certificate is answered
    std::string digest;     // openssl's name of a raw signature's digest
};

struct Row {
    std::string what;
    std::vector<Step> steps;
    std::string differsBecause;  // empty: both sides answer the same
};

Expected both(const std::string& result, const std::string& prefix = "") {
    return {result, prefix, ""};
}

bool verifiesWithDigest(const std::string& digest, const std::string& certificateDer,
                        const std::string& file, const std::string& signature) {
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string sig = dir.writeFile("sig.bin", signature);
    const std::string pub = dir.path() + "/pub.pem";
    if (runCommand(
            {"openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey", "-out", pub})
            .status != 0) {
        return false;
    }
    const CommandResult verify =
        runCommand({"openssl", "dgst", "-" + digest, "-verify", pub, "-signature", sig, file});
    return verify.status == 0 && verify.out.find("Verified OK") != std::string::npos;
}

// The answer with its signature and certificate replaced by what openssl finds
// (see the top of the file); compared, the error texts go too.
struct Normalised {
    std::string shown;
    std::string compared;
};

Normalised normalise(const std::string& answer, const Step& step, const Side& side,
                     const std::string& file) {
    nlohmann::json tree = parseAnswer(answer);
    if (!tree.is_object() || !tree.contains("data") || !tree["data"].is_object()) {
        return {answer, answer};
    }
    nlohmann::json& data = tree["data"];
    if (data.contains("fileDataPath") && data["fileDataPath"] == side.path(file)) {
        data["fileDataPath"] = "<the data file>";
    }
    const std::string own = step.container.empty() ? "" : side.certificate(step.container);
    if (data.contains("certificate") && data["certificate"].is_string()) {
        const std::string der = base64Decode(data["certificate"].get<std::string>());
        data["certificate"] = der == own ? "<" + step.container + "'s certificate>"
                                         : "<a certificate of " + std::to_string(der.size()) +
                                               " bytes, not " + step.container + "'s>";
    }
    if (data.contains("signature") && data["signature"].is_string()) {
        const std::string bytes = base64Decode(data["signature"].get<std::string>());
        std::string text;
        if (step.kind == Signed::raw) {
            text = "<raw signature: openssl dgst -" + step.digest + " -verify with " +
                   step.container + "'s certificate: " +
                   (verifiesWithDigest(step.digest, own, file, bytes) ? "Verified OK"
                                                                      : "does not verify") +
                   ">";
        } else {
            bool holds = false;
            for (const std::string& der : cmsCertificates(bytes)) holds = holds || der == own;
            const std::string oid = cmsDigestAlgorithm(bytes);
            const char* digest = oid == "1.3.14.3.2.26"            ? "SHA-1"
                                 : oid == "2.16.840.1.101.3.4.2.1" ? "SHA-256"
                                                                   : "";
            text = "<PKCS#7: digest " + oid + (*digest ? std::string(" ") + digest : "") + ", " +
                   (holds ? "holds " : "does not hold ") + step.container +
                   "'s certificate, openssl cms -verify: " +
                   (verifyCmsSignature(bytes, file, own) ? "OK" : "fails") + ">";
        }
        data["signature"] = text;
    }
    Normalised result;
    result.shown = tree.dump();
    if (data.contains("description") && data["description"].is_string()) {
        const std::string description = data["description"].get<std::string>();
        const std::size_t dash = description.find(" - ");
        if (description.rfind("Error 0x", 0) == 0 && dash != std::string::npos) {
            data["description"] = description.substr(0, dash) + " - <system text>";
        }
    }
    result.compared = tree.dump();
    return result;
}

void expectAnswer(const std::string& answer, const Expected& expected, const char* side) {
    EXPECT_EQ(dataString(answer, "result").value_or("<none>"), expected.result)
        << side << ": " << answer;
    if (!expected.containers.empty()) {
        EXPECT_EQ(dataString(answer, "containers").value_or("<none>"), expected.containers)
            << side << ": " << answer;
    }
    if (!expected.descriptionPrefix.empty()) {
        EXPECT_EQ(
            dataString(answer, "description").value_or("").rfind(expected.descriptionPrefix, 0), 0u)
            << side << ": " << answer;
    }
}

// Long strings (a frame's padding) shortened for the table, the same on both sides.
std::string forTheTable(const std::string& text) {
    std::string cell;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        run = i > 0 && text[i] == text[i - 1] ? run + 1 : 0;
        if (run == 8) {
            std::size_t end = i;
            while (end < text.size() && text[end] == text[i]) ++end;
            cell += "…(" + std::to_string(end - i + 9) + " × " + text[i] + ")";
            i = end - 1;
            run = 0;
            continue;
        }
        if (run < 8) cell += text[i] == '|' ? std::string("\\|") : std::string(1, text[i]);
    }
    return "`" + cell + "`";
}

// A request whose frame is exactly that long, or whose answer's frame is.
std::string unknownOfLength(std::size_t length, bool ofTheAnswer) {
    const std::size_t base = (ofTheAnswer ? unknownAnswer("") : unknownRequest("")).size();
    return unknownRequest(std::string(length - base, 'x'));
}

std::vector<Row> rows(const std::string& file) {
    const auto path = [file](const Side& side) { return side.path(file); };
    const auto num = [](const char* name, double value) { return Member::num(name, value); };
    std::vector<Row> list;

    list.push_back(
        {"getCertificate from \"MY\" on the page's handle, then a signature on it and its close",
         {{"openCryptoProvider orvex-wine-strong (Strong)",
           [](const Side&) { return openProviderRequest("orvex-wine-strong", STRONG, ""); },
           both("success"), both("success")},
          {"getCertificate storageType \"STORAGE\" handleProvider 1",
           [num](const Side&) {
               return request({{"requestAction", "getCertificate"},
                               {"providerName", STRONG},
                               {"storageType", "STORAGE"},
                               num("handleProvider", 1)});
           },
           both("success"), both("success"), Signed::none, "orvex-wine-strong"},
          {"getSignature raw handleProvider 1",
           [path](const Side& side) { return signatureRequestOnHandle(1, STRONG, path(side), ""); },
           both("success"), both("success"), Signed::raw, "orvex-wine-strong", "sha1"},
          {"closeCryptoProvider handleProvider 1",
           [num](const Side&) {
               return request({{"requestAction", "closeCryptoProvider"}, num("handleProvider", 1)});
           },
           both("success"), both("success")}},
         ""});

    list.push_back(
        {"PKCS#7 by provider: SHA-1 on the Strong provider, SHA-256 on the AES provider (type 24)",
         {{"getSignature PKCS#7 storageType \"STORAGE\" orvex-wine-strong (Strong)",
           [path](const Side& side) {
               return signatureRequest("orvex-wine-strong", STRONG, "", path(side), "PKCS#7",
                                       "STORAGE");
           },
           both("success"), both("success"), Signed::pkcs7, "orvex-wine-strong"},
          {"getSignature PKCS#7 storageType \"STORAGE\" orvex-wine-aes (AES)",
           [path](const Side& side) {
               return signatureRequest("orvex-wine-aes", AES, "", path(side), "PKCS#7", "STORAGE");
           },
           both("success"), both("success"), Signed::pkcs7, "orvex-wine-aes"},
          {"getSignature raw orvex-wine-aes (AES)",
           [path](const Side& side) {
               return signatureRequest("orvex-wine-aes", AES, "", path(side));
           },
           both("success"), both("success"), Signed::raw, "orvex-wine-aes", "sha256"}},
         ""});

    list.push_back(
        {"the default storage (the container): the certificate, and PKCS#7 with it",
         {{"getCertificate storageType \"\" orvex-wine-strong (Strong)",
           [](const Side&) { return certificateRequest("orvex-wine-strong", STRONG, "", ""); },
           both("success"), both("success"), Signed::none, "orvex-wine-strong"},
          {"getCertificate storageType \"\" orvex-wine-exchange (Strong)",
           [](const Side&) { return certificateRequest("orvex-wine-exchange", STRONG, "", ""); },
           both("success"), both("success"), Signed::none, "orvex-wine-exchange"},
          {"getSignature PKCS#7 storageType \"\" orvex-wine-strong (Strong)",
           [path](const Side& side) {
               return signatureRequest("orvex-wine-strong", STRONG, "", path(side), "PKCS#7", "");
           },
           both("success"), both("success"), Signed::pkcs7, "orvex-wine-strong"}},
         ""});

    list.push_back(
        {"a request with a password",
         {{std::string("openCryptoProvider orvex-wine-exchange password \"") + PIN + "\"",
           [](const Side&) { return openProviderRequest("orvex-wine-exchange", STRONG, PIN); },
           both("success"), both("error", "Error 0x80004005 - ")},
          {"getSignature raw handleProvider 1",
           [path](const Side& side) { return signatureRequestOnHandle(1, STRONG, path(side), ""); },
           both("success"), both("error", "Error 0x6 - "), Signed::raw, "orvex-wine-exchange",
           "sha1"},
          {"openCryptoProvider orvex-wine-exchange password \"87654321\"",
           [](const Side&) {
               return openProviderRequest("orvex-wine-exchange", STRONG, "87654321");
           },
           both("error", "Error 0x8010006B - "), both("error", "Error 0x80004005 - ")}},
         "softcsp's container has the PIN " + std::string(PIN) +
             " and checks it: the right one opens the context, the wrong one is refused "
             "(SCARD_W_WRONG_CHV). Wine's rsaenh keeps no PIN and refuses PP_SIGNATURE_PIN "
             "without a last error, which the host reports as E_FAIL; no handle is handed out, "
             "so handle 1 is unknown there (ERROR_INVALID_HANDLE)."});

    list.push_back(
        {"frames whose length bytes are 0x0A, 0x0D and 0x1A, in the request and in the answer",
         {{"unknown action, request frame of 0x10A bytes",
           [](const Side&) { return unknownOfLength(0x10A, false); }, both("error"), both("error")},
          {"unknown action, request frame of 0x10D bytes",
           [](const Side&) { return unknownOfLength(0x10D, false); }, both("error"), both("error")},
          {"unknown action, request frame of 0x11A bytes",
           [](const Side&) { return unknownOfLength(0x11A, false); }, both("error"), both("error")},
          {"unknown action, answer frame of 0x10A bytes",
           [](const Side&) { return unknownOfLength(0x10A, true); }, both("error"), both("error")},
          {"unknown action, answer frame of 0x10D bytes",
           [](const Side&) { return unknownOfLength(0x10D, true); }, both("error"), both("error")},
          {"unknown action, answer frame of 0x11A bytes",
           [](const Side&) { return unknownOfLength(0x11A, true); }, both("error"), both("error")}},
         ""});

    list.push_back(
        {"a handle the host never handed out, and a closed one",
         {{"getSignature raw handleProvider 12345",
           [path](const Side& side) {
               return signatureRequestOnHandle(12345, STRONG, path(side), "");
           },
           both("error", "Error 0x6 - "), both("error", "Error 0x6 - ")},
          {"openCryptoProvider orvex-wine-strong (Strong)",
           [](const Side&) { return openProviderRequest("orvex-wine-strong", STRONG, ""); },
           both("success"), both("success")},
          {"closeCryptoProvider handleProvider 1",
           [num](const Side&) {
               return request({{"requestAction", "closeCryptoProvider"}, num("handleProvider", 1)});
           },
           both("success"), both("success")},
          {"getSignature raw handleProvider 1 (closed)",
           [path](const Side& side) { return signatureRequestOnHandle(1, STRONG, path(side), ""); },
           both("error", "Error 0x6 - "), both("error", "Error 0x6 - ")},
          {"closeCryptoProvider handleProvider 1 (closed)",
           [num](const Side&) {
               return request({{"requestAction", "closeCryptoProvider"}, num("handleProvider", 1)});
           },
           both("error", "Error 0x6 - "), both("error", "Error 0x6 - ")}},
         ""});

    list.push_back(
        {"a container that does not exist",
         {{"openCryptoProvider orvex-wine-none (Strong)",
           [](const Side&) { return openProviderRequest("orvex-wine-none", STRONG, ""); },
           both("error", "Error 0x80090016 - "), both("error", "Error 0x80090016 - ")}},
         ""});

    const std::string strongAndExchange = "orvex-wine-exchange;orvex-wine-strong";
    const std::string all = "orvex-wine-aes;" + strongAndExchange;
    list.push_back(
        {"the container lists of the Strong and the AES provider",
         {{"getListContainer (Strong)",
           [](const Side&) {
               return request({{"requestAction", "getListContainer"}, {"providerName", STRONG}});
           },
           {"success", "", strongAndExchange},
           {"success", "", all}},
          {"getListContainer (AES)",
           [](const Side&) {
               return request({{"requestAction", "getListContainer"}, {"providerName", AES}});
           },
           {"success", "", "orvex-wine-aes"},
           {"success", "", all}}},
         "Wine's rsaenh keeps the key sets of all its RSA provider types together, so each "
         "provider lists all three containers; softcsp lists only the containers made for the "
         "provider's type."});
    return list;
}

}  // namespace

TEST(WineSideBySide, sameRequestsGiveTheSameAnswers) {
    ASSERT_FALSE(lane().prefix.empty()) << "no Wine prefix: the wine_prefix fixture did not run";
    ASSERT_EQ(lane().keySpecs.size(), 3u) << "the setup program made no containers";

    // softcsp's containers: the names, types and keys of the Wine setup's, each
    // certificate in "MY" too.
    CspHome csp;
    csp.createContainer("orvex-wine-strong", 1, "", "signature", true,
                        "CN=orvex-wine-strong, O=Orvex Wine lane");
    csp.createContainer("orvex-wine-exchange", 1, PIN, "exchange", true,
                        "CN=orvex-wine-exchange, O=Orvex Wine lane");
    csp.createContainer("orvex-wine-aes", 24, "", "signature", true,
                        "CN=orvex-wine-aes, O=Orvex Wine lane");
    csp.installCertificate("orvex-wine-strong");
    csp.installCertificate("orvex-wine-exchange", "exchange");
    csp.installCertificate("orvex-wine-aes");
    const std::map<std::string, std::string> softcspCertificates = {
        {"orvex-wine-strong", csp.exportCertificate("orvex-wine-strong")},
        {"orvex-wine-exchange", csp.exportCertificate("orvex-wine-exchange", "exchange")},
        {"orvex-wine-aes", csp.exportCertificate("orvex-wine-aes")},
    };
    const std::string file = csp.files().writeFile("data.txt", "signed side by side\r\n\x1a end");

    const Side softcsp{
        "softcsp", [&csp] { return std::make_unique<HostProcess>(csp.env()); },
        [](const std::string& p) { return p; },
        [&softcspCertificates](const std::string& c) { return softcspCertificates.at(c); }};
    const Side wine{"Wine", [] { return std::make_unique<WineHostProcess>(); }, windowsPath,
                    certificateOf};

    std::ostringstream table;
    table << "| request | answer against softcsp | answer against Wine |\n|---|---|---|\n";
    for (const Row& row : rows(file)) {
        SCOPED_TRACE(row.what);
        const bool differs = !row.differsBecause.empty();
        table << "| **" << row.what << "**"
              << (differs ? " — *differs on purpose:* " + row.differsBecause : "") << " | | |\n";
        std::unique_ptr<HostProcess> onSoftcsp = softcsp.start();
        std::unique_ptr<HostProcess> onWine = wine.start();
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.what);
            const std::string fromSoftcsp = onSoftcsp->request(step.body(softcsp), WAIT);
            const std::string fromWine = onWine->request(step.body(wine), WAIT);
            expectAnswer(fromSoftcsp, step.softcsp, "softcsp");
            expectAnswer(fromWine, step.wine, "Wine");
            const Normalised a = normalise(fromSoftcsp, step, softcsp, file);
            const Normalised b = normalise(fromWine, step, wine, file);
            const bool same = a.compared == b.compared;
            if (!differs) {
                EXPECT_EQ(a.compared, b.compared);
            }
            table << "| " << step.what << (differs && !same ? " *(differs)*" : "") << " | "
                  << forTheTable(a.shown) << " | " << forTheTable(b.shown) << " |\n";
        }
        for (const auto& host : {onSoftcsp.get(), onWine.get()}) {
            host->closeInput();
            EXPECT_EQ(host->waitExit(), 0);
        }
    }
    std::ofstream(ORVEX_SIDE_BY_SIDE_TABLE) << table.str();
    std::cout << table.str() << std::flush;
}
