// Signed messages after signing, per key kind: a detached signature decoded to read
// its signature value, a time-stamp token added as an unsigned attribute and the
// message taken back; a token from a real `openssl ts -reply` checked with
// CryptVerifyMessageSignature. The openssl command line is the independent judge.
#include <cstring>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

// Runs the same tests once per key kind in kCases. Before each test the fixture creates a key
// container and exports its certificate; signDetached then signs the in-memory document through
// CryptSignMessage, and timeStampToken has openssl issue a token. The helpers before the fixture
// build small DER pieces, drive the CryptMsg calls and pull bytes out of openssl's printout, so
// that the API's answers can be compared with openssl's. Files pass between the steps through the
// fixture's temporary home under fixed names, so a step that reads one depends on the step that
// wrote it.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kTimeStampTokenOid[] = "1.2.840.113549.1.9.16.2.14";

// The fields of a row have to agree: hashOid and tsDigest name the same hash, and tsaSection is
// used both as a section of ts.cnf and as the directory that holds that TSA's tsa.pem.
struct MessageCase {
    DWORD type;
    const char* provider;
    const char* hashOid;     // what the host signs with
    const char* tsaSection;  // the TSA key of the same kind
    const char* tsDigest;    // openssl ts -query digest option
};

// GoogleTest prints the parameter of a failing case with this; without it the report would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const MessageCase& c) { return os << "type " << c.type; }

const MessageCase kCases[] = {
    {PROV_RSA_AES, "Microsoft Enhanced RSA and AES Cryptographic Provider", szOID_NIST_sha256,
     "rsa", "-sha256"},
    {PROV_GOST_2012_256, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
     szOID_GOST_R3411_2012_256, "gost", "-md_gost12_256"},
};

// Writes a DER length in its shortest form. Below 128 the byte is the length itself; otherwise a
// first byte of 0x81 or 0x82 tells how many length bytes follow. A length of 300 is 0x012C and
// gives 82 01 2C. Two length bytes reach 65535, so the content must be no longer than that.
void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else if (length < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(length)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length & 0xFF)});
    }
}

// Since the length stands before the content, nested elements are built from the inside out: the
// inner one must be complete before the outer one can be measured. The tag is a single byte.
Bytes tlv(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Attribute ::= SEQUENCE { id-aa-signatureTimeStampToken, SET { value } }
Bytes timeStampAttribute(const Bytes& token) {
    // Already a complete element with its own tag and length, so it goes into the body without
    // tlv(). It has to stay the same OID as kTimeStampTokenOid, which the read-back attribute is
    // compared with.
    const Bytes oid{0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
    Bytes body = oid;
    // The token is put in as it is, being a whole DER element. With the two-byte value 05 00 the
    // SET is 31 02 05 00, the body is 13 + 4 = 17 bytes, and the attribute starts with 30 11.
    const Bytes set = tlv(0x31, token);
    body.insert(body.end(), set.begin(), set.end());
    return tlv(0x30, body);
}

// The bytes of the hex dump that follows a line ending in `label` in
// `openssl cms -cmsout -print` output ("0000 - 3a 4b ...-... 7f   ascii").
Bytes hexDumpAfter(const std::string& text, std::size_t from, const std::string& label) {
    // Stays empty when the label is not found, and also when `from` is npos, because a search from
    // npos finds nothing. Callers can therefore pass the result of another find unchecked and test
    // the bytes for emptiness.
    Bytes out;
    std::size_t line = text.find(label + " \n", from);
    if (line == std::string::npos) return out;
    line = text.find('\n', line) + 1;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Rows are taken until one has no " - " between offset and bytes, which is the next field of
    // the printout, or until the text ends.
    for (;;) {
        const std::size_t end = text.find('\n', line);
        const std::string row = text.substr(line, end - line);
        const std::size_t dash = row.find(" - ");
        if (dash == std::string::npos) break;
        std::size_t p = dash + 3;
        // Takes two hex digits at a time, then steps over one separator if another digit follows
        // it. In "3a 4b   :K" the space after 3a is skipped, but the one after 4b is followed by a
        // space, so p stays there and the loop ends before the ASCII column, whose characters
        // could pass for hex digits.
        while (p + 1 < row.size() && hex(row[p]) && hex(row[p + 1])) {
            out.push_back(static_cast<unsigned char>(std::stoi(row.substr(p, 2), nullptr, 16)));
            p += 2;
            if (p + 1 < row.size() && (row[p] == ' ' || row[p] == '-') && hex(row[p + 1])) ++p;
        }
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return out;
}

// With type 0 the input has to be a ContentInfo; CMSG_SIGNED announces a bare SignedData. The
// caller owns the handle and closes it with CryptMsgClose. On failure the test is already marked
// as failed and nullptr comes back, so callers just assert on the handle.
HCRYPTMSG decode(const Bytes& message, DWORD flags, DWORD type = 0) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, flags, type, 0, nullptr, nullptr);
    if (!msg) {
        ADD_FAILURE() << "CryptMsgOpenToDecode: " << errorText(GetLastError());
        return nullptr;
    }
    // In two parts, as a caller reading a file does.
    const DWORD half = static_cast<DWORD>(message.size() / 2);
    // Only the second part carries the final flag, and it takes the odd byte: 101 bytes go in as
    // 50 and 51. If the first call fails the second is not made, and the error is read before
    // CryptMsgClose can replace it.
    if (!CryptMsgUpdate(msg, message.data(), half, FALSE) ||
        !CryptMsgUpdate(msg, message.data() + half, static_cast<DWORD>(message.size() - half),
                        TRUE)) {
        ADD_FAILURE() << "CryptMsgUpdate: " << errorText(GetLastError());
        CryptMsgClose(msg);
        return nullptr;
    }
    return msg;
}

// One parameter through the documented two calls; empty with the last error set on failure.
Bytes param(HCRYPTMSG msg, DWORD type, DWORD index = 0) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) return {};
    Bytes out(size);
    if (!CryptMsgGetParam(msg, type, index, out.data(), &size)) return {};
    // The second call may report fewer bytes than the size query did. Shrinking a vector does not
    // move its storage, which matters for structures such as CRYPT_ATTRIBUTES, whose pointers lead
    // into this same buffer.
    out.resize(size);
    return out;
}

DWORD dwordParam(HCRYPTMSG msg, DWORD type) {
    // Starts at a value that no expected type or count equals, so a call that fails or writes
    // nothing cannot look like a right answer.
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    EXPECT_TRUE(CryptMsgGetParam(msg, type, 0, &value, &size)) << errorText(GetLastError());
    EXPECT_EQ(size, sizeof value);
    return value;
}

// SignedData ::= the content of the ContentInfo's [0]: what a message without its
// ContentInfo is (short-form OID, long-form lengths as DER has them).
Bytes bareSignedData(const Bytes& contentInfo) {
    // Starts behind the outer tag. With two-byte lengths and a 9-byte OID, p goes from 1 to 4 past
    // the SEQUENCE length, to 15 past the OID, to 16 past the [0] tag and to 19 past its length,
    // where the SignedData begins. It is taken to the end of the input, which is right because [0]
    // is the last element and its length is definite.
    std::size_t p = 1;
    auto skipLength = [&](std::size_t& at) {
        const unsigned char first = contentInfo[at++];
        // The low seven bits of a long-form byte count the length bytes after it: 82 skips two
        // more, while a short form such as 45 skips none.
        if (first & 0x80) at += first & 0x7F;
    };
    skipLength(p);                // ContentInfo SEQUENCE
    p += 2 + contentInfo[p + 1];  // contentType OID
    ++p;                          // [0]
    skipLength(p);
    return Bytes(contentInfo.begin() + static_cast<std::ptrdiff_t>(p), contentInfo.end());
}

// GoogleTest makes a new fixture object for each test and parameter, so container, certificate and
// TSA are not shared between tests and a test may change its files freely.
class Messages : public ::testing::TestWithParam<MessageCase> {
protected:
    void SetUp() override {
        RunResult made = csp(home, {"create", "--provider-type", std::to_string(GetParam().type),
                                    "--container", "m", "--subject", "CN=Message Tester"});
        ASSERT_EQ(made.status, 0) << made.err;
        prov = acquire("m", GetParam().provider, GetParam().type, nullptr);
        ASSERT_NE(prov, 0u);
        certDer = containerCertificate(prov, AT_SIGNATURE);
        writeFile(home.file("cert.der"), str(certDer));
        // The -CAfile option used later reads PEM, while the container gives DER. The gost engine
        // is loaded for both key kinds, as openssl needs it for the GOST ones.
        ASSERT_EQ(run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                       home.file("cert.der"), "-out", home.file("cert.pem")})
                      .status,
                  0);
        data = "The document the user signs.\n";
        // The file must hold the same bytes as `data`: signDetached signs the string, and openssl
        // later checks the signature against the file.
        writeFile(home.file("data.txt"), data);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no context
        // to release.
        if (prov) {
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }

    // A detached signature as the host makes it, with a signing time among the
    // authenticated attributes.
    Bytes signDetached() {
        // Failures in here are recorded with EXPECT and not ASSERT, because ASSERT needs a
        // function that returns void. Callers notice a failure by the empty result.
        PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, certDer.data(),
                                                           static_cast<DWORD>(certDer.size()));
        EXPECT_NE(cert, nullptr);
        if (!cert) return {};
        CERT_KEY_CONTEXT keyContext{sizeof keyContext, {prov}, AT_SIGNATURE};
        // Ties the private key to the certificate, which is how CryptSignMessage finds it. The
        // no-release flag leaves the ownership of prov with the fixture; without it, freeing the
        // certificate would release the context and TearDown would release it again.
        EXPECT_TRUE(CertSetCertificateContextProperty(
            cert, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext));
        SYSTEMTIME now;
        GetSystemTime(&now);
        FILETIME fileTime;
        SystemTimeToFileTime(&now, &fileTime);
        // Ample for one encoded time: a UTCTime has 13 characters and takes 15 bytes with tag and
        // length.
        BYTE time[32];
        DWORD timeLength = sizeof time;
        EXPECT_TRUE(
            CryptEncodeObject(kEncoding, szOID_RSA_signingTime, &fileTime, time, &timeLength));
        // The blob, the attribute and the parameters hold pointers to these locals, so all of them
        // have to stay alive until the second CryptSignMessage call.
        CRYPT_ATTR_BLOB timeBlob{timeLength, time};
        CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(szOID_RSA_signingTime), 1, &timeBlob};
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = kEncoding;
        para.pSigningCert = cert;
        para.HashAlgorithm.pszObjId = const_cast<LPSTR>(GetParam().hashOid);
        // Puts the signer's certificate into the message. The test counts and reads it there, and
        // openssl finds the signer by it, as the verify command names no other certificate file
        // for that.
        para.cMsgCert = 1;
        para.rgpMsgCert = &cert;
        para.cAuthAttr = 1;
        para.rgAuthAttr = &attribute;
        const BYTE* blobs[] = {reinterpret_cast<const BYTE*>(data.data())};
        DWORD sizes[] = {static_cast<DWORD>(data.size())};
        DWORD length = 0;
        Bytes message;
        // The TRUE makes the signature detached. The first call asks for the size, which may be
        // more than the signature needs, so the buffer is cut to the length the second call
        // reports.
        if (CryptSignMessage(&para, TRUE, 1, blobs, sizes, nullptr, &length)) {
            message.resize(length);
            EXPECT_TRUE(CryptSignMessage(&para, TRUE, 1, blobs, sizes, message.data(), &length))
                << errorText(GetLastError());
            message.resize(length);
        } else {
            ADD_FAILURE() << "CryptSignMessage: " << errorText(GetLastError());
        }
        CertFreeCertificateContext(cert);
        return message;
    }

    // The test TSA's token (a ContentInfo) over `file`, signed with the TSA key of
    // this case's kind.
    Bytes timeStampToken(const std::string& file) {
        // The TSA is made on the first request and kept for the rest of the test, so tests without
        // a time stamp do not pay for it.
        if (tsa.empty()) {
            tsa = home.file("tsa");
            RunResult made = run({"bash", ORVEX_MAKE_TSA, tsa});
            EXPECT_EQ(made.status, 0) << made.err;
        }
        const std::string conf = "OPENSSL_CONF=" + tsa + "/openssl.cnf";
        // The query carries a hash of the file and not the file. With -cert the TSA puts its
        // certificate into the token, and the verifying test needs it there to find the signer.
        RunResult query = run({"env", conf, "openssl", "ts", "-query", "-data", file,
                               GetParam().tsDigest, "-cert", "-out", home.file("q.tsq")});
        EXPECT_EQ(query.status, 0) << query.err;
        // -token_out writes the bare token instead of the whole response with its status. The bare
        // token is what the attribute holds and what the message calls can read.
        RunResult reply = run({"env", conf, "openssl", "ts", "-reply", "-queryfile",
                               home.file("q.tsq"), "-config", tsa + "/ts.cnf", "-section",
                               GetParam().tsaSection, "-token_out", "-out", home.file("tok.der")});
        EXPECT_EQ(reply.status, 0) << reply.err;
        std::string token = readFile(home.file("tok.der"));
        return Bytes(token.begin(), token.end());
    }

    // Parses and prints without checking any signature, so a printout says nothing about validity;
    // the separate -verify run does that.
    RunResult cmsPrint(const std::string& file) {
        return run({"openssl", "cms", "-engine", "gost", "-cmsout", "-print", "-inform", "DER",
                    "-in", file});
    }

    TempHome home;
    HCRYPTPROV prov = 0;
    Bytes certDer;
    std::string data;
    std::string tsa;
};

TEST_P(Messages, DetachedSignature_timeStampedAsTheHostDoes_verifiesWithOpenssl) {
    const Bytes signedMessage = signDetached();
    ASSERT_FALSE(signedMessage.empty());
    writeFile(home.file("sig.p7s"), str(signedMessage));
    HCRYPTMSG msg = decode(signedMessage, CMSG_DETACHED_FLAG);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(dwordParam(msg, CMSG_TYPE_PARAM), static_cast<DWORD>(CMSG_SIGNED));
    EXPECT_EQ(dwordParam(msg, CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(dwordParam(msg, CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(param(msg, CMSG_CERT_PARAM, 0), certDer);

    // The signature value is the SignerInfo's, byte for byte as openssl reads it.
    const Bytes signature = param(msg, CMSG_ENCRYPTED_DIGEST, 0);
    RunResult before = cmsPrint(home.file("sig.p7s"));
    ASSERT_EQ(before.status, 0) << before.err;
    // The search starts at signerInfos because the certificates printed before it have signatures
    // of their own.
    const Bytes printed =
        hexDumpAfter(before.out, before.out.find("signerInfos:"), "        signature:");
    ASSERT_FALSE(printed.empty()) << before.out;
    EXPECT_EQ(signature, printed);
    // A buffer one byte short gets the size, and nothing is lost by asking.
    Bytes shortBuffer(signature.size() - 1);
    DWORD size = static_cast<DWORD>(shortBuffer.size());
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, 0, shortBuffer.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, signature.size());
    // Asked before the token is added, so that the later success of the same query shows the
    // effect of CryptMsgControl.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));

    // The TSA stamps the signature value; the token goes in as the unsigned attribute.
    writeFile(home.file("signature.bin"), str(signature));
    const Bytes token = timeStampToken(home.file("signature.bin"));
    ASSERT_FALSE(token.empty());
    Bytes attribute = timeStampAttribute(token);
    // The blob is the whole encoded attribute with OID and SET, not the token alone. The 0 picks
    // the first signer.
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{
        sizeof add, 0, {static_cast<DWORD>(attribute.size()), attribute.data()}};
    ASSERT_TRUE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add))
        << errorText(GetLastError());

    // The attribute reads back as the API lays it out.
    const Bytes unauth = param(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    // The size is checked before the cast. The structure's pointers lead into `unauth`, which
    // therefore has to outlive `attributes`.
    ASSERT_GE(unauth.size(), sizeof(CRYPT_ATTRIBUTES)) << errorText(GetLastError());
    const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(unauth.data());
    ASSERT_EQ(attributes->cAttr, 1u);
    EXPECT_STREQ(attributes->rgAttr[0].pszObjId, kTimeStampTokenOid);
    ASSERT_EQ(attributes->rgAttr[0].cValue, 1u);
    EXPECT_EQ(
        Bytes(attributes->rgAttr[0].rgValue[0].pbData,
              attributes->rgAttr[0].rgValue[0].pbData + attributes->rgAttr[0].rgValue[0].cbData),
        token);

    // Taken from the still open handle, which holds the message with the attribute added; the
    // bytes in signedMessage do not change.
    const Bytes stamped = param(msg, CMSG_ENCODED_MESSAGE);
    ASSERT_FALSE(stamped.empty()) << errorText(GetLastError());
    EXPECT_TRUE(CryptMsgClose(msg));
    writeFile(home.file("stamped.p7s"), str(stamped));
    // Still detached: the document is not inside.
    EXPECT_EQ(str(stamped).find(data), std::string::npos);
    // -content supplies the document that the detached message lacks. -binary keeps openssl from
    // turning the final newline into CR LF, which would change the hash. The signer's own
    // certificate serves as the trusted one.
    RunResult verified =
        run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
             home.file("stamped.p7s"), "-content", home.file("data.txt"), "-CAfile",
             home.file("cert.pem"), "-out", home.file("out.txt")});
    EXPECT_EQ(verified.status, 0) << verified.err;
    RunResult after = cmsPrint(home.file("stamped.p7s"));
    ASSERT_EQ(after.status, 0) << after.err;
    const std::size_t unsignedAttrs = after.out.find("unsignedAttrs:");
    ASSERT_NE(unsignedAttrs, std::string::npos) << after.out;
    EXPECT_NE(after.out.find("id-smime-aa-timeStampToken", unsignedAttrs), std::string::npos)
        << after.out;
    // The signature and the signed attributes are untouched.
    EXPECT_EQ(hexDumpAfter(after.out, after.out.find("signerInfos:"), "        signature:"),
              printed);
    // "signedAttrs:" is also the tail of "unsignedAttrs:", so the first match is the right one
    // because openssl prints the signed attributes first. The slice runs up to the unsigned ones
    // and so takes in the signature algorithm and value too.
    auto signedPart = [](const std::string& text) {
        const std::size_t from = text.find("signedAttrs:");
        return text.substr(from, text.find("unsignedAttrs:") - from);
    };
    EXPECT_EQ(signedPart(after.out), signedPart(before.out));
}

TEST_P(Messages, TimeStampToken_verifiesWithTheCertificateItCarries_andNotWhenChanged) {
    const Bytes token = timeStampToken(home.file("data.txt"));
    ASSERT_FALSE(token.empty());
    // The TSTInfo and the TSA's certificate as openssl sees them.
    ASSERT_EQ(run({"openssl", "cms", "-verify", "-noverify", "-engine", "gost", "-binary",
                   "-inform", "DER", "-in", home.file("tok.der"), "-out", home.file("tst.der")})
                  .status,
              0);
    const std::string tstInfo = readFile(home.file("tst.der"));
    ASSERT_EQ(run({"openssl", "x509", "-in", tsa + "/" + GetParam().tsaSection + "/tsa.pem",
                   "-outform", "DER", "-out", home.file("tsa.der")})
                  .status,
              0);
    const std::string tsaCert = readFile(home.file("tsa.der"));

    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncoding;
    DWORD size = 0;
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(CryptVerifyMessageSignature(
        &para, 0, token.data(), static_cast<DWORD>(token.size()), nullptr, &size, nullptr))
        << errorText(GetLastError());
    EXPECT_EQ(size, tstInfo.size());
    // Ten spare bytes make the buffer larger than the content, so the size reported back has to be
    // the real one and not an echo of what was passed in.
    Bytes content(size + 10);
    size = static_cast<DWORD>(content.size());
    ASSERT_TRUE(CryptVerifyMessageSignature(
        &para, 0, token.data(), static_cast<DWORD>(token.size()), content.data(), &size, &signer))
        << errorText(GetLastError());
    content.resize(size);
    EXPECT_EQ(str(content), tstInfo);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(signer->pbCertEncoded), signer->cbCertEncoded),
        tsaCert);
    EXPECT_TRUE(CertFreeCertificateContext(signer));

    // A short buffer: the size, and neither content nor certificate.
    size = static_cast<DWORD>(tstInfo.size() - 1);
    // A marker that is not null and is never dereferenced: finding nullptr afterwards proves that
    // the call cleared it.
    signer = reinterpret_cast<PCCERT_CONTEXT>(1);
    EXPECT_FALSE(CryptVerifyMessageSignature(
        &para, 0, token.data(), static_cast<DWORD>(token.size()), content.data(), &size, &signer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, tstInfo.size());
    EXPECT_EQ(signer, nullptr);

    // One byte changed in the signature, in the TSTInfo, or a signer that is not there:
    // refused, nothing given out.
    const std::size_t inTstInfo = str(token).find(tstInfo) + tstInfo.size() / 2;
    // Catches a TSTInfo that was not found. For a size of 100, npos + 50 wraps round to 49, which
    // is not greater than 50.
    ASSERT_GT(inTstInfo, tstInfo.size() / 2);
    // Each change meets a different check. The token ends with the signature value, so its last
    // byte spoils the signature alone. A changed TSTInfo no longer matches the digest in the
    // signed attributes, hence a hash error and not a signature error. The token has one signer,
    // so index 1 names none.
    struct Change {
        const char* what;
        std::size_t at;  // the byte flipped, npos for none
        DWORD signerIndex;
        DWORD code;
    } changes[] = {
        {"signature", token.size() - 1, 0, static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {"TSTInfo", inTstInfo, 0, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"signer index", std::string::npos, 1, static_cast<DWORD>(CRYPT_E_NO_SIGNER)},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        Bytes changed = token;
        if (change.at != std::string::npos) changed[change.at] ^= 0x01;
        // Both outputs are set again in each round, because the round before left 0 and nullptr,
        // and the checks below would then pass even if the call wrote nothing.
        size = static_cast<DWORD>(content.size());
        signer = reinterpret_cast<PCCERT_CONTEXT>(1);
        EXPECT_FALSE(CryptVerifyMessageSignature(&para, change.signerIndex, changed.data(),
                                                 static_cast<DWORD>(changed.size()), content.data(),
                                                 &size, &signer));
        EXPECT_EQ(GetLastError(), change.code) << errorText(GetLastError());
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(signer, nullptr);
    }
}

TEST_P(Messages, BadInput_isRefusedClearly_andLeavesTheMessageAsItWas) {
    const Bytes message = signDetached();
    ASSERT_FALSE(message.empty());

    // Each input goes in as one final update. The truncated one ends 10 bytes before its outer
    // length says, so the data runs out; the one with an extra byte is complete but has something
    // left over. The last row is a good message whose missing content is an error once the
    // detached flag is not given.
    struct Decode {
        const char* what;
        Bytes input;
        DWORD flags;
        DWORD code;
    } decodes[] = {
        {"empty", {}, CMSG_DETACHED_FLAG, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"truncated", Bytes(message.begin(), message.end() - 10), CMSG_DETACHED_FLAG,
         static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"not a SEQUENCE", Bytes{0x04, 0x01, 0x00}, CMSG_DETACHED_FLAG,
         static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"trailing byte",
         [&] {
             Bytes b = message;
             b.push_back(0);
             return b;
         }(),
         CMSG_DETACHED_FLAG, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"detached read as attached", message, 0, static_cast<DWORD>(CRYPT_E_MSG_ERROR)},
    };
    for (const Decode& d : decodes) {
        SCOPED_TRACE(d.what);
        // Opened directly and not through decode(), which would report the expected refusal as a
        // test failure.
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, d.flags, 0, 0, nullptr, nullptr);
        ASSERT_NE(msg, nullptr);
        EXPECT_FALSE(CryptMsgUpdate(msg, d.input.data(), static_cast<DWORD>(d.input.size()), TRUE));
        EXPECT_EQ(GetLastError(), d.code) << errorText(GetLastError());
        DWORD size = 0;
        // After a refused update the handle gives out no parameters, but it still has to be
        // closed.
        EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &size));
        EXPECT_TRUE(CryptMsgClose(msg));
    }

    // A detached signature is no message whose signature this call can check.
    CRYPT_VERIFY_MESSAGE_PARA verify{sizeof verify, kEncoding, 0, nullptr, nullptr};
    DWORD decodedSize = 0;
    EXPECT_FALSE(CryptVerifyMessageSignature(&verify, 0, message.data(),
                                             static_cast<DWORD>(message.size()), nullptr,
                                             &decodedSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));

    CMSG_STREAM_INFO stream{};
    // With stream information the open call itself is refused, so there is no handle to close.
    EXPECT_EQ(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    DWORD size = 0;
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));  // not decoded yet
    ASSERT_TRUE(CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE));
    // The final update ended the input, so even one more byte is refused. The comparison that
    // follows shows that the refusal did not disturb the decoded message.
    EXPECT_FALSE(CryptMsgUpdate(msg, message.data(), 1, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    const Bytes original = param(msg, CMSG_ENCODED_MESSAGE);
    EXPECT_EQ(original, message);

    // The message has one signer and one certificate, so index 1 is the first one out of range for
    // each of these.
    struct Index {
        DWORD param;
        DWORD index;
    } indexes[] = {
        {CMSG_ENCRYPTED_DIGEST, 1}, {CMSG_CERT_PARAM, 1}, {CMSG_SIGNER_AUTH_ATTR_PARAM, 1}};
    for (const Index& i : indexes) {
        SCOPED_TRACE(i.param);
        size = 0;
        EXPECT_FALSE(CryptMsgGetParam(msg, i.param, i.index, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    }
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_MSG_ERROR));  // detached: no content

    // The value is a DER NULL, enough for a well-formed attribute. The rows below are mostly this
    // one with a single thing wrong: without its last byte, for example, the outer length still
    // says 17 while 16 bytes remain.
    const Bytes good = timeStampAttribute(Bytes{0x05, 0x00});
    struct Attribute {
        const char* what;
        Bytes blob;
        DWORD signerIndex;
        DWORD code;
    } attributes[] = {
        {"empty", {}, 0, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"truncated", Bytes(good.begin(), good.end() - 1), 0,
         static_cast<DWORD>(CRYPT_E_ASN1_ERROR)},
        {"an OCTET STRING", Bytes{0x04, 0x02, 0x05, 0x00}, 0,
         static_cast<DWORD>(CRYPT_E_ASN1_ERROR)},
        {"no value", tlv(0x30, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x00}), 0,
         static_cast<DWORD>(CRYPT_E_ASN1_ERROR)},
        {"trailing byte",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         0, static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)},
        {"no such signer", good, 1, static_cast<DWORD>(CRYPT_E_INVALID_INDEX)},
    };
    // Not const, because the attribute blob takes a pointer to writable bytes.
    for (Attribute& a : attributes) {
        SCOPED_TRACE(a.what);
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{
            sizeof add, a.signerIndex, {static_cast<DWORD>(a.blob.size()), a.blob.data()}};
        EXPECT_FALSE(CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add));
        EXPECT_EQ(GetLastError(), a.code) << errorText(GetLastError());
    }
    // Compared after all the refusals on the same handle, so an attribute that was added in part
    // would show up here.
    EXPECT_EQ(param(msg, CMSG_ENCODED_MESSAGE), original);
    EXPECT_TRUE(CryptMsgClose(msg));

    // Closing null succeeds, while a handle that was already closed has to be recognised as such
    // and refused.
    EXPECT_TRUE(CryptMsgClose(nullptr));
    EXPECT_FALSE(CryptMsgClose(msg));  // closed already
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_P(Messages, SignedDataWithoutContentInfo_comesBackTheSameWay) {
    const Bytes message = signDetached();
    ASSERT_FALSE(message.empty());
    const Bytes bare = bareSignedData(message);
    // The type has to be given here, since bare SignedData has no contentType OID to tell what it
    // is.
    HCRYPTMSG msg = decode(bare, CMSG_DETACHED_FLAG, CMSG_SIGNED);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(dwordParam(msg, CMSG_SIGNER_COUNT_PARAM), 1u);
    // The encoded message comes back in the form it was given, without a ContentInfo put around
    // it.
    EXPECT_EQ(param(msg, CMSG_ENCODED_MESSAGE), bare);
    EXPECT_TRUE(CryptMsgClose(msg));
    // A whole ContentInfo is not what CMSG_SIGNED announces.
    msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, CMSG_SIGNED, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    // A ContentInfo begins with an OID inside its SEQUENCE, where SignedData has its version
    // number, so the two can be told apart at the first element.
    EXPECT_FALSE(CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE));
    EXPECT_TRUE(CryptMsgClose(msg));
}

// Every TEST_P above runs once for each row of kCases, so a new key kind needs a new row and a TSA
// section of that name.
INSTANTIATE_TEST_SUITE_P(KeyKinds, Messages, ::testing::ValuesIn(kCases));

}  // namespace
