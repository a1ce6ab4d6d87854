#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/DataSigned.h"

using orvex::DataSigned;

namespace {

struct Lookup {
    std::wstring alias;
    const char* name;  // null: unrecognised
    DWORD type;
    DWORD algId;
    const char* algIdStr;
};

std::string show(const char* text) { return text ? std::string("\"") + text + "\"" : "null"; }

}  // namespace

TEST(Catalogue, lookups_matchWholeCaseSensitiveAliasOnly) {
    const Lookup cases[] = {
        {L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
         "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, 0x8021, nullptr},
        {L"Crypto-Pro GOST R 34.10-2001 KC2 CSP", "Crypto-Pro GOST R 34.10-2001 KC2 CSP", 75,
         0x801E, nullptr},
        {L"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP",
         "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP", 81, 0x8022, nullptr},
        // A prefix of a longer alias is its own row, not the longer one.
        {L"Avest CSP", "Avest CSP", 420, 0x8028, "1.3.6.1.4.1.12656.1.10"},
        {L"Avest CSP Base", "Avest CSP Base", 421, 0x8033, nullptr},
        {L"Avest CSP Bel", "Avest CSP Bel", 422, 0x8039, "1.2.112.0.2.0.34.101.31.81"},
        {L"Microsoft Strong Cryptographic Provider", "Microsoft Strong Cryptographic Provider", 1,
         0x8004, nullptr},
        // The RSA provider type with SHA-2: SHA-256 for raw signatures.
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider",
         "Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0x800C, nullptr},
        // Unrecognised: letter case, blanks, prefixes, empty, non-ASCII, an embedded NUL.
        {L"crypto-pro GOST R 34.10-2012 Cryptographic Service Provider", nullptr, 0, 0, nullptr},
        {L" Avest CSP", nullptr, 0, 0, nullptr},
        {L"Avest CSP ", nullptr, 0, 0, nullptr},
        {L"Avest", nullptr, 0, 0, nullptr},
        {L"", nullptr, 0, 0, nullptr},
        {L"Avest CSP \x0411\x0435\x043B", nullptr, 0, 0, nullptr},
        {std::wstring(L"Avest CSP\0 Base", 15), nullptr, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alias.begin(), c.alias.end()));
        const char* name = DataSigned::checkNameProv(c.alias);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << show(name);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_EQ(DataSigned::checkTypeProv(c.alias), c.type);
        EXPECT_EQ(DataSigned::checkHashAlg(c.alias), c.algId);
        const char* oid = DataSigned::checkHashAlgStr(c.alias);
        if (c.algIdStr == nullptr) {
            EXPECT_EQ(oid, nullptr) << show(oid);
        } else {
            ASSERT_NE(oid, nullptr);
            EXPECT_STREQ(oid, c.algIdStr);
        }
    }
}

TEST(Catalogue, everyRow_resolvesToItselfAndIsUsable) {
    // The terminator ends the walk; every row before it must be reachable by its
    // own alias (no earlier row shadows it) and carry usable numbers.
    std::size_t rows = 0;
    for (const auto* row = DataSigned::dataProviders; row->alias != nullptr; ++row, ++rows) {
        SCOPED_TRACE(row->alias);
        EXPECT_STREQ(row->alias, row->name);
        EXPECT_NE(row->type, 0u);
        EXPECT_NE(row->algId, 0u);
        const std::wstring alias(row->alias, row->alias + std::strlen(row->alias));
        EXPECT_EQ(DataSigned::checkNameProv(alias), row->name);
    }
    EXPECT_EQ(rows, 20u);
    const auto& terminator = DataSigned::dataProviders[20];
    EXPECT_EQ(terminator.name, nullptr);
    EXPECT_EQ(terminator.type, 0u);
    EXPECT_EQ(terminator.algId, 0u);
    EXPECT_EQ(terminator.algIdStr, nullptr);
}
