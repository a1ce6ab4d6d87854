// Provider contexts, keys and hashes of the C API.
#include <algorithm>
#include <cstring>

#include "softcsp/src/ProviderHandles.h"

using namespace softcsp;

namespace {

constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET;

// Whether providers of this type see a container of that type.
bool containerFits(DWORD providerType, DWORD containerType) {
    return providerType == containerType;
}

// The file containers of the type, then the token keys it serves, each part in
// byte order of the names.
void fillEnumNames(ProviderContext& ctx) {
    ctx.enumNames.clear();
    for (const ContainerName& c : listContainers(ctx.home)) {
        if (containerFits(ctx.type, c.type)) ctx.enumNames.push_back(c.name);
    }
    const std::size_t files = ctx.enumNames.size();
    for (const orvex::p11::TokenKey& key : presentTokenKeys(ctx.home)) {
        // A file container of the same name is the one that opens.
        if (tokenKeyFits(ctx.type, key.type) &&
            std::find(ctx.enumNames.begin(), ctx.enumNames.begin() + static_cast<long>(files),
                      key.name) == ctx.enumNames.begin() + static_cast<long>(files))
            ctx.enumNames.push_back(key.name);
    }
    ctx.enumNext = 0;
}

// Opens the token key of that name as the context's container; NTE_BAD_KEYSET
// when no present token has it (or the token goes while it is opened).
void openTokenContainer(ProviderContext& ctx, const std::string& name) {
    std::optional<orvex::p11::TokenKey> key = findTokenKey(ctx.home, name, ctx.type);
    require(key.has_value(), NTE_BAD_KEYSET);
    ctx.container = tokenContainerData(*key, ctx.type);
    try {
        ctx.token = std::make_unique<orvex::p11::TokenContext>(*key);
    } catch (const orvex::p11::TokenError& e) {
        failToken(e, NTE_BAD_KEYSET);
    }
}

bool sameSecret(const Secret& secret, const std::string& value);

// A PIN for a token key: the token checks it and counts wrong ones itself.
// Either PIN parameter logs in (the token has one user PIN); a PIN just refused
// on this context, offered again for the other parameter as callers do, is the
// same guess: answered as before without reaching the token, which would count it twice.
void setTokenPin(ProviderContext& ctx, const std::string& pin) {
    if (sameSecret(ctx.refusedPin, pin)) fail(ctx.refusedCode);
    // The text library's wiping string, which the token library takes (a short
    // PIN sits inside the object, so it is wiped by hand as well).
    ::SecretString secret(pin.begin(), pin.end());
    try {
        ctx.token->login(secret);
    } catch (const orvex::p11::TokenError& e) {
        ::wipeString(secret);
        try {
            failToken(e, NTE_BAD_KEYSET);
        } catch (const CspError& refused) {
            if (refused.code == SCARD_W_WRONG_CHV || refused.code == SCARD_W_CHV_BLOCKED) {
                ctx.refusedPin.set(pin);
                ctx.refusedCode = refused.code;
            }
            throw;
        }
    }
    ::wipeString(secret);
    ctx.refusedPin.clear();
    ctx.refusedCode = 0;
}

// What the token's flags tell of its PIN tries: none when locked, one on the
// final try; a token that tells no more than that leaves the number unknown.
DWORD tokenPinTriesLeft(const orvex::p11::TokenContext& token) {
    orvex::p11::PinState state;
    try {
        state = token.pinState();
    } catch (const orvex::p11::TokenError& e) {
        failToken(e, NTE_BAD_KEYSET);
    }
    if (state.locked) return 0;
    if (state.finalTry) return 1;
    fail(NTE_BAD_TYPE);
}

// PP_ENUMALGS: one PROV_ENUMALGS a call, the first with CRYPT_FIRST (which
// restarts the list), the next with any other flag, ERROR_NO_MORE_ITEMS after
// the last. A size query or a short buffer does not move on.
void getEnumAlgs(ProviderContext& ctx, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    require(dwFlags == 0 || dwFlags == CRYPT_FIRST || dwFlags == CRYPT_NEXT, NTE_BAD_FLAGS);
    require(pdwDataLen != nullptr, ERROR_INVALID_PARAMETER);
    const std::vector<ProviderAlgorithm> algorithms = providerAlgorithms(ctx.type);
    std::lock_guard<std::mutex> lock(ctx.mutex);
    const std::size_t index = dwFlags == CRYPT_FIRST ? 0 : ctx.enumAlgNext;
    require(index < algorithms.size(), ERROR_NO_MORE_ITEMS);
    PROV_ENUMALGS entry{};
    entry.aiAlgid = algorithms[index].algId;
    entry.dwBitLen = algorithms[index].bits;
    std::strncpy(entry.szName, algorithms[index].name, sizeof entry.szName - 1);
    entry.dwNameLen = static_cast<DWORD>(std::strlen(entry.szName) + 1);
    const bool filled = pbData != nullptr && *pdwDataLen >= sizeof entry;
    copyOut(reinterpret_cast<const BYTE*>(&entry), sizeof entry, pbData, pdwDataLen);
    if (filled) ctx.enumAlgNext = index + 1;
}

void getEnumContainers(ProviderContext& ctx, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    require(dwFlags == 0 || dwFlags == CRYPT_FIRST || dwFlags == CRYPT_NEXT, NTE_BAD_FLAGS);
    require(pdwDataLen != nullptr, ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (!pbData && dwFlags == CRYPT_FIRST) {
        // The size query gives room for the longest name, so one buffer serves all.
        fillEnumNames(ctx);
        ctx.enumFresh = true;
        std::size_t longest = 1;
        for (const std::string& name : ctx.enumNames) longest = std::max(longest, name.size() + 1);
        copyOut(nullptr, longest, nullptr, pdwDataLen);
        return;
    }
    if (dwFlags == CRYPT_FIRST) {
        if (!ctx.enumFresh) fillEnumNames(ctx);
        ctx.enumNext = 0;
    }
    ctx.enumFresh = false;
    require(ctx.enumNext < ctx.enumNames.size(), ERROR_NO_MORE_ITEMS);
    const std::string& name = ctx.enumNames[ctx.enumNext];
    copyOut(name.c_str(), name.size() + 1, pbData, pdwDataLen);
    if (pbData) ++ctx.enumNext;
}

// Whether any key of the container is under a PIN.
bool hasPin(const ContainerData& container) {
    for (const KeySlot& slot : container.keys) {
        if (slot.present && isEncryptedKeyPem(slot.privatePem)) return true;
    }
    return false;
}

// PP_ORVEX_PIN_TRIES_LEFT, answered here alone: a container kept elsewhere (a token)
// answers from its own counter in this one place. Read without a PIN and without
// counting, so a page can tell the user how many guesses remain.
DWORD pinTriesLeft(const ProviderContext& ctx) {
    if (ctx.token) return tokenPinTriesLeft(*ctx.token);
    require(ctx.container.has_value() && hasPin(*ctx.container), NTE_BAD_TYPE);
    const PinTries tries = readPinTries(ctx.home, ctx.container->name);
    return tries.blocked() ? 0 : static_cast<DWORD>(tries.limit - tries.wrong);
}

bool sameSecret(const Secret& secret, const std::string& value) {
    const std::string* held = secret.get();
    return held && held->size() == value.size() &&
           CRYPTO_memcmp(held->data(), value.data(), value.size()) == 0;
}

void copyDword(DWORD value, BYTE* pbData, DWORD* pdwDataLen) {
    copyOut(&value, sizeof value, pbData, pdwDataLen);
}

void copyText(const std::string& text, BYTE* pbData, DWORD* pdwDataLen) {
    copyOut(text.c_str(), text.size() + 1, pbData, pdwDataLen);
}

}  // namespace

extern "C" BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                     DWORD dwProvType, DWORD dwFlags) {
    Call call("CryptAcquireContextA");
    call.arg("container", szContainer)
        .arg("provider", szProvider)
        .arg("type", dwProvType)
        .hex("flags", dwFlags);
    return call.run([&] {
        require(phProv != nullptr, ERROR_INVALID_PARAMETER);
        // Creating and deleting key sets belongs to the administration command.
        require((dwFlags & ~kAcquireFlags) == 0, NTE_BAD_FLAGS);
        auto ctx = std::make_shared<ProviderContext>();
        ctx->home = providerHome();
        std::vector<ProviderEntry> providers = installedProviders(ctx->home);
        const ProviderEntry* entry = nullptr;
        if (szProvider) {
            for (const ProviderEntry& p : providers) {
                if (p.name == szProvider) {
                    entry = &p;
                    break;
                }
            }
            require(entry != nullptr, NTE_KEYSET_NOT_DEF);
            require(entry->type == dwProvType, NTE_PROV_TYPE_NO_MATCH);
        } else {
            for (const ProviderEntry& p : providers) {
                if (p.type == dwProvType) {
                    entry = &p;
                    break;
                }
            }
            require(entry != nullptr, NTE_PROV_TYPE_NOT_DEF);
        }
        // A providers.conf may name a type whose algorithms this provider lacks.
        require(isSupportedProviderType(entry->type), NTE_PROV_DLL_NOT_FOUND);
        if (!isRsaProviderType(entry->type)) ensureGost();
        ctx->providerName = entry->name;
        ctx->type = entry->type;
        if (dwFlags & CRYPT_VERIFYCONTEXT) {
            require(szContainer == nullptr || *szContainer == '\0', NTE_BAD_FLAGS);
            ctx->verifyOnly = true;
        } else {
            require(szContainer != nullptr && *szContainer != '\0', NTE_BAD_KEYSET);
            ctx->container = loadContainer(ctx->home, szContainer);
            if (!ctx->container) {
                openTokenContainer(*ctx, szContainer);
            } else {
                require(containerFits(ctx->type, ctx->container->type), NTE_BAD_KEYSET);
            }
        }
        std::uint64_t handle = handles().add(ctx);
        *phProv = static_cast<HCRYPTPROV>(handle);
        call.out("hProv", handle);
    });
}

extern "C" BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Call call("CryptReleaseContext");
    call.arg("hProv", hProv).hex("flags", dwFlags);
    return call.run([&] {
        handles().get<ProviderContext>(hProv);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        handles().remove<ProviderContext>(hProv);
    });
}

extern "C" BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                  DWORD dwFlags) {
    Call call("CryptSetProvParam");
    call.arg("hProv", hProv).hex("param", dwParam);
    const bool pinParam = dwParam == PP_SIGNATURE_PIN || dwParam == PP_KEYEXCHANGE_PIN;
    // The PIN itself never reaches the log, only its length.
    if (call.logging() && pinParam && pbData) {
        call.arg("pinLength", std::strlen(reinterpret_cast<const char*>(pbData)));
    }
    call.hex("flags", dwFlags);
    return call.run([&] {
        auto ctx = handles().get<ProviderContext>(hProv);
        require(pinParam, NTE_BAD_TYPE);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        require(pbData != nullptr, ERROR_INVALID_PARAMETER);
        DWORD keySpec = dwParam == PP_SIGNATURE_PIN ? AT_SIGNATURE : AT_KEYEXCHANGE;
        std::string pin(reinterpret_cast<const char*>(pbData));
        Secret wipe;  // the local copy is wiped on every way out
        wipe.set(pin);
        OPENSSL_cleanse(&pin[0], pin.size());
        std::lock_guard<std::mutex> lock(ctx->mutex);
        if (ctx->token) return setTokenPin(*ctx, *wipe.get());
        // Callers offer a refused PIN to the other key too; both keys are under one
        // PIN, so that is the same guess: not counted again, and answered as it was
        // the first time, from its own count (others may have counted since).
        if (ctx->container && hasPin(*ctx->container) && sameSecret(ctx->refusedPin, *wipe.get())) {
            // A key the container lacks still says so: the caller then tells the
            // answer of the first key.
            require(ctx->container->slot(keySpec).present, NTE_NO_KEY);
            fail(ctx->refusedCode);
        }
        // A blocked container answers every PIN alike, right or wrong, for either key.
        if (ctx->container && hasPin(*ctx->container) &&
            readPinTries(ctx->home, ctx->container->name).blocked()) {
            fail(SCARD_W_CHV_BLOCKED);
        }
        const KeySlot& slot = ctx->slot(keySpec);
        if (!isEncryptedKeyPem(slot.privatePem)) return;  // no PIN to check
        PinTries tries;
        try {
            tries = countPinAttempt(ctx->home, ctx->container->name);
        } catch (const CspError& e) {
            // Refused at the count: the limit was reached by others meanwhile.
            if (e.code == SCARD_W_CHV_BLOCKED) {
                ctx->refusedPin.set(*wipe.get());
                ctx->refusedCode = e.code;
            }
            throw;
        }
        PkeyPtr key;
        try {
            key = decodePrivateKey(slot.privatePem, wipe.get());
        } catch (const CspError& e) {
            if (e.code != SCARD_W_WRONG_CHV) throw;
            ctx->refusedPin.set(*wipe.get());
            // The guess that used the last attempt already says so.
            ctx->refusedCode = tries.blocked() ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
            fail(ctx->refusedCode);
        }
        clearPinTries(ctx->home, ctx->container->name);
        ctx->privateKeys[keySpec == AT_SIGNATURE ? 1 : 0] = std::move(key);
        ctx->pin.set(*wipe.get());
        ctx->refusedPin.clear();
        ctx->refusedCode = 0;
    });
}

extern "C" BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                  DWORD dwFlags) {
    Call call("CryptGetProvParam");
    call.arg("hProv", hProv)
        .hex("param", dwParam)
        .buffer("buffer", pbData, pdwDataLen)
        .hex("flags", dwFlags);
    return call.run([&] {
        auto ctx = handles().get<ProviderContext>(hProv);
        if (dwParam == PP_ENUMCONTAINERS) {
            getEnumContainers(*ctx, pbData, pdwDataLen, dwFlags);
        } else if (dwParam == PP_ENUMALGS) {
            getEnumAlgs(*ctx, pbData, pdwDataLen, dwFlags);
        } else {
            require(dwFlags == 0, NTE_BAD_FLAGS);
            switch (dwParam) {
                case PP_NAME:
                    copyText(ctx->providerName, pbData, pdwDataLen);
                    break;
                case PP_PROVTYPE:
                    copyDword(ctx->type, pbData, pdwDataLen);
                    break;
                case PP_IMPTYPE:
                    copyDword(2 /* software */, pbData, pdwDataLen);
                    break;
                case PP_VERSION:
                    copyDword(0x0200, pbData, pdwDataLen);
                    break;
                case PP_ORVEX_PIN_TRIES_LEFT:
                    copyDword(pinTriesLeft(*ctx), pbData, pdwDataLen);
                    break;
                case PP_CONTAINER:
                case PP_UNIQUE_CONTAINER:
                    require(ctx->container.has_value(), NTE_BAD_KEYSET);
                    copyText(ctx->container->name, pbData, pdwDataLen);
                    break;
                default:
                    fail(NTE_BAD_TYPE);
            }
        }
        if (pdwDataLen) call.out("len", *pdwDataLen);
        if (pbData && dwParam == PP_ENUMCONTAINERS) {
            call.outText("name", reinterpret_cast<const char*>(pbData));
        }
    });
}

extern "C" BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    Call call("CryptGetUserKey");
    call.arg("hProv", hProv).arg("keySpec", dwKeySpec);
    return call.run([&] {
        auto ctx = handles().get<ProviderContext>(hProv);
        require(phUserKey != nullptr, ERROR_INVALID_PARAMETER);
        {
            std::lock_guard<std::mutex> lock(ctx->mutex);
            ctx->slot(dwKeySpec);
        }
        auto key = std::make_shared<KeyObject>();
        key->provider = ctx;
        key->keySpec = dwKeySpec;
        std::uint64_t handle = handles().add(key);
        *phUserKey = static_cast<HCRYPTKEY>(handle);
        call.out("hKey", handle);
    });
}

extern "C" BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags) {
    Call call("CryptGetKeyParam");
    call.arg("hKey", hKey)
        .hex("param", dwParam)
        .buffer("buffer", pbData, pdwDataLen)
        .hex("flags", dwFlags);
    return call.run([&] {
        auto key = handles().get<KeyObject>(hKey);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        ProviderContext& ctx = *key->provider;
        switch (dwParam) {
            case KP_CERTIFICATE: {
                Bytes cert;
                {
                    std::lock_guard<std::mutex> lock(ctx.mutex);
                    cert = ctx.slot(key->keySpec).certificate;
                }
                require(!cert.empty(), SCARD_E_NO_SUCH_CERTIFICATE);
                copyOut(cert.data(), cert.size(), pbData, pdwDataLen);
                break;
            }
            case KP_KEYLEN: {
                PkeyPtr pub = ctx.publicKey(key->keySpec);
                copyDword(static_cast<DWORD>(EVP_PKEY_get_bits(pub.get())), pbData, pdwDataLen);
                break;
            }
            default:
                fail(NTE_BAD_TYPE);
        }
        call.out("len", *pdwDataLen);
    });
}

extern "C" BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    Call call("CryptDestroyKey");
    call.arg("hKey", hKey);
    return call.run([&] { handles().remove<KeyObject>(hKey); });
}

extern "C" BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                                         DWORD dwKeySpec, DWORD dwCertEncodingType,
                                         PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    Call call("CryptExportPublicKeyInfo");
    call.arg("hProv", hCryptProvOrNCryptKey)
        .arg("keySpec", dwKeySpec)
        .hex("encoding", dwCertEncodingType)
        .buffer("buffer", pInfo, pcbInfo);
    return call.run([&] {
        auto ctx = handles().get<ProviderContext>(hCryptProvOrNCryptKey);
        require((dwCertEncodingType & X509_ASN_ENCODING) != 0, ERROR_INVALID_PARAMETER);
        require(pcbInfo != nullptr, ERROR_INVALID_PARAMETER);
        PkeyPtr pub = ctx->publicKey(dwKeySpec);
        X509_PUBKEY* raw = nullptr;
        requireSsl(X509_PUBKEY_set(&raw, pub.get()) == 1);
        SslPtr<X509_PUBKEY, X509_PUBKEY_free> xpk(raw);
        CERT_PUBLIC_KEY_INFO info{};
        std::deque<std::string> texts;
        std::deque<Bytes> blobs;
        describePublicKey(xpk.get(), info, texts, blobs);
        // One buffer: the structure, then the OID, the parameters and the key bits.
        const std::size_t oidSize = std::strlen(info.Algorithm.pszObjId) + 1;
        const std::size_t total = sizeof(CERT_PUBLIC_KEY_INFO) + oidSize +
                                  info.Algorithm.Parameters.cbData + info.PublicKey.cbData;
        require(total <= 0xFFFFFFFFu, NTE_BAD_LEN);
        call.out("len", total);
        if (!pInfo) {
            *pcbInfo = static_cast<DWORD>(total);
            return;
        }
        BYTE* base = reinterpret_cast<BYTE*>(pInfo);
        DWORD available = *pcbInfo;
        if (available < total) {
            *pcbInfo = static_cast<DWORD>(total);
            fail(ERROR_MORE_DATA);
        }
        BYTE* p = base + sizeof(CERT_PUBLIC_KEY_INFO);
        CERT_PUBLIC_KEY_INFO out = info;
        std::memcpy(p, info.Algorithm.pszObjId, oidSize);
        out.Algorithm.pszObjId = reinterpret_cast<LPSTR>(p);
        p += oidSize;
        if (info.Algorithm.Parameters.cbData) {
            std::memcpy(p, info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData);
            out.Algorithm.Parameters.pbData = p;
            p += info.Algorithm.Parameters.cbData;
        } else {
            out.Algorithm.Parameters.pbData = nullptr;
        }
        if (info.PublicKey.cbData) {
            std::memcpy(p, info.PublicKey.pbData, info.PublicKey.cbData);
            out.PublicKey.pbData = p;
        } else {
            out.PublicKey.pbData = nullptr;
        }
        std::memcpy(base, &out, sizeof out);
        *pcbInfo = static_cast<DWORD>(total);
    });
}

extern "C" BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                HCRYPTHASH* phHash) {
    Call call("CryptCreateHash");
    call.arg("hProv", hProv).hex("algId", Algid).arg("hKey", hKey).hex("flags", dwFlags);
    return call.run([&] {
        auto ctx = handles().get<ProviderContext>(hProv);
        require(phHash != nullptr, ERROR_INVALID_PARAMETER);
        require(hKey == 0, NTE_BAD_KEY);  // no keyed hashes
        require(dwFlags == 0, NTE_BAD_FLAGS);
        const EVP_MD* md = digestForAlgId(ctx->type, Algid);
        require(md != nullptr, NTE_BAD_ALGID);
        auto hash = std::make_shared<HashObject>();
        hash->provider = ctx;
        hash->algId = Algid;
        hash->md = md;
        hash->ctx.reset(EVP_MD_CTX_new());
        requireSsl(hash->ctx != nullptr, NTE_NO_MEMORY);
        requireSsl(EVP_DigestInit_ex(hash->ctx.get(), md, nullptr) == 1);
        std::uint64_t handle = handles().add(hash);
        *phHash = static_cast<HCRYPTHASH>(handle);
        call.out("hHash", handle);
    });
}

extern "C" BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                              DWORD dwFlags) {
    Call call("CryptHashData", Call::SslQueue::UntouchedOnSuccess);
    call.arg("hHash", hHash).arg("len", dwDataLen).hex("flags", dwFlags);
    return call.run([&] {
        auto hash = handles().get<HashObject>(hHash);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        require(pbData != nullptr || dwDataLen == 0, ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> lock(hash->mutex);
        require(!hash->finished, NTE_BAD_HASH_STATE);
        requireSsl(EVP_DigestUpdate(hash->ctx.get(), pbData, dwDataLen) == 1);
    });
}

extern "C" BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                  DWORD dwFlags) {
    Call call("CryptGetHashParam");
    call.arg("hHash", hHash)
        .hex("param", dwParam)
        .buffer("buffer", pbData, pdwDataLen)
        .hex("flags", dwFlags);
    return call.run([&] {
        auto hash = handles().get<HashObject>(hHash);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        std::lock_guard<std::mutex> lock(hash->mutex);
        switch (dwParam) {
            case HP_ALGID:
                copyDword(hash->algId, pbData, pdwDataLen);
                break;
            case HP_HASHSIZE:
                copyDword(static_cast<DWORD>(EVP_MD_get_size(hash->md)), pbData, pdwDataLen);
                break;
            case HP_HASHVAL:
                if (!pbData) {
                    copyOut(nullptr, static_cast<std::size_t>(EVP_MD_get_size(hash->md)), nullptr,
                            pdwDataLen);
                } else {
                    const Bytes& value = hash->value();
                    copyOut(value.data(), value.size(), pbData, pdwDataLen);
                }
                break;
            default:
                fail(NTE_BAD_TYPE);
        }
        call.out("len", *pdwDataLen);
    });
}

// The value replaces whatever was hashed so far; there is no length to check
// against, so the caller's buffer must hold the whole HP_HASHSIZE bytes. The
// hash is finished: CryptHashData afterwards is NTE_BAD_HASH_STATE, as after signing.
extern "C" BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                  DWORD dwFlags) {
    Call call("CryptSetHashParam");
    call.arg("hHash", hHash).hex("param", dwParam).hex("flags", dwFlags);
    return call.run([&] {
        auto hash = handles().get<HashObject>(hHash);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        require(dwParam == HP_HASHVAL, NTE_BAD_TYPE);
        require(pbData != nullptr, ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> lock(hash->mutex);
        hash->digest.assign(pbData, pbData + EVP_MD_get_size(hash->md));
        hash->finished = true;
    });
}

extern "C" BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    Call call("CryptGenRandom");
    call.arg("hProv", hProv).arg("len", dwLen);
    return call.run([&] {
        handles().get<ProviderContext>(hProv);
        require(pbBuffer != nullptr || dwLen == 0, ERROR_INVALID_PARAMETER);
        if (dwLen != 0) randomBytes(pbBuffer, dwLen);
    });
}

extern "C" BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    Call call("CryptDestroyHash");
    call.arg("hHash", hHash);
    return call.run([&] { handles().remove<HashObject>(hHash); });
}

extern "C" BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription,
                               DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
    Call call("CryptSignHashA");
    call.arg("hHash", hHash)
        .arg("keySpec", dwKeySpec)
        .arg("description", szDescription)
        .hex("flags", dwFlags)
        .buffer("buffer", pbSignature, pdwSigLen);
    return call.run([&] {
        auto hash = handles().get<HashObject>(hHash);
        require(dwFlags == 0, NTE_BAD_FLAGS);
        require(pdwSigLen != nullptr, ERROR_INVALID_PARAMETER);
        ProviderContext& ctx = *hash->provider;
        PkeyPtr pub = ctx.publicKey(dwKeySpec);
        // A GOST key signs only the hash of its own size; say so before any work.
        require(keyAcceptsDigest(pub.get(), hash->md), NTE_BAD_HASH);
        const DWORD size = signatureSize(pub.get());
        if (!pbSignature) {
            *pdwSigLen = size;
            call.out("len", size);
            return;
        }
        if (*pdwSigLen < size) {
            *pdwSigLen = size;
            fail(ERROR_MORE_DATA);
        }
        Bytes digest;
        {
            std::lock_guard<std::mutex> lock(hash->mutex);
            digest = hash->value();
        }
        Bytes signature;
        if (ctx.token) {
            // Only the digest goes to the token; one operation at a time on its session.
            std::lock_guard<std::mutex> lock(ctx.mutex);
            signature = tokenSignDigest(*ctx.token, hash->md, digest);
        } else {
            PkeyPtr key = ctx.privateKey(dwKeySpec);
            signature = signDigest(key.get(), hash->md, digest);
        }
        // CryptoAPI byte order: the reverse of the big-endian form.
        std::reverse(signature.begin(), signature.end());
        copyOut(signature.data(), signature.size(), pbSignature, pdwSigLen);
        call.out("len", *pdwSigLen);
    });
}
