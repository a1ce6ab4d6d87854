// Certificate contexts, the store "MY", the signing time encoder and PKCS#7 messages.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "softcsp/src/ProviderHandles.h"

using namespace softcsp;

namespace {

// The API's store handles are opaque pointers; ours are numbers in a table.
std::uint64_t storeHandle(HCERTSTORE store) {
    // The pointer's bits are the table number itself, so a null store becomes 0 and a stray
    // pointer is just a number to look up; no memory behind it is read.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(store));
}

HCERTSTORE storeHandle(std::uint64_t handle) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): never dereferenced, only looked up again.
    return reinterpret_cast<HCERTSTORE>(static_cast<std::uintptr_t>(handle));
}

// Stores remember the home they were opened in, so adding goes to the same place.
std::map<std::uint64_t, std::string>& storeHomes() {
    // The map is allocated once and never deleted, so no destructor runs on it at process exit
    // while another thread may still be closing a store. Callers hold storeHomesMutex around each
    // use.
    static auto* homes = new std::map<std::uint64_t, std::string>;
    return *homes;
}
// Guards the map from storeHomes() when a store is opened, closed or added to; the work on the
// store's files happens outside it.
std::mutex storeHomesMutex;

// Ownership moves into the handle table, and the pointer given back is the context inside that
// table entry. It must therefore be given up through releaseCertificate and not be deleted by a
// caller.
PCCERT_CONTEXT publish(std::unique_ptr<CertificateObject> object, Call& call) {
    CertificateObject& cert = handles().addCertificate(std::move(object));
    call.out("pCert", cert.id);
    return &cert.context;
}

// A context's number for the call log; 0 for null, an unknown pointer, or when the
// log is off (then no lock is taken). Runs before the call's body: never throws.
std::uint64_t certificateId(const Call& call, PCCERT_CONTEXT context) noexcept {
    if (!context || !call.logging()) return 0;
    try {
        std::lock_guard<std::mutex> lock(handles().certificateMutex());
        return handles().certificate(context).id;
    } catch (...) {
        return 0;
    }
}

// The table drops the reference and may hand back a provider handle that went with the
// certificate. A non-zero handle is removed here, after the table call has returned; zero means
// there is nothing more to release.
void releaseCertificate(PCCERT_CONTEXT context) {
    HCRYPTPROV provider = 0;
    handles().releaseCertificate(context, &provider);
    if (provider) {
        try {
            handles().remove<ProviderContext>(provider);
        } catch (const CspError&) {
            // Already released by its owner.
        }
    }
}

// Equality means the same algorithm OID, the same length and unused bit count, and the same key
// bytes. Algorithm parameters take no part in the comparison.
bool samePublicKey(const CERT_PUBLIC_KEY_INFO& a, const CERT_PUBLIC_KEY_INFO& b) {
    if (!a.Algorithm.pszObjId || !b.Algorithm.pszObjId) return false;
    if (std::strcmp(a.Algorithm.pszObjId, b.Algorithm.pszObjId) != 0) return false;
    if (a.PublicKey.cbData != b.PublicKey.cbData ||
        a.PublicKey.cUnusedBits != b.PublicKey.cUnusedBits)
        return false;
    // Two empty keys are equal whatever their data pointers are. Settling this before the null
    // checks also means memcmp below always has bytes to compare.
    if (a.PublicKey.cbData == 0) return true;
    if (!a.PublicKey.pbData || !b.PublicKey.pbData) return false;
    return std::memcmp(a.PublicKey.pbData, b.PublicKey.pbData, a.PublicKey.cbData) == 0;
}

// The store's certificates from `start` on, the first that fits (null: none).
PCCERT_CONTEXT findFrom(std::uint64_t handle, const StoreObject& store, std::size_t start,
                        const CERT_PUBLIC_KEY_INFO* key, Call& call) {
    // The search decodes certificates as it goes and stops at the first fit. For example, with
    // start 3 and an unreadable entry 3, entry 4 is returned with storeIndex 4, and the next call
    // resumes at 5.
    for (std::size_t i = start; i < store.certificates.size(); ++i) {
        const Bytes& der = store.certificates[i];
        std::unique_ptr<CertificateObject> object;
        try {
            object = makeCertificateObject(der.data(), der.size());
        } catch (const CspError&) {
            continue;  // an unreadable file in the store is passed over
        }
        // A null key accepts each readable certificate, which is how plain enumeration uses this
        // function.
        if (key && !samePublicKey(object->info.SubjectPublicKeyInfo, *key)) continue;
        // Store and position are recorded before publishing, because startAfter needs both to
        // continue from this context.
        object->store = static_cast<std::uintptr_t>(handle);
        object->storeIndex = i;
        object->context.hCertStore = storeHandle(handle);
        return publish(std::move(object), call);
    }
    // Running off the end is reported as a failure with CRYPT_E_NOT_FOUND, so the end of an
    // enumeration and a search without a match look the same to the caller.
    fail(CRYPT_E_NOT_FOUND);
}

// Turns the previous context into the index to continue from; null starts at 0. The lock ends with
// this function, so callers release the previous context without holding it.
std::size_t startAfter(std::uint64_t handle, PCCERT_CONTEXT prev) {
    if (!prev) return 0;
    std::lock_guard<std::mutex> lock(handles().certificateMutex());
    CertificateObject& object = handles().certificate(prev);
    // An index is meaningful just for the store handle it came from, so a context found through
    // another handle is refused, even if both handles opened "MY".
    require(object.store == handle, E_INVALIDARG);
    return object.storeIndex + 1;
}

// Days since 1970-01-01 to a civil date.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its counted year.
    // Day 0 of 1970 becomes 719468.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
    // shifted first to round down: -1 gives era -1, not 0. For 1970-01-01 the era is 4 and the day
    // within it 135080.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days so that dividing by 365 gives the year within the
    // era. For day 135080 this is (135080 - 92 + 3 - 0) / 365 = 369, hence counted year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    // The day of the year counts from 1 March: 135080 - (134685 + 92 - 3) = 306 for 1970-01-01.
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and the 153 days of each five-month run from March give the
    // formula. Day 306 gives month 10, which becomes January, and the next line gives day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next civil
    // year: 1969 becomes 1970 in the example.
    y += m <= 2;
}

// The type is either a small integer dressed as a pointer or real text. The test against 0xFFFF
// has to come before strcmp, which would otherwise read memory at an address that is just a
// number.
bool isSigningTimeType(LPCSTR type) {
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(type);
    if (value == reinterpret_cast<std::uintptr_t>(PKCS_UTC_TIME)) return true;
    return value > 0xFFFF && std::strcmp(type, szOID_RSA_signingTime) == 0;
}

// Builds the complete DER value by hand: tag, length, then the text. The FILETIME epoch itself,
// 1601, takes the GeneralizedTime branch, while 1970-01-01 gives the tag 0x17, the length 13 and
// "700101000000Z".
Bytes encodeTime(const FILETIME& ft) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC, and 11644473600 seconds lie
    // between that and 1970. Fractions of a second are dropped, and dates before 1970 come out
    // negative.
    std::int64_t seconds = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    // Rounds down for negative values so that the rest stays within 0 to 86399. With seconds = -1,
    // days is -1 and rest is 86399, which is 23:59:59 on 31 December 1969; plain division would
    // give day 0 and a negative time.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    int hour = static_cast<int>(rest / 3600), minute = static_cast<int>(rest / 60 % 60),
        second = static_cast<int>(rest % 60);
    char text[64];
    Bytes out;
    // UTCTime for 1950 to 2049, GeneralizedTime outside that range.
    if (year >= 1950 && year <= 2049) {
        // Two year digits are enough in this range, because readers of UTCTime take 50 to 99 as
        // 19xx and 00 to 49 as 20xx.
        std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d%02dZ", static_cast<int>(year % 100),
                      month, day, hour, minute, second);
        out.push_back(V_ASN1_UTCTIME);
    } else {
        std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(year), month,
                      day, hour, minute, second);
        out.push_back(V_ASN1_GENERALIZEDTIME);
    }
    std::size_t length = std::strlen(text);
    // The text is far shorter than 128 characters, so the short DER form with a single length byte
    // is enough.
    out.push_back(static_cast<unsigned char>(length));
    out.insert(out.end(), text, text + length);
    return out;
}

using BioPtr = SslPtr<BIO, BIO_free_all>;
using AttrPtr = SslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using ObjPtr = SslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using TypePtr = SslPtr<ASN1_TYPE, ASN1_TYPE_free>;

// The caller's content blocks as one BIO source, read in place: the content may
// be as large as a file, so it is neither copied nor measured in int (a memory
// BIO takes an int length, which a file of 2 GiB or more does not fit).
struct BlockSource {
    // The arrays and the blocks belong to the caller and are borrowed, so they have to stay in
    // place until the signing has read them to the end.
    const BYTE* const* blocks;
    const DWORD* sizes;
    DWORD count;
    // Index and offset form a cursor that moves forward only. There is no rewind, so one
    // BlockSource serves one pass over the content.
    DWORD index = 0;
    std::size_t offset = 0;
};

// Fills the buffer across block borders. With blocks of 3, 0 and 5 bytes and reads of 6, the first
// read returns 3 bytes of block 0 and 3 of block 2, the second returns the last 2, and the third
// returns 0.
int blockSourceRead(BIO* bio, char* out, int wanted) {
    auto* source = static_cast<BlockSource*>(BIO_get_data(bio));
    int given = 0;
    while (given < wanted && source->index < source->count) {
        // An empty or used-up block is stepped over before its pointer is touched. This matters
        // because CryptSignMessage lets a block of size 0 have a null pointer.
        const std::size_t left = source->sizes[source->index] - source->offset;
        if (left == 0) {
            ++source->index;
            source->offset = 0;
            continue;
        }
        // Limited by the room left in the buffer, so the amount always fits the int counter even
        // when a block is larger than an int can hold.
        const std::size_t take =
            std::min<std::size_t>(left, static_cast<std::size_t>(wanted - given));
        std::memcpy(out + given, source->blocks[source->index] + source->offset, take);
        source->offset += take;
        given += static_cast<int>(take);
    }
    // Zero is returned once the blocks are used up, which the reader takes as the end of the
    // content.
    return given;
}

long blockSourceCtrl(BIO* bio, int command, long, void*) {
    auto* source = static_cast<BlockSource*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_EOF:
            // The index passes the last block during the read that finds it used up. A read that
            // ends exactly on the last byte therefore leaves this at 0 until the next read returns
            // nothing.
            return source->index >= source->count ? 1 : 0;
        case BIO_CTRL_FLUSH:
            // Nothing is buffered here, so a flush has no work and succeeds.
            return 1;
        default:
            return 0;
    }
}

const BIO_METHOD* blockSourceMethod() {
    // The method table is built on first use, under the language's thread-safe initialisation of
    // local statics, and shared by later signatures. It can be null when allocation fails, which
    // the caller checks.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "content blocks");
        if (m != nullptr) {
            BIO_meth_set_read(m, blockSourceRead);
            BIO_meth_set_ctrl(m, blockSourceCtrl);
        }
        return m;
    }();
    return method;
}

// One CRYPT_ATTRIBUTE as an X509_ATTRIBUTE; each value is taken as the DER the caller encoded.
AttrPtr makeAttribute(const CRYPT_ATTRIBUTE& attribute) {
    require(attribute.pszObjId != nullptr, E_INVALIDARG);
    // The second argument allows dotted numbers only, so a name such as "signingTime" is refused
    // rather than looked up.
    ObjPtr object(OBJ_txt2obj(attribute.pszObjId, 1));
    if (!object) {
        // A failed parse leaves entries in OpenSSL's error queue for this thread; they are cleared
        // so that a later call does not report them as its own.
        clearSslErrors();
        fail(CRYPT_E_OID_FORMAT);
    }
    // The encoder computes these two itself.
    int nid = OBJ_obj2nid(object.get());
    require(nid != NID_pkcs9_contentType && nid != NID_pkcs9_messageDigest, E_INVALIDARG);
    require(attribute.cValue > 0 && attribute.rgValue != nullptr, E_INVALIDARG);
    AttrPtr out(X509_ATTRIBUTE_new());
    requireSsl(out != nullptr, NTE_NO_MEMORY);
    requireSsl(X509_ATTRIBUTE_set1_object(out.get(), object.get()) == 1);
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        const CRYPT_ATTR_BLOB& blob = attribute.rgValue[i];
        require(blob.pbData != nullptr && blob.cbData > 0, CRYPT_E_ASN1_EOD);
        // The decoder advances p past what it has read. Comparing it with the end of the blob
        // catches trailing bytes: 05 00 00 decodes as a NULL but leaves one byte over and is
        // refused.
        const unsigned char* p = blob.pbData;
        TypePtr value(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(blob.cbData)));
        if (!value || p != blob.pbData + blob.cbData) {
            clearSslErrors();
            fail(CRYPT_E_ASN1_ERROR);
        }
        int type = ASN1_TYPE_get(value.get());
        // For most types the union holds a pointer to the decoded object, which is the form
        // X509_ATTRIBUTE_set1_data expects together with a length of -1. NULL and BOOLEAN carry no
        // such pointer and are adjusted below.
        void* data = value->value.ptr;
        if (type == V_ASN1_NULL) data = nullptr;
        // A BOOLEAN travels as "pointer set or not".
        if (type == V_ASN1_BOOLEAN)
            data = value->value.boolean ? static_cast<void*>(value.get()) : nullptr;
        // The length -1 says that data is an ASN.1 object and not raw bytes. The call makes its
        // own copy, so the decoded value can be freed at the end of each round.
        requireSsl(X509_ATTRIBUTE_set1_data(out.get(), type, data, -1) == 1, CRYPT_E_ASN1_ERROR);
    }
    return out;
}

}  // namespace

// Reads the certificates once, when the store is opened, and keeps them in the StoreObject.
// Searches and enumerations on this handle walk that list instead of reading the files again.
extern "C" HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
    Call call("CertOpenSystemStoreA");
    call.arg("hProv", hProv).arg("store", szSubsystemProtocol);
    return call.runPtr<void>([&]() -> void* {
        require(szSubsystemProtocol != nullptr, E_INVALIDARG);
        // Store names are case-insensitive; this provider keeps only "MY".
        require(strcasecmp(szSubsystemProtocol, "MY") == 0, ERROR_FILE_NOT_FOUND);
        // A provider handle given here belongs to the store from now on, which
        // releases it when it closes (as Wine's crypt32 does; Microsoft documents
        // the parameter as unused, to be NULL).
        if (hProv != 0) handles().get<ProviderContext>(hProv);
        auto store = std::make_shared<StoreObject>();
        store->name = "MY";
        store->provider = hProv;
        // The home is determined once and used both for loading and for the entry in storeHomes(),
        // so later additions cannot end up in a different place from the one read here.
        std::string home = providerHome();
        store->certificates = loadStore(home, store->name);
        addTokenCertificates(home, store->certificates);
        std::uint64_t handle = handles().add(store);
        {
            // The map entry is made after the table has given out the number, since that number is
            // its key. CertCloseStore erases it again.
            std::lock_guard<std::mutex> lock(storeHomesMutex);
            storeHomes()[handle] = home;
        }
        call.out("hStore", handle);
        return storeHandle(handle);
    });
}

extern "C" BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    Call call("CertCloseStore");
    call.arg("hStore", storeHandle(hCertStore)).hex("flags", dwFlags);
    return call.run([&] {
        // Closing a null store succeeds and does nothing.
        if (!hCertStore) return;
        std::uint64_t handle = storeHandle(hCertStore);
        // The provider handle has to be read before the store is removed, because the store can no
        // longer be looked up by its number afterwards.
        const HCRYPTPROV provider = handles().get<StoreObject>(handle)->provider;
        handles().remove<StoreObject>(handle);
        // The provider handle the store was opened with goes with it, unless the
        // caller keeps it (CERT_STORE_NO_CRYPT_RELEASE_FLAG).
        if (provider != 0 && !(dwFlags & CERT_STORE_NO_CRYPT_RELEASE_FLAG)) {
            try {
                handles().remove<ProviderContext>(provider);
            } catch (const CspError&) {
                // Already released by its owner.
            }
        }
        std::lock_guard<std::mutex> lock(storeHomesMutex);
        storeHomes().erase(handle);
    });
}

// The previous context is consumed by this call, on success and on failure alike, so a caller must
// not use or free it afterwards. The position is taken from it first, then it is released, and
// then the search goes on from there.
extern "C" PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                     DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                     DWORD dwFindType, const void* pvFindPara,
                                                     PCCERT_CONTEXT pPrevCertContext) {
    Call call("CertFindCertificateInStore");
    call.arg("hStore", storeHandle(hCertStore))
        .hex("encoding", dwCertEncodingType)
        .hex("flags", dwFindFlags)
        .hex("findType", dwFindType)
        .arg("prev", certificateId(call, pPrevCertContext));
    return call.runPtr<const CERT_CONTEXT>([&]() -> PCCERT_CONTEXT {
        std::uint64_t handle = storeHandle(hCertStore);
        std::size_t start = 0;
        std::shared_ptr<StoreObject> store;
        // An unknown store or a previous context from another store ends the call here, and the
        // original error is passed on after the release. Errors from the release itself are
        // swallowed so that they do not replace it.
        try {
            store = handles().get<StoreObject>(handle);
            start = startAfter(handle, pPrevCertContext);
        } catch (...) {
            // The previous context is freed whatever happens.
            if (pPrevCertContext) {
                try {
                    releaseCertificate(pPrevCertContext);
                } catch (const CspError&) {
                }
            }
            throw;
        }
        // The release comes before the find type is checked, so a call refused for its type or its
        // null parameter has still consumed the previous context.
        if (pPrevCertContext) releaseCertificate(pPrevCertContext);
        const CERT_PUBLIC_KEY_INFO* key = nullptr;
        if (dwFindType == CERT_FIND_PUBLIC_KEY) {
            require(pvFindPara != nullptr, E_INVALIDARG);
            key = static_cast<const CERT_PUBLIC_KEY_INFO*>(pvFindPara);
        } else {
            // Two kinds of search exist: by public key, and for any certificate, where pvFindPara
            // is not looked at.
            require(dwFindType == CERT_FIND_ANY, E_INVALIDARG);
        }
        return findFrom(handle, *store, start, key, call);
    });
}

extern "C" PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                      PCCERT_CONTEXT pPrevCertContext) {
    Call call("CertEnumCertificatesInStore");
    call.arg("hStore", storeHandle(hCertStore)).arg("prev", certificateId(call, pPrevCertContext));
    return call.runPtr<const CERT_CONTEXT>([&]() -> PCCERT_CONTEXT {
        std::uint64_t handle = storeHandle(hCertStore);
        std::shared_ptr<StoreObject> store = handles().get<StoreObject>(handle);
        // The position must be read before the next line, because releasing the previous context
        // may end its life. With null the enumeration starts at the first certificate.
        std::size_t start = startAfter(handle, pPrevCertContext);
        if (pPrevCertContext) releaseCertificate(pPrevCertContext);
        return findFrom(handle, *store, start, nullptr, call);
    });
}

extern "C" BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                 const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                 DWORD dwAddDisposition,
                                                 PCCERT_CONTEXT* ppCertContext) {
    Call call("CertAddEncodedCertificateToStore");
    call.arg("hStore", storeHandle(hCertStore))
        .hex("encoding", dwCertEncodingType)
        .arg("len", cbCertEncoded)
        .arg("disposition", dwAddDisposition);
    return call.run([&] {
        std::uint64_t handle = storeHandle(hCertStore);
        std::shared_ptr<StoreObject> store = handles().get<StoreObject>(handle);
        // The range test relies on the disposition constants being consecutive numbers from
        // CERT_STORE_ADD_NEW to CERT_STORE_ADD_ALWAYS.
        require(dwAddDisposition >= CERT_STORE_ADD_NEW && dwAddDisposition <= CERT_STORE_ADD_ALWAYS,
                E_INVALIDARG);
        require((dwCertEncodingType & X509_ASN_ENCODING) != 0, E_INVALIDARG);
        // Decoding comes before the store is touched, so malformed input fails with nothing
        // written.
        std::unique_ptr<CertificateObject> object =
            makeCertificateObject(pbCertEncoded, cbCertEncoded);
        std::string home;
        {
            // The lock covers just the copy of the home, so writing and reloading the store do not
            // hold up other stores.
            std::lock_guard<std::mutex> lock(storeHomesMutex);
            home = storeHomes()[handle];
        }
        bool added = addToStore(home, store->name, object->der);
        // Only CERT_STORE_ADD_NEW turns a certificate that is already there into an error. The
        // other dispositions accept it and still hand out a context.
        require(added || dwAddDisposition != CERT_STORE_ADD_NEW, CRYPT_E_EXISTS);
        if (added) store->certificates = loadStore(home, store->name);
        // This is last because publish takes the object away, and its DER was needed above.
        // Without an output pointer nothing is published and the object is freed on return.
        if (ppCertContext) *ppCertContext = publish(std::move(object), call);
    });
}

extern "C" PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                       const BYTE* pbCertEncoded,
                                                       DWORD cbCertEncoded) {
    Call call("CertCreateCertificateContext");
    call.hex("encoding", dwCertEncodingType).arg("len", cbCertEncoded);
    return call.runPtr<const CERT_CONTEXT>([&]() -> PCCERT_CONTEXT {
        require((dwCertEncodingType & X509_ASN_ENCODING) != 0, E_INVALIDARG);
        // The context goes into the same table as those found in a store, so duplicating and
        // freeing work alike for both.
        return publish(makeCertificateObject(pbCertEncoded, cbCertEncoded), call);
    });
}

extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    Call call("CertDuplicateCertificateContext");
    call.arg("pCert", certificateId(call, pCertContext));
    return call.runPtr<const CERT_CONTEXT>([&]() -> PCCERT_CONTEXT {
        if (!pCertContext) return nullptr;
        std::lock_guard<std::mutex> lock(handles().certificateMutex());
        // A duplicate is the same pointer with one more reference, so each duplicate needs a
        // CertFreeCertificateContext of its own. Properties set through one are seen through the
        // other.
        ++handles().certificate(pCertContext).references;
        return pCertContext;
    });
}

extern "C" BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    Call call("CertFreeCertificateContext");
    call.arg("pCert", certificateId(call, pCertContext));
    return call.run([&] {
        // Freeing null succeeds without doing anything.
        if (pCertContext) releaseCertificate(pCertContext);
    });
}

// Binds a provider handle and key spec to a certificate, which CryptSignMessage later needs to
// find the signing key. Passing null data removes the binding.
extern "C" BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                  DWORD dwFlags, const void* pvData) {
    Call call("CertSetCertificateContextProperty");
    call.arg("pCert", certificateId(call, pCertContext))
        .arg("propId", dwPropId)
        .hex("flags", dwFlags);
    const auto* keyContext = static_cast<const CERT_KEY_CONTEXT*>(pvData);
    if (dwPropId == CERT_KEY_CONTEXT_PROP_ID && keyContext) {
        call.arg("hProv", keyContext->hCryptProv).arg("keySpec", keyContext->dwKeySpec);
    }
    return call.run([&] {
        require(pCertContext != nullptr, E_INVALIDARG);
        require(dwPropId == CERT_KEY_CONTEXT_PROP_ID, E_INVALIDARG);
        if (keyContext) {
            // The caller's structure must reach to the end of dwKeySpec, but not cover trailing
            // padding. With a 4-byte DWORD and an 8-byte handle, 20 bytes are enough although
            // sizeof gives 24.
            require(keyContext->cbSize >= offsetof(CERT_KEY_CONTEXT, dwKeySpec) + sizeof(DWORD),
                    E_INVALIDARG);
            require(
                keyContext->dwKeySpec == AT_SIGNATURE || keyContext->dwKeySpec == AT_KEYEXCHANGE,
                E_INVALIDARG);
            // The lookup only checks the handle; its result is dropped. It comes before any field
            // is changed, so a bad handle leaves the certificate's earlier binding as it was.
            handles().get<ProviderContext>(keyContext->hCryptProv);
        }
        std::lock_guard<std::mutex> lock(handles().certificateMutex());
        CertificateObject& cert = handles().certificate(pCertContext);
        cert.hasKeyContext = keyContext != nullptr;
        cert.keyProvider = keyContext ? keyContext->hCryptProv : 0;
        cert.keySpec = keyContext ? keyContext->dwKeySpec : 0;
        // Unless the caller passes the flag, the certificate takes over the provider handle, in
        // the same way as a store does. A caller who goes on using the handle has to set the flag.
        cert.releaseProvider = keyContext && !(dwFlags & CERT_STORE_NO_CRYPT_RELEASE_FLAG);
    });
}

extern "C" BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                  void* pvData, DWORD* pcbData) {
    Call call("CertGetCertificateContextProperty");
    call.arg("pCert", certificateId(call, pCertContext))
        .arg("propId", dwPropId)
        .buffer("buffer", pvData, pcbData);
    return call.run([&] {
        require(pCertContext != nullptr, E_INVALIDARG);
        // Held until the value has been copied out, so provider and key spec come from the same
        // setting even if another thread changes the property.
        std::lock_guard<std::mutex> lock(handles().certificateMutex());
        CertificateObject& cert = handles().certificate(pCertContext);
        BYTE* out = static_cast<BYTE*>(pvData);
        switch (dwPropId) {
            case CERT_KEY_CONTEXT_PROP_ID: {
                require(cert.hasKeyContext, CRYPT_E_NOT_FOUND);
                CERT_KEY_CONTEXT value{};
                value.cbSize = sizeof value;
                value.hCryptProv = cert.keyProvider;
                value.dwKeySpec = cert.keySpec;
                copyOut(&value, sizeof value, out, pcbData);
                break;
            }
            case CERT_KEY_SPEC_PROP_ID: {
                // The key spec comes from the key context, so it is missing until
                // CERT_KEY_CONTEXT_PROP_ID has been set.
                require(cert.hasKeyContext, CRYPT_E_NOT_FOUND);
                DWORD spec = cert.keySpec;
                copyOut(&spec, sizeof spec, out, pcbData);
                break;
            }
            case CERT_SHA1_HASH_PROP_ID: {
                // The hash is computed from the DER on each request and not stored. The buffer has
                // room for any digest, and SHA-1 fills 20 bytes of it.
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                requireSsl(EVP_Digest(cert.der.data(), cert.der.size(), digest, &length,
                                      shaDigest(NID_sha1), nullptr) == 1);
                copyOut(digest, length, out, pcbData);
                break;
            }
            default:
                fail(CRYPT_E_NOT_FOUND);
        }
        call.out("len", *pcbData);
    });
}

extern "C" BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType,
                                         PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                         PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    (void)dwCertEncodingType;
    // A mismatch is an answer, not an error: no last error is set.
    if (!pPublicKey1 || !pPublicKey2) return FALSE;
    return samePublicKey(*pPublicKey1, *pPublicKey2) ? TRUE : FALSE;
}

extern "C" BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                  const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    Call call("CryptEncodeObject");
    call.hex("encoding", dwCertEncodingType);
    // Predefined structure types are small integers, not text.
    if (reinterpret_cast<std::uintptr_t>(lpszStructType) <= 0xFFFF) {
        call.hex("structType", reinterpret_cast<std::uintptr_t>(lpszStructType));
    } else {
        call.arg("structType", lpszStructType);
    }
    call.buffer("buffer", pbEncoded, pcbEncoded);
    return call.run([&] {
        // Null also counts as a small integer in the logging above, so it is logged as 0 and then
        // refused here.
        require(lpszStructType != nullptr, E_INVALIDARG);
        // Signing time is the one structure this encoder knows; other types are answered as having
        // no encoder installed.
        require(isSigningTimeType(lpszStructType), ERROR_FILE_NOT_FOUND);
        require(pvStructInfo != nullptr && pcbEncoded != nullptr, E_INVALIDARG);
        Bytes der = encodeTime(*static_cast<const FILETIME*>(pvStructInfo));
        copyOut(der.data(), der.size(), pbEncoded, pcbEncoded);
        call.out("len", *pcbEncoded);
    });
}

// Checks the parameters, copies what it needs from the certificates, builds an open CMS message,
// then signs and encodes it. There is no early return for a call that just asks for the size, so
// such a call also signs in full, on a token too.
extern "C" BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                 DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                 DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
    Call call("CryptSignMessage");
    // Logging runs before the parameter checks in the body, so pSignPara may still be null here.
    if (call.logging() && pSignPara) {
        call.arg("pCert", certificateId(call, pSignPara->pSigningCert))
            .arg("hashOid", pSignPara->HashAlgorithm.pszObjId);
    }
    call.arg("detached", static_cast<std::uint64_t>(fDetachedSignature ? 1 : 0))
        .arg("count", cToBeSigned)
        .buffer("buffer", pbSignedBlob, pcbSignedBlob);
    return call.run([&] {
        require(pSignPara != nullptr && pcbSignedBlob != nullptr, E_INVALIDARG);
        // Fields after dwInnerContentType exist only in some layouts of the structure, so a size
        // reaching to the end of that field is accepted.
        require(pSignPara->cbSize >=
                    offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType) + sizeof(DWORD),
                E_INVALIDARG);
        require((pSignPara->dwMsgEncodingType & PKCS_7_ASN_ENCODING) != 0, E_INVALIDARG);
        require(pSignPara->pSigningCert != nullptr, E_INVALIDARG);
        // No CRL contexts exist in this provider, so none can be passed in.
        require(pSignPara->cMsgCrl == 0, E_INVALIDARG);
        require(pSignPara->cMsgCert == 0 || pSignPara->rgpMsgCert != nullptr, E_INVALIDARG);
        require(pSignPara->cAuthAttr == 0 || pSignPara->rgAuthAttr != nullptr, E_INVALIDARG);
        require(pSignPara->cUnauthAttr == 0 || pSignPara->rgUnauthAttr != nullptr, E_INVALIDARG);
        require(cToBeSigned == 0 || (rgpbToBeSigned != nullptr && rgcbToBeSigned != nullptr),
                E_INVALIDARG);

        // The DER and key details are copied under the lock, so the slow signing below runs
        // without it and does not depend on the contexts staying alive.
        Bytes signerDer;
        HCRYPTPROV providerHandle = 0;
        DWORD keySpec = 0;
        std::vector<Bytes> extraCerts;
        {
            std::lock_guard<std::mutex> lock(handles().certificateMutex());
            CertificateObject& signer = handles().certificate(pSignPara->pSigningCert);
            require(signer.hasKeyContext, CRYPT_E_NO_KEY_PROPERTY);
            signerDer = signer.der;
            providerHandle = signer.keyProvider;
            keySpec = signer.keySpec;
            for (DWORD i = 0; i < pSignPara->cMsgCert; ++i) {
                extraCerts.push_back(handles().certificate(pSignPara->rgpMsgCert[i]).der);
            }
        }
        auto provider = handles().get<ProviderContext>(providerHandle);
        X509Ptr signerCert = decodeCertificate(signerDer.data(), signerDer.size());
        PkeyPtr publicKey = provider->publicKey(keySpec);
        // Any provider can be bound to any certificate by CertSetCertificateContextProperty. This
        // check stops a signature made with a key that does not belong to the certificate named as
        // signer, which no recipient could verify.
        require(certificateMatchesKey(signerCert.get(), publicKey.get()), NTE_BAD_PUBLIC_KEY);
        const EVP_MD* md = digestForOid(pSignPara->HashAlgorithm.pszObjId);
        require(md != nullptr && keyAcceptsDigest(publicKey.get(), md), CRYPT_E_UNKNOWN_ALGO);
        // A hash the key's provider does not offer (SHA-2 on PROV_RSA_FULL) is
        // refused as Microsoft's providers refuse it.
        require(providerOffersDigest(provider->type, md), NTE_BAD_ALGID);

        // Checked for all blocks up front, since the read callback copies from a block's pointer
        // without testing it.
        for (DWORD i = 0; i < cToBeSigned; ++i) {
            require(rgpbToBeSigned[i] != nullptr || rgcbToBeSigned[i] == 0, E_INVALIDARG);
        }
        BlockSource source{rgpbToBeSigned, rgcbToBeSigned, cToBeSigned};
        // All attributes are converted before the message is built, so one malformed attribute
        // ends the call before any key is used.
        std::vector<AttrPtr> authAttrs, unauthAttrs;
        for (DWORD i = 0; i < pSignPara->cAuthAttr; ++i) {
            authAttrs.push_back(makeAttribute(pSignPara->rgAuthAttr[i]));
        }
        for (DWORD i = 0; i < pSignPara->cUnauthAttr; ++i) {
            unauthAttrs.push_back(makeAttribute(pSignPara->rgUnauthAttr[i]));
        }
        // A token's key signs on the token; the message is built around the public key.
        const bool onToken = provider->token != nullptr;
        // CMS_add1_signer needs a key object even when the private part cannot leave the token, so
        // the public key takes its place there and signCmsOnToken supplies the signature.
        PkeyPtr privateKey = onToken ? shareKey(publicKey.get()) : provider->privateKey(keySpec);

        // CMS_PARTIAL keeps the message open so that attributes and certificates can be added
        // before it is finished. CMS_BINARY keeps line endings untouched, CMS_NOSMIMECAP leaves
        // out the S/MIME capabilities, and CMS_DETACHED leaves the content out of the message.
        const unsigned int flags =
            CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY | (fDetachedSignature ? CMS_DETACHED : 0);
        CmsPtr cms(
            CMS_sign_ex(nullptr, nullptr, nullptr, nullptr, flags, libraryContext(), nullptr));
        requireSsl(cms != nullptr);
        // Only the certificates the caller lists go into the message.
        CMS_SignerInfo* si =
            CMS_add1_signer(cms.get(), signerCert.get(), privateKey.get(), md, flags | CMS_NOCERTS);
        requireSsl(si != nullptr);
        // Signed attributes are covered by the signature, so they have to be in place before it is
        // made below.
        for (const AttrPtr& attr : authAttrs) {
            requireSsl(CMS_signed_add1_attr(si, attr.get()) == 1);
        }
        for (const AttrPtr& attr : unauthAttrs) {
            requireSsl(CMS_unsigned_add1_attr(si, attr.get()) == 1);
        }
        // Remembers what has gone in, so a certificate listed twice is added once: for A, B, A the
        // message holds A and B. The signer's own certificate is included only if it is in the
        // list.
        std::vector<X509Ptr> added;
        for (const Bytes& der : extraCerts) {
            X509Ptr cert = decodeCertificate(der.data(), der.size());
            bool duplicate = false;
            for (const X509Ptr& other : added)
                duplicate = duplicate || X509_cmp(other.get(), cert.get()) == 0;
            if (duplicate) continue;
            // The message takes a reference of its own, so the certificate can still be moved into
            // the list afterwards.
            requireSsl(CMS_add1_cert(cms.get(), cert.get()) == 1);
            added.push_back(std::move(cert));
        }
        if (onToken) {
            // Held for the whole token operation, so two threads using the same provider do not
            // mix their work on the token.
            std::lock_guard<std::mutex> lock(provider->mutex);
            signCmsOnToken(cms.get(), si, *provider->token, md, rgpbToBeSigned, rgcbToBeSigned,
                           cToBeSigned, fDetachedSignature);
        } else {
            const BIO_METHOD* method = blockSourceMethod();
            requireSsl(method != nullptr, NTE_NO_MEMORY);
            BioPtr data(BIO_new(method));
            requireSsl(data != nullptr, NTE_NO_MEMORY);
            // The BIO only borrows the source, which lives on this stack frame and outlives it;
            // freeing the BIO leaves the source alone.
            BIO_set_data(data.get(), &source);
            // OpenSSL refuses to read from a BIO that is not marked as initialised.
            BIO_set_init(data.get(), 1);
            // Reads the blocks to the end, digests them and makes the signature, which completes
            // the message opened with CMS_PARTIAL.
            requireSsl(CMS_final(cms.get(), data.get(), nullptr, flags) == 1);
        }
        // The first call measures, the second writes. The encoder moves p forward as it writes,
        // which is why the copy out uses message.data() and not p.
        int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
        requireSsl(length > 0);
        Bytes message(static_cast<std::size_t>(length));
        unsigned char* p = message.data();
        requireSsl(i2d_CMS_ContentInfo(cms.get(), &p) == length);
        copyOut(message.data(), message.size(), pbSignedBlob, pcbSignedBlob);
        call.out("len", *pcbSignedBlob);
    });
}
