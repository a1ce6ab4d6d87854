// What stays in this process's memory after a key was used: nothing of an RSA
// private key once its context is released, and a key in use is never freed
// under its user by a PIN set meanwhile.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "softcsp/src/ProviderHandles.h"
#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kRsa[] = "Microsoft Strong Cryptographic Provider";
const char kGost256[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// The scan must not find the needle in the test's own copy of it, so the needle
// is only ever held XOR-masked and compared byte by byte.
constexpr unsigned char kMask = 0x5C;

// "prime1:" of `openssl pkey -text`: hex bytes over several lines, a leading 00.
std::vector<unsigned char> maskedField(std::string& text, const std::string& field,
                                       const std::string& next) {
    std::vector<unsigned char> masked;
    const std::size_t start = text.find(field + ":\n");
    const std::size_t end = text.find(next + ":", start);
    if (start == std::string::npos || end == std::string::npos) return masked;
    int high = -1;
    for (std::size_t i = start + field.size() + 2; i < end; ++i) {
        const char c = text[i];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            masked.push_back(static_cast<unsigned char>(((high << 4) | value) ^ kMask));
            high = -1;
        }
    }
    if (!masked.empty() && masked.front() == kMask) masked.erase(masked.begin());  // the 00
    return masked;
}

struct Region {
    std::uintptr_t start, end;
};

// Writable private mappings without a file ([heap], anonymous maps, thread stacks).
std::vector<Region> anonymousRegions() {
    std::vector<Region> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        if (perms.compare(0, 2, "rw") != 0) continue;
        if (!path.empty() && path != "[heap]" && path.rfind("[anon", 0) != 0) continue;
        const std::size_t dash = range.find('-');
        const Region region{std::stoull(range.substr(0, dash), nullptr, 16),
                            std::stoull(range.substr(dash + 1), nullptr, 16)};
        // A sanitizer's shadow memory: terabytes reserved, never a heap.
        if (region.end - region.start > (std::uintptr_t{4} << 30)) continue;
        regions.push_back(region);
    }
    return regions;
}

// How many places hold the needle, as stored (big-endian, DER) or reversed (the
// little-endian words of a BIGNUM). Read through /proc/self/mem into a mapping
// of its own, which the scan leaves out.
int occurrences(const std::vector<std::vector<unsigned char>>& needles) {
    constexpr std::size_t kChunk = 1 << 20;
    void* mapped =
        mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return -1;
    auto* buffer = static_cast<unsigned char*>(mapped);
    const auto own = reinterpret_cast<std::uintptr_t>(mapped);
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    int found = 0;
    std::size_t longest = 0;
    for (const auto& n : needles) longest = std::max(longest, n.size());
    for (const Region& r : anonymousRegions()) {
        if (r.start == own) continue;
        for (std::uintptr_t at = r.start; at < r.end;) {
            const std::size_t size = std::min<std::uintptr_t>(kChunk, r.end - at);
            const ssize_t got = pread(fd, buffer, size, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::size_t n = static_cast<std::size_t>(got);
            for (const auto& needle : needles) {
                const std::size_t len = needle.size();
                if (len == 0 || n < len) continue;
                // Candidates by their first byte (one byte unmasked at a time), in
                // either order.
                for (const bool reversed : {false, true}) {
                    const int first = (reversed ? needle[len - 1] : needle[0]) ^ kMask;
                    const unsigned char* p = buffer;
                    const unsigned char* last = buffer + (n - len);
                    while (p <= last) {
                        p = static_cast<const unsigned char*>(
                            std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
                        if (!p) break;
                        std::size_t j = 1;
                        while (j < len &&
                               (p[j] ^ kMask) == (reversed ? needle[len - 1 - j] : needle[j])) {
                            ++j;
                        }
                        if (j == len) ++found;
                        ++p;
                    }
                }
            }
            // Overlap the chunks so a needle across their border is seen.
            at += n > longest ? n - longest : n;
            if (n < size) break;
        }
    }
    close(fd);
    std::memset(buffer, 0, kChunk);
    munmap(mapped, kChunk);
    return found;
}

TEST(KeysInMemory, RsaPrivateKey_leavesNothingBehindAfterRelease) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "1", "--container", "r", "--pin", "1234"}).status,
        0);
    RunResult text = run({"openssl", "pkey", "-in", containerDir(home) + "/signature.key",
                          "-passin", "pass:1234", "-text", "-noout"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::vector<unsigned char>> primes = {
        maskedField(text.out, "prime1", "prime2"), maskedField(text.out, "prime2", "exponent1")};
    std::fill(text.out.begin(), text.out.end(), '\0');
    ASSERT_EQ(primes[0].size(), 128u);
    ASSERT_EQ(primes[1].size(), 128u);
    ASSERT_EQ(occurrences(primes), 0);

    HCRYPTPROV prov = acquire("r", kRsa, 1, "1234");
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    BYTE signature[256];
    DWORD length = sizeof signature;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length))
        << errorText(GetLastError());
    // And a PKCS#7 message, the host's other way of signing.
    Bytes certDer = containerCertificate(prov, AT_SIGNATURE);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, certDer.data(),
                                                       static_cast<DWORD>(certDer.size()));
    ASSERT_NE(cert, nullptr);
    CERT_KEY_CONTEXT keyContext{};
    keyContext.cbSize = sizeof keyContext;
    keyContext.hCryptProv = prov;
    keyContext.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID,
                                                  CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext));
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.3.14.3.2.26");  // PROV_RSA_FULL: SHA-1
    const BYTE content[] = "content";
    const BYTE* blocks[] = {content};
    DWORD sizes[] = {sizeof content};
    Bytes message(8192);
    DWORD messageLength = static_cast<DWORD>(message.size());
    ASSERT_TRUE(CryptSignMessage(&para, TRUE, 1, blocks, sizes, message.data(), &messageLength))
        << errorText(GetLastError());
    CertFreeCertificateContext(cert);
    // The scan sees a key that is there: the open context holds both primes.
    EXPECT_GE(occurrences(primes), 2);
    CryptDestroyHash(hash);
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(occurrences(primes), 0);
}

// A PIN set on the context replaces its decrypted key; a key handed out before
// (to a signer on another thread) must stay alive until that signer is done.
TEST(KeysInMemory, KeyHandedOut_staysValidWhenAPinReplacesTheContextsKey) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "80", "--container", "c", "--pin", "1234"}).status,
        0);
    HCRYPTPROV prov = acquire("c", kGost256, 80, "1234");
    ASSERT_NE(prov, 0u);
    Bytes cert = containerCertificate(prov, AT_SIGNATURE);
    writeFile(home.file("cert.der"), str(cert));
    ASSERT_EQ(run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                   home.file("cert.der"), "-pubkey", "-noout", "-out", home.file("pub.pem")})
                  .status,
              0);

    auto context = softcsp::handles().get<softcsp::ProviderContext>(prov);
    auto handedOut = context->privateKey(AT_SIGNATURE);
    EVP_PKEY* held = &*handedOut;
    // The same PIN again: the context decrypts the key anew and drops its old one.
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));

    const std::string data = "signed with the key handed out";
    writeFile(home.file("data"), data);
    const EVP_MD* md = softcsp::digestForAlgId(80, CALG_GR3411_2012_256);
    ASSERT_NE(md, nullptr);
    softcsp::Bytes digest(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr), 1);
    softcsp::Bytes signature = softcsp::signDigest(held, md, digest);
    writeFile(home.file("sig"), std::string(signature.begin(), signature.end()));
    RunResult verified =
        run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-verify",
             home.file("pub.pem"), "-signature", home.file("sig"), home.file("data")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    CryptReleaseContext(prov, 0);
}

}  // namespace
