// The objects behind the API's handles and the one table that hands them out.
// Handles are small integers, never reused in a process and never addresses, so
// a page may send any number: a forged, closed or wrong-kind handle is found out
// by the table lookup. Certificate contexts are real CERT_CONTEXT structures the
// caller reads; their addresses are checked against the table of live contexts.
#pragma once

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <wincrypt.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "softcsp/src/Crypto.h"
#include "softcsp/src/PinTries.h"
#include "softcsp/src/Runtime.h"
#include "softcsp/src/Storage.h"
#include "softcsp/src/Tokens.h"

namespace softcsp {

// A PIN held in memory only as long as its context lives, wiped on release.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }
    void set(const std::string& value) {
        clear();
        value_ = value;
        present_ = true;
    }
    void clear() {
        if (!value_.empty()) OPENSSL_cleanse(&value_[0], value_.size());
        value_.clear();
        present_ = false;
    }
    const std::string* get() const { return present_ ? &value_ : nullptr; }

private:
    std::string value_;
    bool present_ = false;
};

struct ProviderContext {
    std::mutex mutex;
    std::string home;
    std::string providerName;
    DWORD type = 0;
    bool verifyOnly = false;
    std::optional<ContainerData> container;
    // A token key's container: the token's session and login; the private key
    // stays on the token, so privateKeys stays empty.
    std::unique_ptr<orvex::p11::TokenContext> token;
    PkeyPtr privateKeys[2];  // decrypted keys, [0] exchange, [1] signature
    Secret pin;              // the accepted PIN, for the container's other key
    Secret refusedPin;       // the last PIN refused on this context, tried once only
    DWORD refusedCode = 0;   // and the answer it got, from the count it used
    std::vector<std::string> enumNames;
    std::size_t enumNext = 0;
    std::size_t enumAlgNext = 0;  // the next PP_ENUMALGS entry
    bool enumFresh = false;

    // The private key of keySpec, decrypting it with the accepted PIN if needed.
    // A reference of the caller's own: a PIN set meanwhile may replace the
    // context's key, never free the one in use.
    PkeyPtr privateKey(DWORD keySpec);
    // The public key of keySpec; no PIN needed.
    PkeyPtr publicKey(DWORD keySpec);
    const KeySlot& slot(DWORD keySpec);
};

struct KeyObject {
    std::shared_ptr<ProviderContext> provider;
    DWORD keySpec = 0;
};

using MdCtxPtr = SslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

struct HashObject {
    std::mutex mutex;
    std::shared_ptr<ProviderContext> provider;
    ALG_ID algId = 0;
    const EVP_MD* md = nullptr;
    MdCtxPtr ctx;
    bool finished = false;
    Bytes digest;

    // Finishes the hash on first use; afterwards no more data can be added.
    const Bytes& value();
};

struct StoreObject {
    std::string name;
    std::vector<Bytes> certificates;
    HCRYPTPROV provider = 0;  // the provider handle it was opened with, released with it
};

using CmsPtr = SslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// A message opened to decode: the bytes as they come, then the decoded SignedData.
struct MessageObject {
    std::mutex mutex;
    bool detached = false;  // opened with CMSG_DETACHED_FLAG
    bool bare = false;      // a SignedData without its ContentInfo (dwMsgType CMSG_SIGNED)
    Bytes input;
    CmsPtr cms;  // set once the last update decoded the message
};

using HandleObject = std::variant<std::shared_ptr<ProviderContext>, std::shared_ptr<KeyObject>,
                                  std::shared_ptr<HashObject>, std::shared_ptr<StoreObject>,
                                  std::shared_ptr<MessageObject>>;

// A certificate context and everything its CERT_INFO points into.
struct CertificateObject {
    CERT_CONTEXT context{};
    CERT_INFO info{};
    std::uint64_t id = 0;
    int references = 1;
    Bytes der;
    std::deque<std::string> texts;
    std::deque<Bytes> blobs;
    std::vector<CERT_EXTENSION> extensions;
    std::uintptr_t store = 0;  // store handle it came from, 0 for none
    std::size_t storeIndex = 0;
    bool hasKeyContext = false;
    HCRYPTPROV keyProvider = 0;
    DWORD keySpec = 0;
    bool releaseProvider = false;  // set without CERT_STORE_NO_CRYPT_RELEASE_FLAG
};

class HandleTable {
public:
    std::uint64_t add(HandleObject object);
    template <typename T>
    std::shared_ptr<T> get(std::uint64_t handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) fail(ERROR_INVALID_HANDLE);
        auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
        if (!object) fail(ERROR_INVALID_HANDLE);
        return *object;
    }
    // Removes a handle of kind T; throws ERROR_INVALID_HANDLE when there is none.
    template <typename T>
    void remove(std::uint64_t handle) {
        std::shared_ptr<T> keep;  // destroyed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) fail(ERROR_INVALID_HANDLE);
        auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
        if (!object) fail(ERROR_INVALID_HANDLE);
        keep = *object;
        objects_.erase(it);
    }

    CertificateObject& addCertificate(std::unique_ptr<CertificateObject> cert);
    // The live object behind a context pointer, under the table's lock.
    CertificateObject& certificate(PCCERT_CONTEXT context);
    // Drops one reference; true when this freed the context (provider to release
    // in *releaseProvider, 0 for none).
    void releaseCertificate(PCCERT_CONTEXT context, HCRYPTPROV* releaseProvider);
    std::mutex& certificateMutex() { return certMutex_; }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, HandleObject> objects_;
    std::mutex certMutex_;
    std::map<const CERT_CONTEXT*, std::unique_ptr<CertificateObject>> certificates_;
};

// Never destroyed: contexts a page left open stay reachable until the process ends.
HandleTable& handles();

// Size queries, written once: null buffer gives the size; a short one
// ERROR_MORE_DATA and the size.
void copyOut(const void* data, std::size_t size, BYTE* buffer, DWORD* length);

// A certificate context decoded from DER (CRYPT_E_ASN1_* on bad DER).
std::unique_ptr<CertificateObject> makeCertificateObject(const unsigned char* der,
                                                         std::size_t length);
// Fills a CERT_PUBLIC_KEY_INFO whose pointers go into the object's storage.
void describePublicKey(X509_PUBKEY* key, CERT_PUBLIC_KEY_INFO& info, std::deque<std::string>& texts,
                       std::deque<Bytes>& blobs);

}  // namespace softcsp
