#include "p11/Token.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "p11/Modules.h"

// Last: the TC26 GOST constants on top of p11-kit's PKCS#11 header.
#include <p11-kit/pkcs11x.h>

namespace orvex::p11 {

namespace {

constexpr CK_ULONG MAX_ATTRIBUTE_SIZE = CK_ULONG{1} << 20;
// PINs refused by comparison while the token is logged in, before no more are
// compared: the token counts none of them, so they must not be unlimited guesses.
constexpr int MAX_WRONG_COMPARES = 3;

std::string hexRv(CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", rv);
    return text;
}

Failure failureOf(CK_RV rv) {
    switch (rv) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_INVALID:
            return Failure::WrongPin;
        case CKR_PIN_LOCKED:
            return Failure::PinLocked;
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_SLOT_ID_INVALID:
        case CKR_DEVICE_ERROR:
            return Failure::TokenGone;
        case CKR_USER_NOT_LOGGED_IN:
            return Failure::NotLoggedIn;
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OBJECT_HANDLE_INVALID:
            return Failure::NoKey;
        default:
            return Failure::Failed;
    }
}

[[noreturn]] void fail(const char* call, CK_RV rv) {
    throw TokenError(failureOf(rv), rv, std::string(call) + " failed (" + hexRv(rv) + ")");
}

// A CK_TOKEN_INFO text field: fixed size, blank padded (some modules pad with NULs).
std::string fieldText(const CK_UTF8CHAR* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    // A NUL ends the text: names travel as C strings from here on.
    text = text.substr(0, text.find('\0'));
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::vector<CK_SLOT_ID> presentSlots(CK_FUNCTION_LIST* f) {
    std::vector<CK_SLOT_ID> slots;
    // A token may come between the two calls: ask again while the list grows.
    for (int attempt = 0; attempt < 4; ++attempt) {
        CK_ULONG count = 0;
        CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) fail("C_GetSlotList", rv);
        slots.resize(count);
        if (count == 0) return slots;
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;
        if (rv != CKR_OK) fail("C_GetSlotList", rv);
        slots.resize(count);
        return slots;
    }
    fail("C_GetSlotList", CKR_BUFFER_TOO_SMALL);
}

struct TokenIdentity {
    std::string label;
    std::string serial;
};

std::optional<TokenIdentity> tokenIdentity(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return std::nullopt;
    if (!(info.flags & CKF_TOKEN_INITIALIZED)) return std::nullopt;
    return TokenIdentity{fieldText(info.label, sizeof info.label),
                         fieldText(info.serialNumber, sizeof info.serialNumber)};
}

// The slot that holds the token now; slot ids are not kept between calls.
std::optional<CK_SLOT_ID> findSlot(CK_FUNCTION_LIST* f, const TokenKey& key) {
    for (CK_SLOT_ID slot : presentSlots(f)) {
        auto identity = tokenIdentity(f, slot);
        if (identity && identity->label == key.tokenLabel && identity->serial == key.tokenSerial)
            return slot;
    }
    return std::nullopt;
}

class Session {
public:
    Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
        CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
        if (rv != CKR_OK) fail("C_OpenSession", rv);
    }
    ~Session() { f_->C_CloseSession(handle_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// The attribute's value; nullopt when the object has none or keeps it secret.
std::optional<Bytes> attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, object, &query, 1);
    if (failureOf(rv) == Failure::TokenGone) fail("C_GetAttributeValue", rv);
    // No attribute the keys are read by is anywhere near 1 MiB; a module saying
    // otherwise is not believed.
    if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        query.ulValueLen > MAX_ATTRIBUTE_SIZE)
        return std::nullopt;
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    rv = f->C_GetAttributeValue(session, object, &query, 1);
    if (failureOf(rv) == Failure::TokenGone) fail("C_GetAttributeValue", rv);
    if (rv != CKR_OK) return std::nullopt;
    value.resize(query.ulValueLen);
    return value;
}

std::optional<CK_ULONG> ulongAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                       CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    auto value = attribute(f, session, object, type);
    if (!value || value->size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG number = 0;
    std::memcpy(&number, value->data(), sizeof number);
    return number;
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_ATTRIBUTE* wanted, CK_ULONG count) {
    CK_RV rv = f->C_FindObjectsInit(session, wanted, count);
    if (rv != CKR_OK) fail("C_FindObjectsInit", rv);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE chunk[32];
    for (;;) {
        CK_ULONG n = 0;
        rv = f->C_FindObjects(session, chunk, 32, &n);
        if (rv != CKR_OK) {
            f->C_FindObjectsFinal(session);
            fail("C_FindObjects", rv);
        }
        if (n == 0) break;
        found.insert(found.end(), chunk, chunk + n);
    }
    f->C_FindObjectsFinal(session);
    return found;
}

std::vector<CK_OBJECT_HANDLE> objectsOfClass(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                             CK_OBJECT_CLASS objectClass) {
    CK_ATTRIBUTE wanted{CKA_CLASS, &objectClass, sizeof objectClass};
    return findObjects(f, session, &wanted, 1);
}

bool startsWith(const Bytes& value, std::initializer_list<unsigned char> prefix) {
    return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

// The algorithm of the certificate's public key, in dotted form.
std::string certificateKeyOid(const Bytes& der) {
    ERR_set_mark();
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string oid;
    if (cert) {
        ASN1_OBJECT* algorithm = nullptr;
        if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr,
                                   X509_get_X509_PUBKEY(cert)) == 1) {
            char text[80];
            if (OBJ_obj2txt(text, sizeof text, algorithm, 1) > 0) oid = text;
        }
        X509_free(cert);
    }
    ERR_pop_to_mark();
    return oid;
}

// CKK_GOSTR3410 serves both GOST R 34.10-2001 and the 256-bit 2012 keys: the
// hash the key goes with tells them apart, then the curve (the TC26 curves are
// 2012 only), then the certificate's key algorithm.
std::optional<KeyType> gost256Type(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE object, const Bytes& certificate) {
    if (auto hash = attribute(f, session, object, CKA_GOSTR3411_PARAMS)) {
        // 1.2.643.7.1.1.2.2, GOST R 34.11-2012 with 256 bits
        if (*hash == Bytes{0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02})
            return KeyType::Gost2012_256;
        // 1.2.643.2.2.30.x, the parameter sets of GOST R 34.11-94
        if (startsWith(*hash, {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e}))
            return KeyType::Gost2001;
    }
    if (auto curve = attribute(f, session, object, CKA_GOSTR3410_PARAMS)) {
        // 1.2.643.7.1.2.1.1.x, the TC26 curves of 256 bits
        if (startsWith(*curve, {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01}))
            return KeyType::Gost2012_256;
    }
    std::string oid = certificateKeyOid(certificate);
    if (oid == "1.2.643.7.1.1.1.1") return KeyType::Gost2012_256;
    if (oid == "1.2.643.2.2.19") return KeyType::Gost2001;
    return std::nullopt;
}

std::optional<KeyType> keyType(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, const Bytes& certificate) {
    auto type = ulongAttribute(f, session, object, CKA_KEY_TYPE);
    if (!type) return std::nullopt;
    switch (*type) {
        case CKK_RSA:
            return KeyType::Rsa;
        case CKK_GOSTR3410_512:
            return KeyType::Gost2012_512;
        case CKK_GOSTR3410:
            return gost256Type(f, session, object, certificate);
        default:
            return std::nullopt;  // a key no provider of ours serves
    }
}

std::string labelText(const std::optional<Bytes>& value) {
    if (!value) return {};
    std::string text(value->begin(), value->end());
    return text.substr(0, text.find('\0'));
}

// The keys of one token, seen through a session.
void tokenKeys(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& module,
               const TokenIdentity& token, std::vector<TokenKey>& keys) {
    struct Found {
        CK_OBJECT_HANDLE handle;
        Bytes id;
    };
    auto withIds = [&](CK_OBJECT_CLASS objectClass) {
        std::vector<Found> found;
        for (CK_OBJECT_HANDLE h : objectsOfClass(f, session, objectClass)) {
            auto id = attribute(f, session, h, CKA_ID);
            if (id && !id->empty()) found.push_back({h, *id});
        }
        return found;
    };
    std::vector<Found> privateKeys = withIds(CKO_PRIVATE_KEY);
    std::vector<Found> publicKeys = withIds(CKO_PUBLIC_KEY);
    std::set<Bytes> done;
    for (const Found& cert : withIds(CKO_CERTIFICATE)) {
        if (done.count(cert.id)) continue;
        auto certType = ulongAttribute(f, session, cert.handle, CKA_CERTIFICATE_TYPE);
        if (certType && *certType != CKC_X_509) continue;
        auto value = attribute(f, session, cert.handle, CKA_VALUE);
        if (!value || value->empty()) continue;
        auto sameId = [&](const Found& k) { return k.id == cert.id; };
        auto key = std::find_if(privateKeys.begin(), privateKeys.end(), sameId);
        if (key == privateKeys.end()) {
            key = std::find_if(publicKeys.begin(), publicKeys.end(), sameId);
            if (key == publicKeys.end()) continue;
        }
        auto type = keyType(f, session, key->handle, *value);
        if (!type) continue;
        TokenKey found;
        found.module = module;
        found.tokenLabel = token.label;
        found.tokenSerial = token.serial;
        found.id = cert.id;
        found.label = labelText(attribute(f, session, key->handle, CKA_LABEL));
        if (found.label.empty())
            found.label = labelText(attribute(f, session, cert.handle, CKA_LABEL));
        found.type = *type;
        found.certificate = std::move(*value);
        keys.push_back(std::move(found));
        done.insert(cert.id);
    }
}

std::string hexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Compares without an early exit, so the time taken does not tell how much of
// a guess was right.
bool samePin(const SecretString& held, const SecretString& given) {
    volatile unsigned char diff = held.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < held.size(); ++i) {
        unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(held[i]) ^ other);
    }
    return diff == 0;
}

// The login of one token, shared by every context of the process on it.
struct TokenLogin {
    int users = 0;            // contexts logged in
    int wrongCompares = 0;    // PINs refused by comparison during this login
    unsigned generation = 0;  // moves on when the login is lost under them (removal)
    SecretString pin;         // the PIN that logged in, while users > 0
};

using TokenName = std::tuple<std::string, std::string, std::string>;  // module, label, serial

std::mutex& loginMutex() {
    static std::mutex mutex;
    return mutex;
}

TokenLogin& tokenLogin(const TokenKey& key) {
    static std::map<TokenName, TokenLogin> logins;
    return logins[TokenName{key.module, key.tokenLabel, key.tokenSerial}];
}

void forget(TokenLogin& login) {
    login.users = 0;
    login.wrongCompares = 0;
    ++login.generation;
    wipeString(login.pin);
}

}  // namespace

Listing listKeys(const std::string& home) {
    Listing listing;
    ModuleChoice choice = chooseModules(home);
    if (!choice.problem.empty()) listing.problems.push_back(choice.problem);
    std::set<std::pair<std::string, std::string>> seen;
    for (const std::string& module : choice.modules) {
        std::string problem;
        CK_FUNCTION_LIST* f = loadModule(module, problem);
        if (!f) {
            listing.problems.push_back(problem);
            continue;
        }
        try {
            for (CK_SLOT_ID slot : presentSlots(f)) {
                auto token = tokenIdentity(f, slot);
                // The same token through two modules (a module and the proxy) is one.
                if (!token || !seen.insert({token->label, token->serial}).second) continue;
                try {
                    Session session(f, slot);
                    tokenKeys(f, session.handle(), module, *token, listing.keys);
                } catch (const TokenError&) {
                    // Pulled out while being read: it is not present.
                }
            }
        } catch (const TokenError& e) {
            listing.problems.push_back(module + ": " + e.what());
        }
    }
    nameKeys(listing.keys);
    return listing;
}

void nameKeys(std::vector<TokenKey>& keys) {
    std::map<std::string, std::set<std::string>> serialsOfLabel;
    std::map<TokenName, int> keysOfLabel;
    for (const TokenKey& k : keys) {
        serialsOfLabel[k.tokenLabel].insert(k.tokenSerial);
        ++keysOfLabel[TokenName{k.tokenLabel, k.tokenSerial, k.label}];
    }
    for (TokenKey& k : keys) {
        std::string token = k.tokenLabel;
        if (serialsOfLabel[k.tokenLabel].size() > 1) token += "-" + k.tokenSerial;
        std::string key = k.label;
        if (keysOfLabel[TokenName{k.tokenLabel, k.tokenSerial, k.label}] > 1)
            key += "-" + hexText(k.id);
        k.name = "\\\\.\\";
        k.name += token;
        k.name += '\\';
        k.name += key;
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const TokenKey& a, const TokenKey& b) { return a.name < b.name; });
}

Bytes rsaDigestInfo(const std::string& digestName, const unsigned char* digest, std::size_t size) {
    // The DER of DigestInfo up to the digest, as PKCS #1 (RFC 8017, 9.2) lists them.
    struct Prefix {
        const char* name;
        std::size_t digestSize;
        Bytes der;
    };
    static const Prefix prefixes[] = {
        {"MD5",
         16,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
          0x00, 0x04, 0x10}},
        {"SHA1",
         20,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
          0x14}},
        {"SHA224",
         28,
         {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
          0x05, 0x00, 0x04, 0x1c}},
        {"SHA256",
         32,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
          0x05, 0x00, 0x04, 0x20}},
        {"SHA384",
         48,
         {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
          0x05, 0x00, 0x04, 0x30}},
        {"SHA512",
         64,
         {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
          0x05, 0x00, 0x04, 0x40}},
    };
    for (const Prefix& p : prefixes) {
        if (digestName != p.name) continue;
        if (size != p.digestSize)
            throw std::invalid_argument(digestName + " digest of " + std::to_string(size) +
                                        " bytes");
        Bytes info = p.der;
        info.insert(info.end(), digest, digest + size);
        return info;
    }
    throw std::invalid_argument("no DigestInfo for " + digestName);
}

struct TokenContext::State {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool loggedIn = false;
    bool gone = false;        // the token went away under this context's session
    unsigned generation = 0;  // of the token's login this context joined
};

TokenContext::TokenContext(const TokenKey& key) : key_(key), state_(std::make_unique<State>()) {
    std::string problem;
    state_->f = loadModule(key.module, problem);
    if (!state_->f) throw TokenError(Failure::TokenGone, 0, problem);
    auto slot = findSlot(state_->f, key);
    if (!slot)
        throw TokenError(Failure::TokenGone, 0, "token \"" + key.tokenLabel + "\" is not present");
    CK_RV rv =
        state_->f->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &state_->session);
    if (rv != CKR_OK) fail("C_OpenSession", rv);
}

namespace {

// Gives up the context's share of the token's login; the last one logs the token out.
void leave(TokenContext::State& state, TokenLogin& login) {
    if (!state.loggedIn) return;
    state.loggedIn = false;
    if (state.generation != login.generation) return;
    if (--login.users <= 0) {
        state.f->C_Logout(state.session);
        forget(login);
    }
}

}  // namespace

TokenContext::~TokenContext() {
    std::lock_guard<std::mutex> lock(loginMutex());
    leave(*state_, tokenLogin(key_));
    state_->f->C_CloseSession(state_->session);
}

bool TokenContext::loggedIn() const {
    std::lock_guard<std::mutex> lock(loginMutex());
    return state_->loggedIn && state_->generation == tokenLogin(key_).generation;
}

void TokenContext::login(const SecretString& pin) {
    std::lock_guard<std::mutex> lock(loginMutex());
    TokenLogin& shared = tokenLogin(key_);
    // A PIN given again is checked again, as the first one was.
    leave(*state_, shared);
    CK_FUNCTION_LIST* f = state_->f;
    auto pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    CK_RV rv = f->C_Login(state_->session, CKU_USER, pinBytes, pin.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // The token does not look at the PIN then: it is compared with the one
        // that logged in.
        if (shared.users > 0) {
            // Past the limit even the right PIN is refused, until the token is
            // logged out and checks PINs (and counts them) itself again.
            if (shared.wrongCompares >= MAX_WRONG_COMPARES)
                throw TokenError(Failure::WrongPin, 0,
                                 "too many wrong PINs while the token is logged in");
            if (!samePin(shared.pin, pin)) {
                ++shared.wrongCompares;
                throw TokenError(Failure::WrongPin, 0, "not the PIN the token is logged in with");
            }
            ++shared.users;
            state_->loggedIn = true;
            state_->generation = shared.generation;
            return;
        }
        // Logged in by no context of ours (its contexts are gone, or another
        // library of the process): only a fresh login checks this PIN.
        f->C_Logout(state_->session);
        rv = f->C_Login(state_->session, CKU_USER, pinBytes, pin.size());
    }
    if (rv != CKR_OK) {
        if (failureOf(rv) == Failure::TokenGone) forget(shared);
        // Some tokens answer the try that locks the PIN as any wrong one.
        if (failureOf(rv) == Failure::WrongPin && pinState().locked)
            throw TokenError(Failure::PinLocked, rv, "the token's PIN is locked");
        fail("C_Login", rv);
    }
    // A fresh login while contexts counted one: theirs was lost (the token was
    // pulled out and put back), so they count no more.
    if (shared.users > 0) forget(shared);
    shared.pin = pin;
    shared.users = 1;
    state_->loggedIn = true;
    state_->generation = shared.generation;
}

Bytes TokenContext::sign(const unsigned char* input, std::size_t size) {
    {
        // Another context's login must not sign for this one.
        std::lock_guard<std::mutex> lock(loginMutex());
        // A token put back is a fresh one: this session stays gone.
        if (state_->gone)
            throw TokenError(Failure::TokenGone, 0, "the token was removed under this session");
        if (!state_->loggedIn || state_->generation != tokenLogin(key_).generation)
            throw TokenError(Failure::NotLoggedIn, 0, "no PIN was given for the token key");
    }
    CK_FUNCTION_LIST* f = state_->f;
    CK_SESSION_HANDLE s = state_->session;
    auto gone = [&](CK_RV rv) {
        if (failureOf(rv) == Failure::TokenGone) {
            std::lock_guard<std::mutex> lock(loginMutex());
            TokenLogin& shared = tokenLogin(key_);
            if (state_->loggedIn && state_->generation == shared.generation) forget(shared);
            state_->loggedIn = false;
            state_->gone = true;
        }
    };
    try {
        CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
        Bytes id = key_.id;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_ID, id.data(), id.size()}};
        std::vector<CK_OBJECT_HANDLE> keys = findObjects(f, s, wanted, 2);
        if (keys.empty()) throw TokenError(Failure::NoKey, 0, "the token has no such private key");
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (key_.type == KeyType::Gost2012_512) {
            mechanism.mechanism = CKM_GOSTR3410_512;
        } else if (key_.type != KeyType::Rsa) {
            mechanism.mechanism = CKM_GOSTR3410;
        }
        CK_RV rv = f->C_SignInit(s, &mechanism, keys.front());
        if (rv != CKR_OK) fail("C_SignInit", rv);
        Bytes data(input, input + size);
        CK_ULONG length = 0;
        rv = f->C_Sign(s, data.data(), data.size(), nullptr, &length);
        if (rv != CKR_OK) fail("C_Sign", rv);
        Bytes signature(length);
        rv = f->C_Sign(s, data.data(), data.size(), signature.data(), &length);
        if (rv != CKR_OK) fail("C_Sign", rv);
        signature.resize(length);
        return signature;
    } catch (const TokenError& e) {
        gone(e.rv());
        throw;
    }
}

PinState TokenContext::pinState() const {
    auto slot = findSlot(state_->f, key_);
    CK_TOKEN_INFO info{};
    CK_RV rv = slot ? state_->f->C_GetTokenInfo(*slot, &info) : CKR_TOKEN_NOT_PRESENT;
    if (rv != CKR_OK) fail("C_GetTokenInfo", rv);
    PinState state;
    state.locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
    state.finalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    state.countLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    return state;
}

}  // namespace orvex::p11
