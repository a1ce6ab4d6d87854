/*
 * Presents keys held on PKCS#11 tokens as containers of the provider and lets them sign. The token
 * listing is asked for again on each lookup, so no state is kept here, and one rule, tokenKeyFits,
 * decides for both lookup and type listing which provider type serves which key. For a CMS message
 * the content is hashed, the signed attributes are added and encoded, and their digest goes to
 * tokenSignDigest, which wraps it for RSA and passes it on unchanged for GOST. A TokenError raised
 * while signing leaves as a provider error code through failToken.
 */
#include "softcsp/src/Tokens.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "softcsp/src/Runtime.h"

namespace softcsp {

using orvex::p11::Failure;
using orvex::p11::KeyType;
using orvex::p11::TokenError;
using orvex::p11::TokenKey;

// An RSA key fits two provider types and each GOST kind exactly one. A KeyType outside the listed
// cases fits none.
bool tokenKeyFits(DWORD providerType, KeyType keyType) {
    switch (keyType) {
        case KeyType::Rsa:
            return providerType == PROV_RSA_FULL || providerType == PROV_RSA_AES;
        case KeyType::Gost2001:
            return providerType == 75;
        case KeyType::Gost2012_256:
            return providerType == 80;
        case KeyType::Gost2012_512:
            return providerType == 81;
    }
    return false;
}

std::vector<DWORD> providerTypesOf(KeyType keyType) {
    std::vector<DWORD> types;
    // The candidates stand in increasing order, which gives the result its order: an RSA key
    // yields 1 then 24, a Gost2012_256 key yields 80 alone.
    for (DWORD type : {DWORD{PROV_RSA_FULL}, DWORD{PROV_RSA_AES}, DWORD{75}, DWORD{80}, DWORD{81}})
        if (tokenKeyFits(type, keyType)) types.push_back(type);
    return types;
}

// Returns the keys alone. The listing's problems are dropped here; the tool's list command calls
// listKeys itself to report them.
std::vector<TokenKey> presentTokenKeys(const std::string& home) {
    return orvex::p11::listKeys(home).keys;
}

std::optional<TokenKey> findTokenKey(const std::string& home, const std::string& name,
                                     DWORD providerType) {
    // The listing is a temporary that lives until the loop ends, so the matching key can be moved
    // out of it. The first match wins, and a key of the right name but an unfitting type is passed
    // over.
    for (TokenKey& key : presentTokenKeys(home)) {
        if (key.name == name && tokenKeyFits(providerType, key.type)) return std::move(key);
    }
    return std::nullopt;
}

namespace {

// Serves both as the sort key and as the duplicate test in addTokenCertificates.
std::string thumbprint(const Bytes& der) {
    unsigned char sha1[20];
    unsigned int length = 0;
    requireSsl(EVP_Digest(der.data(), der.size(), sha1, &length, shaDigest(NID_sha1), nullptr) ==
               1);
    return hexOf(sha1, length);
}

// Lengths below 128 take one byte. Longer ones take a count byte with the high bit set, then the
// length, high byte first: 300 (0x12C) is collected as 2C, 01 and written as 82 01 2C.
void appendDerLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char bytes[sizeof length];
    int n = 0;
    for (std::size_t rest = length; rest; rest >>= 8) bytes[n++] = static_cast<unsigned char>(rest);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n) out.push_back(bytes[--n]);
}

// The DER of the signed attributes as the signature covers them: a SET OF,
// its members in DER order (compared as byte strings, a prefix first), which
// is also the order the message's encoding gives them.
Bytes signedAttributesDer(CMS_SignerInfo* si) {
    std::vector<Bytes> members;
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, i);
        // The first call only measures. The second writes through p and advances it, which is why
        // p is a separate pointer from member.data().
        int length = i2d_X509_ATTRIBUTE(attribute, nullptr);
        requireSsl(length > 0);
        Bytes member(static_cast<std::size_t>(length));
        unsigned char* p = member.data();
        requireSsl(i2d_X509_ATTRIBUTE(attribute, &p) == length);
        members.push_back(std::move(member));
    }
    std::sort(members.begin(), members.end(), [](const Bytes& a, const Bytes& b) {
        int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return order != 0 ? order < 0 : a.size() < b.size();
    });
    std::size_t total = 0;
    for (const Bytes& m : members) total += m.size();
    // 0x31 is the tag of a SET. The length after it counts the encoded members only, not this
    // header.
    Bytes out{0x31};
    appendDerLength(out, total);
    for (const Bytes& m : members) out.insert(out.end(), m.begin(), m.end());
    return out;
}

}  // namespace

void addTokenCertificates(const std::string& home, std::vector<Bytes>& certificates) {
    std::vector<std::pair<std::string, Bytes>> ordered;
    ordered.reserve(certificates.size());
    // std::move is only a cast here: the bytes leave der inside emplace_back, after thumbprint has
    // already read them.
    for (Bytes& der : certificates) ordered.emplace_back(thumbprint(der), std::move(der));
    for (const TokenKey& key : presentTokenKeys(home)) {
        std::string print = thumbprint(key.certificate);
        // The test runs over ordered as it grows, so two tokens carrying the same certificate add
        // it once.
        bool known = std::any_of(ordered.begin(), ordered.end(),
                                 [&](const auto& entry) { return entry.first == print; });
        if (!known) ordered.emplace_back(std::move(print), key.certificate);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    certificates.clear();
    for (auto& entry : ordered) certificates.push_back(std::move(entry.second));
}

// The order of steps matters: the content digest must be known before the messageDigest attribute
// is added, and the attributes must be complete before they are encoded and signed. A change to
// the signed attributes after that would break the signature.
void signCmsOnToken(CMS_ContentInfo* cms, CMS_SignerInfo* si, orvex::p11::TokenContext& token,
                    const EVP_MD* md, const BYTE* const* blocks, const DWORD* sizes, DWORD count,
                    bool detached) {
    SslPtr<EVP_MD_CTX, EVP_MD_CTX_free> hash(EVP_MD_CTX_new());
    requireSsl(hash != nullptr, NTE_NO_MEMORY);
    requireSsl(EVP_DigestInit_ex(hash.get(), md, nullptr) == 1);
    std::size_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        requireSsl(EVP_DigestUpdate(hash.get(), blocks[i], sizes[i]) == 1);
        total += sizes[i];
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    requireSsl(EVP_DigestFinal_ex(hash.get(), digest, &digestSize) == 1);
    if (!detached) {
        // An encapsulated content is held whole in the message, as CMS_final holds it.
        require(total <= 0x7FFFFFFF, NTE_BAD_LEN);
        ASN1_OCTET_STRING** content = CMS_get0_content(cms);
        requireSsl(content != nullptr);
        if (*content == nullptr) *content = ASN1_OCTET_STRING_new();
        requireSsl(*content != nullptr, NTE_NO_MEMORY);
        // With null data the call only allocates the space; the loop below copies the blocks into
        // it one after another.
        requireSsl(ASN1_STRING_set(*content, nullptr, static_cast<int>(total)) == 1, NTE_NO_MEMORY);
        unsigned char* at = (*content)->data;
        for (DWORD i = 0; i < count; ++i) {
            // An empty block may come with a null pointer, which memcpy must not be given even for
            // zero bytes.
            if (sizes[i]) std::memcpy(at, blocks[i], sizes[i]);
            at += sizes[i];
        }
        // Filled now: no longer content to be streamed in.
        (*content)->flags &= ~ASN1_STRING_FLAG_CONT;
    }
    requireSsl(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                           static_cast<int>(digestSize)) == 1);
    // A length of -1 tells OpenSSL that the value is a ready ASN.1 object, not raw bytes. The
    // digest above is raw bytes and gives its length.
    requireSsl(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                           CMS_get0_eContentType(cms), -1) == 1);
    // A negative index means the attribute is absent, so a signing time the caller set is kept.
    // now->type carries over whichever time form OpenSSL chose for the date.
    if (CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) < 0) {
        SslPtr<ASN1_TIME, ASN1_TIME_free> now(X509_gmtime_adj(nullptr, 0));
        requireSsl(now != nullptr);
        requireSsl(
            CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, now->type, now.get(), -1) == 1);
    }
    Bytes attributes = signedAttributesDer(si);
    Bytes attributesDigest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    requireSsl(EVP_Digest(attributes.data(), attributes.size(), attributesDigest.data(), &length,
                          md, nullptr) == 1);
    attributesDigest.resize(length);
    Bytes signature = tokenSignDigest(token, md, attributesDigest);
    requireSsl(ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(),
                               static_cast<int>(signature.size())) == 1,
               NTE_NO_MEMORY);
}

// Fills only the signature slot and leaves its privatePem unset, since the private key is not
// available here.
ContainerData tokenContainerData(const TokenKey& key, DWORD providerType) {
    ContainerData data;
    data.name = key.name;
    data.type = providerType;
    KeySlot& slot = data.slot(AT_SIGNATURE);
    X509Ptr cert = decodeCertificate(key.certificate.data(), key.certificate.size());
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    // A certificate whose key OpenSSL cannot read is no key to offer.
    requireSsl(pub != nullptr, NTE_BAD_KEYSET);
    slot.present = true;
    slot.publicPem = encodePublicKey(pub);
    slot.certificate = key.certificate;
    return data;
}

Bytes tokenSignDigest(orvex::p11::TokenContext& token, const EVP_MD* md, const Bytes& digest) {
    try {
        // GOST keys return here with the bare hash; what follows is for RSA only.
        if (token.key().type != KeyType::Rsa) return token.sign(digest.data(), digest.size());
        // The DigestInfo names the digest by its short name (SHA256, SHA1...).
        const char* name = OBJ_nid2sn(EVP_MD_get_type(md));
        Bytes info;
        try {
            // OBJ_nid2sn can return null, hence the fallback to an empty name. A digest that
            // rsaDigestInfo refuses becomes NTE_BAD_ALGID, apart from the token's own failures.
            info = orvex::p11::rsaDigestInfo(name ? name : "", digest.data(), digest.size());
        } catch (const std::invalid_argument&) {
            fail(NTE_BAD_ALGID);
        }
        return token.sign(info.data(), info.size());
    } catch (const TokenError& e) {
        failToken(e, NTE_NO_KEY);
    }
}

// The cases have no break because fail() does not return; if it did, control would run into the
// next case's code. Failure::Failed and values outside the list end as NTE_FAIL.
void failToken(const TokenError& error, DWORD goneCode) {
    switch (error.failure()) {
        case Failure::WrongPin:
            fail(SCARD_W_WRONG_CHV);
        case Failure::PinLocked:
            fail(SCARD_W_CHV_BLOCKED);
        case Failure::TokenGone:
            fail(goneCode);
        case Failure::NoKey:
            fail(NTE_NO_KEY);
        case Failure::NotLoggedIn:
            fail(SCARD_W_CARD_NOT_AUTHENTICATED);
        case Failure::Failed:
            break;
    }
    fail(NTE_FAIL);
}

}  // namespace softcsp
