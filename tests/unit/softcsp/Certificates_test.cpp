// Certificate-side calls: the signing time's DER, the store's documented order, key contexts.
#include <algorithm>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

FILETIME at(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

std::string encode(LPCSTR type, const FILETIME& ft) {
    DWORD length = 0;
    if (!CryptEncodeObject(kEncoding, type, &ft, nullptr, &length)) return "size query failed";
    Bytes der(length);
    if (!CryptEncodeObject(kEncoding, type, &ft, der.data(), &length)) return "encoding failed";
    return str(der);
}

TEST(SigningTime, YearsDecideBetweenUtcTimeAndGeneralizedTime) {
    struct Case {
        FILETIME time;
        std::string der;
    } cases[] = {
        {at(1949, 12, 31, 23, 59, 59), std::string("\x18\x0f") + "19491231235959Z"},
        {at(1950, 1, 1, 0, 0, 0), std::string("\x17\x0d") + "500101000000Z"},
        {at(2024, 2, 29, 12, 34, 56), std::string("\x17\x0d") + "240229123456Z"},
        {at(2049, 12, 31, 23, 59, 59), std::string("\x17\x0d") + "491231235959Z"},
        {at(2050, 1, 1, 0, 0, 0), std::string("\x18\x0f") + "20500101000000Z"},
        {at(1601, 1, 1, 0, 0, 0), std::string("\x18\x0f") + "16010101000000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der.substr(2));
        EXPECT_EQ(encode(szOID_RSA_signingTime, c.time), c.der);
        EXPECT_EQ(encode(PKCS_UTC_TIME, c.time), c.der);
    }
    FILETIME ft = at(2030, 5, 6, 7, 8, 9);
    DWORD length = 64;
    BYTE out[64];
    EXPECT_FALSE(CryptEncodeObject(kEncoding, "1.2.3.4", &ft, out, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(SigningTime, InvalidCalendarDates_areRefused) {
    const SYSTEMTIME bad[] = {
        {2023, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
        {2024, 13, 0, 1, 0, 0, 0, 0},   // month
        {2024, 1, 0, 1, 24, 0, 0, 0},   // hour
        {1600, 12, 0, 31, 0, 0, 0, 0},  // before FILETIME starts
    };
    for (const SYSTEMTIME& st : bad) {
        SCOPED_TRACE(st.wYear);
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_GE(now.wYear, 2024);
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&now, &ft));
}

// CERT_INFO's serial is the DER INTEGER's content octets, least significant
// first, sign octet included: a long serial of distinct bytes shows any octet
// lost, moved or mirrored.
TEST(CertificateInfo, SerialNumber_isTheIntegersOctetsReversed) {
    TempHome home;
    const struct {
        const char* serial;
        Bytes expected;  // least significant octet first
    } cases[] = {
        {"0x0102030405060708090A0B", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"0x80F1E2D3C4", {0xC4, 0xD3, 0xE2, 0xF1, 0x80, 0x00}},
        {"5", {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string der = home.path() + "/cert.der";
        const RunResult made =
            run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", home.path() + "/key.pem", "-subj", "/CN=Serial",
                 "-set_serial", c.serial, "-outform", "DER", "-out", der});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string bytes = readFile(der);
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(bytes.data()),
                                         static_cast<DWORD>(bytes.size()));
        ASSERT_NE(cert, nullptr) << errorText(GetLastError());
        const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
        EXPECT_EQ(Bytes(serial.pbData, serial.pbData + serial.cbData), c.expected);
        CertFreeCertificateContext(cert);
    }
}

TEST(Store, YieldsCertificatesByThumbprint_andSeesAdditions) {
    TempHome home;
    for (const char* name : {"one", "two", "three"}) {
        ASSERT_EQ(csp(home, {"create", "--provider-type", "80", "--container", name}).status, 0);
        ASSERT_EQ(csp(home, {"install-cert", "--container", name}).status, 0);
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, "my");
    ASSERT_NE(store, nullptr);
    std::vector<std::string> thumbprints;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        BYTE sha1[20];
        DWORD length = sizeof sha1;
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1, &length));
        thumbprints.emplace_back(reinterpret_cast<char*>(sha1), length);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    ASSERT_EQ(thumbprints.size(), 3u);
    EXPECT_TRUE(std::is_sorted(thumbprints.begin(), thumbprints.end()));

    // Adding the same certificate again: refused as new, accepted otherwise.
    HCRYPTPROV prov =
        acquire("one", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, nullptr);
    Bytes der = containerCertificate(prov, AT_SIGNATURE);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(
        store, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    CryptReleaseContext(prov, 0);
    EXPECT_TRUE(CertCloseStore(store, 0));
    HCERTSTORE other = CertOpenSystemStoreA(0, "ROOT");
    EXPECT_EQ(other, nullptr);
}

}  // namespace

namespace {

// The host frees its certificate contexts but keeps the page's provider context:
// only a key context set without CERT_STORE_NO_CRYPT_RELEASE_FLAG takes it along.
TEST(KeyContext, ReleaseFlag_decidesWhetherFreeingTheContextReleasesTheProvider) {
    TempHome home;
    ASSERT_EQ(csp(home, {"create", "--provider-type", "80", "--container", "c"}).status, 0);
    const char* provider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    for (DWORD flags : {DWORD{CERT_STORE_NO_CRYPT_RELEASE_FLAG}, DWORD{0}}) {
        SCOPED_TRACE(flags);
        HCRYPTPROV prov = acquire("c", provider, 80, nullptr);
        Bytes der = containerCertificate(prov, AT_SIGNATURE);
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr);
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
        EXPECT_EQ(copy, cert);
        CERT_KEY_CONTEXT kc{};
        kc.cbSize = sizeof kc;
        kc.hCryptProv = prov;
        kc.dwKeySpec = AT_SIGNATURE;
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, flags, &kc));
        CERT_KEY_CONTEXT read{};
        DWORD length = sizeof read;
        ASSERT_TRUE(
            CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &read, &length));
        EXPECT_EQ(read.hCryptProv, prov);
        EXPECT_EQ(read.dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
        EXPECT_TRUE(CertFreeCertificateContext(copy));
        EXPECT_TRUE(CertFreeCertificateContext(cert));
        EXPECT_FALSE(CertFreeCertificateContext(cert));  // gone with its last reference
        DWORD size = 0;
        BOOL alive = CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0);
        EXPECT_EQ(alive, flags == CERT_STORE_NO_CRYPT_RELEASE_FLAG ? TRUE : FALSE);
        if (alive) {
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }
}

}  // namespace
