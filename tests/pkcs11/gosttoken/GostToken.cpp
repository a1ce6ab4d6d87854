// A PKCS#11 module with one slot and one software token holding GOST R 34.10-2012
// and RSA keys, for tests: no Debian token implements the GOST mechanisms.
//
// The token is present while the file ORVEX_GOSTTOKEN_CONF names (at C_Initialize)
// exists; deleting it is pulling the token out. The login state belongs to the
// token and is shared by every session of the process, and the wrong-PIN count
// is kept in a file, so that it outlives the process as a card's does.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "tests/pkcs11/gosttoken/Config.h"
#include "tests/pkcs11/gosttoken/Keys.h"

// Last: in its compatible form this header defines macros named like common
// words (value, count, params, reserved), which must not reach other headers.
#include <p11-kit/pkcs11.h>
#include <p11-kit/pkcs11x.h>

namespace {

using gosttoken::Bytes;
using gosttoken::KeyKind;
using gosttoken::KeyMaterial;

constexpr CK_SLOT_ID SLOT = 1;
constexpr const char* MANUFACTURER = "Orvex tests";

// A PKCS#11 error on its way to the entry point that returns it.
struct Fail {
    CK_RV rv;
};

struct Object {
    CK_OBJECT_CLASS objectClass = 0;
    std::size_t key = 0;  // index into Token::keys
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

struct Token {
    gosttoken::TokenConfig config;
    std::vector<KeyMaterial> keys;
    std::vector<Object> objects;  // handle = index + 1
    ino_t inode = 0;
    struct timespec modified {};

    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { OPENSSL_cleanse(config.pin.data(), config.pin.size()); }
};

struct Session {
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t nextFound = 0;
    bool signing = false;
    CK_OBJECT_HANDLE signKey = 0;
};

struct Module {
    std::mutex mutex;
    bool initialized = false;
    std::string confPath;
    std::unique_ptr<Token> token;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Sessions of a token that was pulled out: they answer CKR_DEVICE_REMOVED until closed.
    std::set<CK_SESSION_HANDLE> removed;
    CK_SESSION_HANDLE nextHandle = 1;
    bool loggedIn = false;
};

// Never destroyed: a client that exits without C_Finalize (as most do) would
// otherwise free the keys after OpenSSL's own exit handler tore it down. It
// lives in the module's own static storage, and C_Finalize gives back all it
// holds on the heap, so a client that unloads the module leaks nothing.
Module& module() {
    alignas(Module) static unsigned char storage[sizeof(Module)];
    static Module& m = *new (storage) Module;
    return m;
}

Bytes ulongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes boolBytes(bool v) { return Bytes{static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)}; }

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PKCS#11 text fields are blank-padded, never NUL-terminated.
void padded(unsigned char* field, std::size_t size, const std::string& text) {
    std::fill(field, field + size, static_cast<unsigned char>(' '));
    std::copy_n(text.begin(), std::min(size, text.size()), field);
}

CK_KEY_TYPE keyType(KeyKind kind) {
    switch (kind) {
        case KeyKind::Gost256:
            return CKK_GOSTR3410;
        case KeyKind::Gost512:
            // PKCS#11 itself has no type for 512-bit GOST R 34.10-2012 keys; GOST
            // tokens use the one of the TC26 extensions.
            return CKK_GOSTR3410_512;
        case KeyKind::Rsa:
            break;
    }
    return CKK_RSA;
}

// The mechanism each key signs with: the digest is always computed outside.
CK_MECHANISM_TYPE mechanismOf(KeyKind kind) {
    switch (kind) {
        case KeyKind::Gost256:
            return CKM_GOSTR3410;
        case KeyKind::Gost512:
            return CKM_GOSTR3410_512;
        case KeyKind::Rsa:
            break;
    }
    return CKM_RSA_PKCS;
}

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minBits;
    CK_ULONG maxBits;
};
constexpr MechanismEntry MECHANISMS[] = {
    {CKM_RSA_PKCS, 1024, 8192},
    {CKM_GOSTR3410, 256, 256},
    {CKM_GOSTR3410_512, 512, 512},
};

void addObjects(Token& token, std::size_t index, const gosttoken::KeyEntry& entry) {
    const KeyMaterial& key = token.keys[index];
    auto common = [&](CK_OBJECT_CLASS objectClass, bool isPrivate) {
        Object o;
        o.objectClass = objectClass;
        o.key = index;
        o.attributes[CKA_CLASS] = ulongBytes(objectClass);
        o.attributes[CKA_TOKEN] = boolBytes(true);
        o.attributes[CKA_PRIVATE] = boolBytes(isPrivate);
        o.attributes[CKA_MODIFIABLE] = boolBytes(false);
        o.attributes[CKA_LABEL] = textBytes(entry.label);
        o.attributes[CKA_ID] = entry.id;
        o.attributes[CKA_SUBJECT] = key.subject;
        return o;
    };
    auto keyAttributes = [&](Object& o) {
        o.attributes[CKA_KEY_TYPE] = ulongBytes(keyType(key.kind));
        o.attributes[CKA_LOCAL] = boolBytes(false);
        o.attributes[CKA_DERIVE] = boolBytes(false);
        if (key.kind == KeyKind::Rsa) {
            o.attributes[CKA_MODULUS] = key.modulus;
            o.attributes[CKA_PUBLIC_EXPONENT] = key.exponent;
            o.attributes[CKA_MODULUS_BITS] = ulongBytes(key.bits);
        } else {
            o.attributes[CKA_GOSTR3410_PARAMS] = key.gostParams;
            o.attributes[CKA_GOSTR3411_PARAMS] = key.digestParams;
        }
    };

    Object cert = common(CKO_CERTIFICATE, false);
    cert.attributes[CKA_CERTIFICATE_TYPE] = ulongBytes(CKC_X_509);
    cert.attributes[CKA_TRUSTED] = boolBytes(false);
    cert.attributes[CKA_ISSUER] = key.issuer;
    cert.attributes[CKA_SERIAL_NUMBER] = key.serialNumber;
    cert.attributes[CKA_VALUE] = key.certificate;
    token.objects.push_back(std::move(cert));

    Object pub = common(CKO_PUBLIC_KEY, false);
    keyAttributes(pub);
    pub.attributes[CKA_VERIFY] = boolBytes(true);
    pub.attributes[CKA_ENCRYPT] = boolBytes(false);
    pub.attributes[CKA_WRAP] = boolBytes(false);
    pub.attributes[CKA_VERIFY_RECOVER] = boolBytes(false);
    if (key.kind != KeyKind::Rsa) pub.attributes[CKA_VALUE] = key.publicValue;
    token.objects.push_back(std::move(pub));

    Object priv = common(CKO_PRIVATE_KEY, true);
    keyAttributes(priv);
    priv.attributes[CKA_SIGN] = boolBytes(true);
    priv.attributes[CKA_DECRYPT] = boolBytes(false);
    priv.attributes[CKA_UNWRAP] = boolBytes(false);
    priv.attributes[CKA_SIGN_RECOVER] = boolBytes(false);
    priv.attributes[CKA_SENSITIVE] = boolBytes(true);
    priv.attributes[CKA_ALWAYS_SENSITIVE] = boolBytes(true);
    priv.attributes[CKA_EXTRACTABLE] = boolBytes(false);
    priv.attributes[CKA_NEVER_EXTRACTABLE] = boolBytes(true);
    priv.attributes[CKA_ALWAYS_AUTHENTICATE] = boolBytes(false);
    token.objects.push_back(std::move(priv));
}

bool isSensitive(const Object& o, CK_ATTRIBUTE_TYPE type) {
    if (o.objectClass != CKO_PRIVATE_KEY) return false;
    switch (type) {
        case CKA_VALUE:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<Token> loadToken(const std::string& path, const struct stat& st) {
    auto token = std::make_unique<Token>();
    try {
        token->config = gosttoken::readConfig(path);
        for (std::size_t i = 0; i < token->config.keys.size(); ++i) {
            token->keys.push_back(gosttoken::loadKey(token->config.keys[i]));
            addObjects(*token, i, token->config.keys[i]);
        }
    } catch (const std::exception&) {
        // A token whose content cannot be read is a broken device, not an absent one.
        throw Fail{CKR_DEVICE_ERROR};
    }
    token->inode = st.st_ino;
    token->modified = st.st_mtim;
    return token;
}

void pullOut(Module& m) {
    for (const auto& entry : m.sessions) m.removed.insert(entry.first);
    m.sessions.clear();
    m.loggedIn = false;
    m.token.reset();
}

// Follows the configuration file: gone is a removed token, another file (or the
// same one rewritten) is another token put in. True while a token is present.
bool refresh(Module& m) {
    struct stat st {};
    const bool present = !m.confPath.empty() && stat(m.confPath.c_str(), &st) == 0;
    if (m.token &&
        (!present || st.st_ino != m.token->inode || st.st_mtim.tv_sec != m.token->modified.tv_sec ||
         st.st_mtim.tv_nsec != m.token->modified.tv_nsec))
        pullOut(m);
    if (!present) return false;
    if (!m.token) m.token = loadToken(m.confPath, st);
    return true;
}

// As refresh, for the calls that tell a present but unreadable token from none.
bool presentAtAll(Module& m) {
    try {
        return refresh(m);
    } catch (const Fail&) {
        return true;
    }
}

void checkSlot(CK_SLOT_ID slot) {
    if (slot != SLOT) throw Fail{CKR_SLOT_ID_INVALID};
}

Session& session(Module& m, CK_SESSION_HANDLE handle) {
    presentAtAll(m);
    if (m.removed.count(handle) != 0) throw Fail{CKR_DEVICE_REMOVED};
    auto it = m.sessions.find(handle);
    if (it == m.sessions.end()) throw Fail{CKR_SESSION_HANDLE_INVALID};
    return it->second;
}

bool visible(const Module& m, const Object& o) {
    return o.objectClass != CKO_PRIVATE_KEY || m.loggedIn;
}

const Object& object(Module& m, CK_OBJECT_HANDLE handle, CK_RV invalid) {
    if (handle == 0 || handle > m.token->objects.size()) throw Fail{invalid};
    const Object& o = m.token->objects[handle - 1];
    if (!visible(m, o)) throw Fail{invalid};
    return o;
}

unsigned failures(const Module& m) { return gosttoken::readFailures(m.token->config.triesPath); }

// Every entry point but C_Initialize and C_GetFunctionList: under the module
// lock, after the initialisation check, with no exception crossing the C boundary.
template <typename F>
CK_RV guarded(F&& body) {
    Module& m = module();
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        body(m);
        return CKR_OK;
    } catch (const Fail& f) {
        return f.rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV initialize(CK_VOID_PTR pInitArgs) {
    Module& m = module();
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        if (pInitArgs) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->pReserved) return CKR_ARGUMENTS_BAD;
            const bool someMutex =
                args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex;
            const bool allMutex =
                args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex;
            if (someMutex && !allMutex) return CKR_ARGUMENTS_BAD;
            // Only the system's own locking is used: the caller's alone cannot be.
            if (someMutex && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
        }
        gosttoken::startCrypto();
        const char* conf = std::getenv("ORVEX_GOSTTOKEN_CONF");
        m.confPath = conf ? conf : "";
        m.initialized = true;
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_FUNCTION_FAILED;
    }
}

CK_RV finalize(CK_VOID_PTR pReserved) {
    if (pReserved) return CKR_ARGUMENTS_BAD;
    return guarded([](Module& m) {
        m.sessions.clear();
        m.removed.clear();
        m.loggedIn = false;
        m.token.reset();
        std::string().swap(m.confPath);
        gosttoken::stopCrypto();
        m.initialized = false;
    });
}

CK_RV getInfo(CK_INFO_PTR pInfo) {
    return guarded([&](Module&) {
        if (!pInfo) throw Fail{CKR_ARGUMENTS_BAD};
        *pInfo = CK_INFO{};
        pInfo->cryptokiVersion = {2, 40};
        padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, MANUFACTURER);
        padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "GOST test token");
        pInfo->libraryVersion = {1, 0};
    });
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return guarded([&](Module& m) {
        if (!pulCount) throw Fail{CKR_ARGUMENTS_BAD};
        const CK_ULONG slots = tokenPresent && !presentAtAll(m) ? 0 : 1;
        if (pSlotList) {
            if (*pulCount < slots) {
                *pulCount = slots;
                throw Fail{CKR_BUFFER_TOO_SMALL};
            }
            if (slots) pSlotList[0] = SLOT;
        }
        *pulCount = slots;
    });
}

CK_RV getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        if (!pInfo) throw Fail{CKR_ARGUMENTS_BAD};
        const bool present = presentAtAll(m);
        *pInfo = CK_SLOT_INFO{};
        padded(pInfo->slotDescription, sizeof pInfo->slotDescription, "GOST test slot");
        padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, MANUFACTURER);
        pInfo->flags = CKF_REMOVABLE_DEVICE | (present ? CKF_TOKEN_PRESENT : 0);
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
    });
}

CK_RV getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        if (!pInfo) throw Fail{CKR_ARGUMENTS_BAD};
        if (!refresh(m)) throw Fail{CKR_TOKEN_NOT_PRESENT};
        const gosttoken::TokenConfig& config = m.token->config;
        *pInfo = CK_TOKEN_INFO{};
        padded(pInfo->label, sizeof pInfo->label, config.label);
        padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, MANUFACTURER);
        padded(pInfo->model, sizeof pInfo->model, "gosttoken");
        padded(pInfo->serialNumber, sizeof pInfo->serialNumber, config.serial);
        pInfo->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        const unsigned wrong = failures(m);
        if (wrong >= config.maxTries) {
            pInfo->flags |= CKF_USER_PIN_LOCKED;
        } else {
            if (wrong > 0) pInfo->flags |= CKF_USER_PIN_COUNT_LOW;
            if (config.maxTries - wrong == 1) pInfo->flags |= CKF_USER_PIN_FINAL_TRY;
        }
        CK_ULONG rw = 0;
        for (const auto& entry : m.sessions) rw += (entry.second.flags & CKF_RW_SESSION) ? 1 : 0;
        pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulSessionCount = m.sessions.size();
        pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulRwSessionCount = rw;
        pInfo->ulMaxPinLen = 64;
        pInfo->ulMinPinLen = 1;
        pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        padded(pInfo->utcTime, sizeof pInfo->utcTime, "");
    });
}

CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        if (!pulCount) throw Fail{CKR_ARGUMENTS_BAD};
        if (!refresh(m)) throw Fail{CKR_TOKEN_NOT_PRESENT};
        const CK_ULONG total = sizeof MECHANISMS / sizeof MECHANISMS[0];
        if (pMechanismList) {
            if (*pulCount < total) {
                *pulCount = total;
                throw Fail{CKR_BUFFER_TOO_SMALL};
            }
            for (CK_ULONG i = 0; i < total; ++i) pMechanismList[i] = MECHANISMS[i].type;
        }
        *pulCount = total;
    });
}

CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        if (!pInfo) throw Fail{CKR_ARGUMENTS_BAD};
        if (!refresh(m)) throw Fail{CKR_TOKEN_NOT_PRESENT};
        for (const MechanismEntry& entry : MECHANISMS) {
            if (entry.type != type) continue;
            pInfo->ulMinKeySize = entry.minBits;
            pInfo->ulMaxKeySize = entry.maxBits;
            pInfo->flags = CKF_SIGN;
            return;
        }
        throw Fail{CKR_MECHANISM_INVALID};
    });
}

CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR phSession) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        if (!(flags & CKF_SERIAL_SESSION)) throw Fail{CKR_SESSION_PARALLEL_NOT_SUPPORTED};
        if (!phSession) throw Fail{CKR_ARGUMENTS_BAD};
        if (!refresh(m)) throw Fail{CKR_TOKEN_NOT_PRESENT};
        Session s;
        s.flags = (flags & CKF_RW_SESSION) | CKF_SERIAL_SESSION;
        // Handles are never reused, so a stale one cannot reach a new session.
        const CK_SESSION_HANDLE handle = m.nextHandle++;
        m.sessions.emplace(handle, s);
        *phSession = handle;
    });
}

CK_RV closeSession(CK_SESSION_HANDLE hSession) {
    return guarded([&](Module& m) {
        if (m.removed.erase(hSession) != 0) return;
        session(m, hSession);
        m.sessions.erase(hSession);
        // The last session closed logs the user out.
        if (m.sessions.empty()) m.loggedIn = false;
    });
}

CK_RV closeAllSessions(CK_SLOT_ID slotID) {
    return guarded([&](Module& m) {
        checkSlot(slotID);
        m.sessions.clear();
        m.removed.clear();
        m.loggedIn = false;
    });
}

CK_RV getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return guarded([&](Module& m) {
        const Session& s = session(m, hSession);
        if (!pInfo) throw Fail{CKR_ARGUMENTS_BAD};
        const bool rw = (s.flags & CKF_RW_SESSION) != 0;
        pInfo->slotID = SLOT;
        pInfo->flags = s.flags;
        pInfo->ulDeviceError = 0;
        if (m.loggedIn)
            pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else
            pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    });
}

CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen) {
    return guarded([&](Module& m) {
        session(m, hSession);
        // The token has a user PIN only: no security officer, no per-key PIN.
        if (userType != CKU_USER) throw Fail{CKR_USER_TYPE_INVALID};
        // As real tokens do, a second login is refused before the PIN is looked at.
        if (m.loggedIn) throw Fail{CKR_USER_ALREADY_LOGGED_IN};
        if (!pPin && ulPinLen != 0) throw Fail{CKR_ARGUMENTS_BAD};
        const gosttoken::TokenConfig& config = m.token->config;
        const unsigned wrong = failures(m);
        if (wrong >= config.maxTries) throw Fail{CKR_PIN_LOCKED};
        const bool right =
            ulPinLen == config.pin.size() && CRYPTO_memcmp(pPin, config.pin.data(), ulPinLen) == 0;
        if (!right) {
            gosttoken::writeFailures(config.triesPath, wrong + 1);
            throw Fail{CKR_PIN_INCORRECT};
        }
        if (wrong != 0) gosttoken::writeFailures(config.triesPath, 0);
        m.loggedIn = true;
    });
}

CK_RV logout(CK_SESSION_HANDLE hSession) {
    return guarded([&](Module& m) {
        session(m, hSession);
        if (!m.loggedIn) throw Fail{CKR_USER_NOT_LOGGED_IN};
        // Logging out is for the whole token: every session loses its private objects.
        m.loggedIn = false;
        for (auto& entry : m.sessions) entry.second.signing = false;
    });
}

bool matches(const Object& o, const CK_ATTRIBUTE& wanted) {
    const auto it = o.attributes.find(wanted.type);
    if (it == o.attributes.end() || it->second.size() != wanted.ulValueLen) return false;
    if (it->second.empty()) return true;
    return wanted.pValue && std::memcmp(wanted.pValue, it->second.data(), it->second.size()) == 0;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return guarded([&](Module& m) {
        Session& s = session(m, hSession);
        if (s.finding) throw Fail{CKR_OPERATION_ACTIVE};
        if (!pTemplate && ulCount != 0) throw Fail{CKR_ARGUMENTS_BAD};
        s.found.clear();
        s.nextFound = 0;
        for (std::size_t i = 0; i < m.token->objects.size(); ++i) {
            const Object& o = m.token->objects[i];
            if (!visible(m, o)) continue;
            const bool all = std::all_of(pTemplate, pTemplate + ulCount,
                                         [&](const CK_ATTRIBUTE& a) { return matches(o, a); });
            if (all) s.found.push_back(i + 1);
        }
        s.finding = true;
    });
}

CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return guarded([&](Module& m) {
        Session& s = session(m, hSession);
        if (!s.finding) throw Fail{CKR_OPERATION_NOT_INITIALIZED};
        if (!pulObjectCount || (!phObject && ulMaxObjectCount != 0)) throw Fail{CKR_ARGUMENTS_BAD};
        CK_ULONG n = 0;
        while (n < ulMaxObjectCount && s.nextFound < s.found.size())
            phObject[n++] = s.found[s.nextFound++];
        *pulObjectCount = n;
    });
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE hSession) {
    return guarded([&](Module& m) {
        Session& s = session(m, hSession);
        if (!s.finding) throw Fail{CKR_OPERATION_NOT_INITIALIZED};
        s.finding = false;
        s.found.clear();
    });
}

CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return guarded([&](Module& m) {
        session(m, hSession);
        const Object& o = object(m, hObject, CKR_OBJECT_HANDLE_INVALID);
        if (!pTemplate && ulCount != 0) throw Fail{CKR_ARGUMENTS_BAD};
        // Every attribute is answered; the call's result says what went wrong with any.
        CK_RV rv = CKR_OK;
        for (CK_ULONG a = 0; a < ulCount; ++a) {
            CK_ATTRIBUTE& attribute = pTemplate[a];
            if (isSensitive(o, attribute.type)) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
                continue;
            }
            const auto it = o.attributes.find(attribute.type);
            if (it == o.attributes.end()) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            const Bytes& bytes = it->second;
            if (attribute.pValue) {
                if (attribute.ulValueLen < bytes.size()) {
                    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    rv = CKR_BUFFER_TOO_SMALL;
                    continue;
                }
                if (!bytes.empty()) std::memcpy(attribute.pValue, bytes.data(), bytes.size());
            }
            attribute.ulValueLen = bytes.size();
        }
        if (rv != CKR_OK) throw Fail{rv};
    });
}

CK_RV signInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return guarded([&](Module& m) {
        Session& s = session(m, hSession);
        if (s.signing) throw Fail{CKR_OPERATION_ACTIVE};
        if (!pMechanism) throw Fail{CKR_ARGUMENTS_BAD};
        if (!m.loggedIn) throw Fail{CKR_USER_NOT_LOGGED_IN};
        const Object& o = object(m, hKey, CKR_KEY_HANDLE_INVALID);
        if (o.objectClass != CKO_PRIVATE_KEY) throw Fail{CKR_KEY_FUNCTION_NOT_PERMITTED};
        const bool known =
            std::any_of(std::begin(MECHANISMS), std::end(MECHANISMS),
                        [&](const MechanismEntry& e) { return e.type == pMechanism->mechanism; });
        if (!known) throw Fail{CKR_MECHANISM_INVALID};
        // A 512-bit GOST key signs with CKM_GOSTR3410_512 only, as on GOST tokens.
        if (mechanismOf(m.token->keys[o.key].kind) != pMechanism->mechanism)
            throw Fail{CKR_KEY_TYPE_INCONSISTENT};
        if (pMechanism->pParameter || pMechanism->ulParameterLen != 0)
            throw Fail{CKR_MECHANISM_PARAM_INVALID};
        s.signing = true;
        s.signKey = hKey;
    });
}

CK_RV signOnce(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return guarded([&](Module& m) {
        Session& s = session(m, hSession);
        if (!s.signing) throw Fail{CKR_OPERATION_NOT_INITIALIZED};
        // Anything but a length query or a short buffer ends the operation.
        bool keepGoing = false;
        try {
            if ((!pData && ulDataLen != 0) || !pulSignatureLen) throw Fail{CKR_ARGUMENTS_BAD};
            const Object& o = object(m, s.signKey, CKR_KEY_HANDLE_INVALID);
            const KeyMaterial& key = m.token->keys[o.key];
            gosttoken::checkInput(key, ulDataLen);
            const std::size_t size = gosttoken::signatureSize(key);
            if (!pSignature || *pulSignatureLen < size) {
                keepGoing = true;
                const bool query = !pSignature;
                *pulSignatureLen = size;
                if (query) return;
                throw Fail{CKR_BUFFER_TOO_SMALL};
            }
            const Bytes signature = gosttoken::sign(key, Bytes(pData, pData + ulDataLen));
            std::memcpy(pSignature, signature.data(), signature.size());
            *pulSignatureLen = signature.size();
            s.signing = false;
        } catch (const gosttoken::DataLengthError&) {
            s.signing = false;
            throw Fail{CKR_DATA_LEN_RANGE};
        } catch (const gosttoken::KeyError&) {
            s.signing = false;
            throw Fail{CKR_FUNCTION_FAILED};
        } catch (...) {
            if (!keepGoing) s.signing = false;
            throw;
        }
    });
}

// What the token does not do (objects made or changed, other mechanisms,
// multi-part signing) answers as PKCS#11 lets a module answer it.
template <typename F>
struct NotSupported;
template <typename... A>
struct NotSupported<CK_RV (*)(A...)> {
    static CK_RV call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

template <typename F>
void unsupported(F& slot) {
    slot = &NotSupported<F>::call;
}

CK_FUNCTION_LIST makeFunctionList() {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    unsupported(f.C_InitToken);
    unsupported(f.C_InitPIN);
    unsupported(f.C_SetPIN);
    unsupported(f.C_GetOperationState);
    unsupported(f.C_SetOperationState);
    unsupported(f.C_CreateObject);
    unsupported(f.C_CopyObject);
    unsupported(f.C_DestroyObject);
    unsupported(f.C_GetObjectSize);
    unsupported(f.C_SetAttributeValue);
    unsupported(f.C_EncryptInit);
    unsupported(f.C_Encrypt);
    unsupported(f.C_EncryptUpdate);
    unsupported(f.C_EncryptFinal);
    unsupported(f.C_DecryptInit);
    unsupported(f.C_Decrypt);
    unsupported(f.C_DecryptUpdate);
    unsupported(f.C_DecryptFinal);
    unsupported(f.C_DigestInit);
    unsupported(f.C_Digest);
    unsupported(f.C_DigestUpdate);
    unsupported(f.C_DigestKey);
    unsupported(f.C_DigestFinal);
    unsupported(f.C_SignUpdate);
    unsupported(f.C_SignFinal);
    unsupported(f.C_SignRecoverInit);
    unsupported(f.C_SignRecover);
    unsupported(f.C_VerifyInit);
    unsupported(f.C_Verify);
    unsupported(f.C_VerifyUpdate);
    unsupported(f.C_VerifyFinal);
    unsupported(f.C_VerifyRecoverInit);
    unsupported(f.C_VerifyRecover);
    unsupported(f.C_DigestEncryptUpdate);
    unsupported(f.C_DecryptDigestUpdate);
    unsupported(f.C_SignEncryptUpdate);
    unsupported(f.C_DecryptVerifyUpdate);
    unsupported(f.C_GenerateKey);
    unsupported(f.C_GenerateKeyPair);
    unsupported(f.C_WrapKey);
    unsupported(f.C_UnwrapKey);
    unsupported(f.C_DeriveKey);
    unsupported(f.C_SeedRandom);
    unsupported(f.C_GenerateRandom);
    unsupported(f.C_GetFunctionStatus);
    unsupported(f.C_CancelFunction);
    unsupported(f.C_WaitForSlotEvent);
    f.C_Initialize = initialize;
    f.C_Finalize = finalize;
    f.C_GetInfo = getInfo;
    f.C_GetFunctionList = C_GetFunctionList;
    f.C_GetSlotList = getSlotList;
    f.C_GetSlotInfo = getSlotInfo;
    f.C_GetTokenInfo = getTokenInfo;
    f.C_GetMechanismList = getMechanismList;
    f.C_GetMechanismInfo = getMechanismInfo;
    f.C_OpenSession = openSession;
    f.C_CloseSession = closeSession;
    f.C_CloseAllSessions = closeAllSessions;
    f.C_GetSessionInfo = getSessionInfo;
    f.C_Login = login;
    f.C_Logout = logout;
    f.C_FindObjectsInit = findObjectsInit;
    f.C_FindObjects = findObjects;
    f.C_FindObjectsFinal = findObjectsFinal;
    f.C_GetAttributeValue = getAttributeValue;
    f.C_SignInit = signInit;
    f.C_Sign = signOnce;
    return f;
}

}  // namespace

// The one symbol the module exports: every other entry point is reached through the list.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    static CK_FUNCTION_LIST functions = makeFunctionList();
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &functions;
    return CKR_OK;
}
