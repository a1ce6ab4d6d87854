#include <string>

#include "crypto/DataSigned.h"
#include "text/Utf.h"

namespace orvex {

// Aliases are the providers' full names; the numbers are the providers' own
// provider types and hash ALG_IDs and go to the CryptoAPI unchanged.
const DataProvider DataSigned::dataProviders[dataProvidersCount] = {
    {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
     "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, 0x801E, nullptr},
    {"Crypto-Pro GOST R 34.10-2001 KC1 CSP", "Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75, 0x801E,
     nullptr},
    {"Crypto-Pro GOST R 34.10-2001 KC2 CSP", "Crypto-Pro GOST R 34.10-2001 KC2 CSP", 75, 0x801E,
     nullptr},
    {"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
     "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, 0x8021, nullptr},
    {"Crypto-Pro GOST R 34.10-2012 KC1 CSP", "Crypto-Pro GOST R 34.10-2012 KC1 CSP", 80, 0x8021,
     nullptr},
    {"Crypto-Pro GOST R 34.10-2012 KC2 CSP", "Crypto-Pro GOST R 34.10-2012 KC2 CSP", 80, 0x8021,
     nullptr},
    {"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
     "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81, 0x8022, nullptr},
    {"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP", "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP",
     81, 0x8022, nullptr},
    {"Crypto-Pro GOST R 34.10-2012 KC2 Strong CSP", "Crypto-Pro GOST R 34.10-2012 KC2 Strong CSP",
     81, 0x8022, nullptr},
    {"Avest CSP for NBRB", "Avest CSP for NBRB", 25, 0x8028, nullptr},
    {"Avest CSP", "Avest CSP", 420, 0x8028, "1.3.6.1.4.1.12656.1.10"},
    {"Avest CSP Base", "Avest CSP Base", 421, 0x8033, nullptr},
    {"Avest CSP Bel", "Avest CSP Bel", 422, 0x8039, "1.2.112.0.2.0.34.101.31.81"},
    {"Avest CSP Bel Pro", "Avest CSP Bel Pro", 423, 0x8039, nullptr},
    {"Avest CSP Bign", "Avest CSP Bign", 424, 0x8039, nullptr},
    {"NTCrypto STB 34.101.45 Cryptographic Provider",
     "NTCrypto STB 34.101.45 Cryptographic Provider", 322, 0x8028, nullptr},
    {"NTCrypto STB 1176.2 Cryptographic Provider", "NTCrypto STB 1176.2 Cryptographic Provider",
     323, 0x8028, nullptr},
    {"NTCrypto STB 1176.2pre Cryptographic Provider",
     "NTCrypto STB 1176.2pre Cryptographic Provider", 324, 0x8028, nullptr},
    {"Microsoft Strong Cryptographic Provider", "Microsoft Strong Cryptographic Provider", 1,
     0x8004, nullptr},
    // PROV_RSA_AES: the RSA provider type that has SHA-2 (PROV_RSA_FULL has not).
    {"Microsoft Enhanced RSA and AES Cryptographic Provider",
     "Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0x800C, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

namespace {

// The row whose alias is exactly the given text (same length, same bytes), or
// the terminator row, whose fields are the "unrecognised" values of every lookup.
const DataProvider& findProvider(const std::wstring& providerAlias) {
    const std::string alias = toUtf8(providerAlias);
    const DataProvider* row = DataSigned::dataProviders;
    for (; row->alias != nullptr; ++row) {
        if (alias == row->alias) break;
    }
    return *row;
}

}  // namespace

const char* DataSigned::checkNameProv(const std::wstring& providerAlias) {
    return findProvider(providerAlias).name;
}

DWORD DataSigned::checkTypeProv(const std::wstring& providerAlias) {
    return findProvider(providerAlias).type;
}

DWORD DataSigned::checkHashAlg(const std::wstring& providerAlias) {
    return findProvider(providerAlias).algId;
}

const char* DataSigned::checkHashAlgStr(const std::wstring& providerAlias) {
    return findProvider(providerAlias).algIdStr;
}

}  // namespace orvex
