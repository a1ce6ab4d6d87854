// Decoding of signed messages (CryptMsg*) and the check of an attached signed message
// (CryptVerifyMessageSignature), over OpenSSL CMS in the library's context. What a host
// needs to time-stamp its signature: read a signer's signature value, add the token as
// an unsigned attribute, take the message back re-encoded, and check the token itself.
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>

#include "softcsp/src/ProviderHandles.h"

using namespace softcsp;

namespace {

using BioPtr = SslPtr<BIO, BIO_free_all>;
using AttrPtr = SslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

void freeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }

constexpr DWORD kMessageEncoding = PKCS_7_ASN_ENCODING;
// No message grows past what a DER length in a long and a DWORD both take.
constexpr std::size_t kMaxMessageBytes = 0x7FFFFFFFu;

// The API's message handles are opaque pointers; ours are numbers in the handle table.
std::uint64_t messageHandle(HCRYPTMSG message) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message));
}

HCRYPTMSG messageHandle(std::uint64_t handle) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): never dereferenced, only looked up again.
    return reinterpret_cast<HCRYPTMSG>(static_cast<std::uintptr_t>(handle));
}

void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char digits[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        digits[count++] = static_cast<unsigned char>(rest & 0xFF);
    }
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0) out.push_back(digits[--count]);
}

// A SignedData without its ContentInfo (what dwMsgType CMSG_SIGNED announces) put into
// one, so OpenSSL, which decodes ContentInfo only, can read it.
Bytes wrapSignedData(const Bytes& bare) {
    static const unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                   0xF7, 0x0D, 0x01, 0x07, 0x02};
    Bytes explicitContent{0xA0};
    appendLength(explicitContent, bare.size());
    Bytes out{0x30};
    appendLength(out, sizeof kSignedDataOid + explicitContent.size() + bare.size());
    out.insert(out.end(), kSignedDataOid, kSignedDataOid + sizeof kSignedDataOid);
    out.insert(out.end(), explicitContent.begin(), explicitContent.end());
    out.insert(out.end(), bare.begin(), bare.end());
    return out;
}

// The header of one DER element at p (at most `available` bytes); returns its content length.
long elementHeader(const unsigned char*& p, long available, int expectedTag, int expectedClass) {
    long length = 0;
    int tag = 0, tagClass = 0;
    const int info = ASN1_get_object(&p, &length, &tag, &tagClass, available);
    if (info & 0x80) {
        clearSslErrors();
        fail(CRYPT_E_ASN1_EOD);
    }
    require(tag == expectedTag && tagClass == expectedClass, CRYPT_E_ASN1_BADTAG);
    return length;
}

// The SignedData inside a ContentInfo, for a message that came without one.
Bytes unwrapSignedData(const Bytes& contentInfo) {
    const unsigned char* p = contentInfo.data();
    const unsigned char* end = p + contentInfo.size();
    elementHeader(p, end - p, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    const long oidLength = elementHeader(p, end - p, V_ASN1_OBJECT, V_ASN1_UNIVERSAL);
    p += oidLength;
    const long length = elementHeader(p, end - p, 0, V_ASN1_CONTEXT_SPECIFIC);
    require(length == end - p, CRYPT_E_ASN1_CORRUPT);
    return Bytes(p, end);
}

// A DER ContentInfo decoded in the library's context (bad DER: CRYPT_E_ASN1_*).
CmsPtr decodeMessage(const unsigned char* der, std::size_t size) {
    require(size > 0, CRYPT_E_ASN1_EOD);
    require(der[0] == 0x30, CRYPT_E_ASN1_BADTAG);
    require(size <= kMaxMessageBytes, CRYPT_E_ASN1_LARGE);
    const unsigned char* header = der;
    elementHeader(header, static_cast<long>(size), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    // A context made for the library's OpenSSL context is filled in place, so the
    // message's digests and keys are fetched from there.
    CMS_ContentInfo* raw = CMS_ContentInfo_new_ex(libraryContext(), nullptr);
    requireSsl(raw != nullptr, NTE_NO_MEMORY);
    const unsigned char* p = der;
    CMS_ContentInfo* decoded = d2i_CMS_ContentInfo(&raw, &p, static_cast<long>(size));
    CmsPtr cms(raw);  // freed and nulled by a failed decode
    if (decoded == nullptr) {
        clearSslErrors();
        fail(CRYPT_E_ASN1_ERROR);
    }
    require(p == der + size, CRYPT_E_ASN1_CORRUPT);
    return cms;
}

DWORD messageType(CMS_ContentInfo* cms) {
    switch (OBJ_obj2nid(CMS_get0_type(cms))) {
        case NID_pkcs7_data:
            return CMSG_DATA;
        case NID_pkcs7_signed:
            return CMSG_SIGNED;
        case NID_pkcs7_enveloped:
            return CMSG_ENVELOPED;
        case NID_pkcs7_signedAndEnveloped:
            return CMSG_SIGNED_AND_ENVELOPED;
        case NID_pkcs7_digest:
            return CMSG_HASHED;
        case NID_pkcs7_encrypted:
            return CMSG_ENCRYPTED;
        default:
            return 0;
    }
}

CMS_SignerInfo* signerAt(CMS_ContentInfo* cms, DWORD index, DWORD missing) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    const int count = signers ? sk_CMS_SignerInfo_num(signers) : 0;
    require(index < static_cast<DWORD>(count), missing);
    return sk_CMS_SignerInfo_value(signers, static_cast<int>(index));
}

Bytes encodeMessage(CMS_ContentInfo* cms) {
    const int length = i2d_CMS_ContentInfo(cms, nullptr);
    requireSsl(length > 0);
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    requireSsl(i2d_CMS_ContentInfo(cms, &p) == length);
    return out;
}

Bytes encodeCertificateDer(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    requireSsl(length > 0);
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    requireSsl(i2d_X509(cert, &p) == length);
    return out;
}

// A signer's attributes as the API lays out CRYPT_ATTRIBUTES: the structures first
// (their sizes keep pointer alignment), then the OID texts and value DER they point to.
void copyAttributes(CMS_SignerInfo* si, bool authenticated, BYTE* out, DWORD* length) {
    const int count =
        authenticated ? CMS_signed_get_attr_count(si) : CMS_unsigned_get_attr_count(si);
    require(count > 0, CRYPT_E_ATTRIBUTES_MISSING);
    struct Parsed {
        std::string oid;
        std::vector<Bytes> values;
    };
    std::vector<Parsed> attributes;
    std::size_t structures = sizeof(CRYPT_ATTRIBUTES) + sizeof(CRYPT_ATTRIBUTE) * count;
    std::size_t data = 0;
    for (int i = 0; i < count; ++i) {
        X509_ATTRIBUTE* attr =
            authenticated ? CMS_signed_get_attr(si, i) : CMS_unsigned_get_attr(si, i);
        requireSsl(attr != nullptr);
        Parsed parsed;
        char oid[128];
        const int oidLength = OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attr), 1);
        requireSsl(oidLength > 0 && oidLength < static_cast<int>(sizeof oid));
        parsed.oid = oid;
        data += parsed.oid.size() + 1;
        for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
            ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
            const int size = i2d_ASN1_TYPE(value, nullptr);
            requireSsl(size > 0);
            Bytes der(static_cast<std::size_t>(size));
            unsigned char* p = der.data();
            requireSsl(i2d_ASN1_TYPE(value, &p) == size);
            data += der.size();
            parsed.values.push_back(std::move(der));
        }
        structures += sizeof(CRYPT_ATTR_BLOB) * parsed.values.size();
        attributes.push_back(std::move(parsed));
    }
    const std::size_t total = structures + data;
    copyOut(nullptr, total, nullptr, length);  // checks the length pointer and the size
    if (!out) return;
    if (*length < total) {
        *length = static_cast<DWORD>(total);
        fail(ERROR_MORE_DATA);
    }
    std::memset(out, 0, total);
    auto* header = reinterpret_cast<CRYPT_ATTRIBUTES*>(out);
    auto* entries = reinterpret_cast<CRYPT_ATTRIBUTE*>(out + sizeof(CRYPT_ATTRIBUTES));
    header->cAttr = static_cast<DWORD>(count);
    header->rgAttr = entries;
    auto* blobs = reinterpret_cast<CRYPT_ATTR_BLOB*>(entries + count);
    BYTE* bytes = out + structures;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const Parsed& parsed = attributes[i];
        std::memcpy(bytes, parsed.oid.c_str(), parsed.oid.size() + 1);
        entries[i].pszObjId = reinterpret_cast<LPSTR>(bytes);
        bytes += parsed.oid.size() + 1;
        entries[i].cValue = static_cast<DWORD>(parsed.values.size());
        entries[i].rgValue = blobs;
        for (const Bytes& value : parsed.values) {
            std::memcpy(bytes, value.data(), value.size());
            blobs->cbData = static_cast<DWORD>(value.size());
            blobs->pbData = bytes;
            bytes += value.size();
            ++blobs;
        }
    }
    *length = static_cast<DWORD>(total);
}

// The message of a decoded handle, its lock held by the caller.
CMS_ContentInfo* decoded(MessageObject& message) {
    // The message is decoded by the update with fFinal set; until then it has no parts.
    require(message.cms != nullptr, CRYPT_E_MSG_ERROR);
    return message.cms.get();
}

CMS_ContentInfo* signedMessage(MessageObject& message) {
    CMS_ContentInfo* cms = decoded(message);
    require(messageType(cms) == CMSG_SIGNED, CRYPT_E_INVALID_MSG_TYPE);
    return cms;
}

void getParam(MessageObject& message, DWORD param, DWORD index, BYTE* out, DWORD* length) {
    switch (param) {
        case CMSG_TYPE_PARAM: {
            const DWORD type = messageType(decoded(message));
            copyOut(&type, sizeof type, out, length);
            return;
        }
        case CMSG_CONTENT_PARAM: {
            CMS_ContentInfo* cms = signedMessage(message);
            ASN1_OCTET_STRING** content = CMS_get0_content(cms);
            // A detached message carries no content; its content is the signed file.
            require(content != nullptr && *content != nullptr, CRYPT_E_MSG_ERROR);
            copyOut(ASN1_STRING_get0_data(*content),
                    static_cast<std::size_t>(ASN1_STRING_length(*content)), out, length);
            return;
        }
        case CMSG_SIGNER_COUNT_PARAM: {
            STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(signedMessage(message));
            const DWORD count = signers ? static_cast<DWORD>(sk_CMS_SignerInfo_num(signers)) : 0;
            copyOut(&count, sizeof count, out, length);
            return;
        }
        case CMSG_ENCRYPTED_DIGEST: {
            CMS_SignerInfo* si = signerAt(signedMessage(message), index, CRYPT_E_INVALID_INDEX);
            ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
            requireSsl(signature != nullptr);
            copyOut(ASN1_STRING_get0_data(signature),
                    static_cast<std::size_t>(ASN1_STRING_length(signature)), out, length);
            return;
        }
        case CMSG_SIGNER_AUTH_ATTR_PARAM:
        case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
            CMS_SignerInfo* si = signerAt(signedMessage(message), index, CRYPT_E_INVALID_INDEX);
            copyAttributes(si, param == CMSG_SIGNER_AUTH_ATTR_PARAM, out, length);
            return;
        }
        case CMSG_CERT_COUNT_PARAM:
        case CMSG_CERT_PARAM: {
            CertStackPtr certs(CMS_get1_certs(signedMessage(message)), freeCertStack);
            const int count = certs ? sk_X509_num(certs.get()) : 0;
            if (param == CMSG_CERT_COUNT_PARAM) {
                const DWORD value = static_cast<DWORD>(count);
                copyOut(&value, sizeof value, out, length);
                return;
            }
            require(index < static_cast<DWORD>(count), CRYPT_E_INVALID_INDEX);
            const Bytes der =
                encodeCertificateDer(sk_X509_value(certs.get(), static_cast<int>(index)));
            copyOut(der.data(), der.size(), out, length);
            return;
        }
        case CMSG_ENCODED_MESSAGE: {
            Bytes der = encodeMessage(decoded(message));
            // Given back in the framing it came in.
            if (message.bare) der = unwrapSignedData(der);
            copyOut(der.data(), der.size(), out, length);
            return;
        }
        default:
            fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

void addUnsignedAttribute(MessageObject& message, const void* para) {
    require(para != nullptr, E_INVALIDARG);
    const auto* add = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para);
    require(add->cbSize >= sizeof(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA), E_INVALIDARG);
    CMS_SignerInfo* si =
        signerAt(signedMessage(message), add->dwSignerIndex, CRYPT_E_INVALID_INDEX);
    const CRYPT_DATA_BLOB& blob = add->blob;
    require(blob.cbData > 0 && blob.pbData != nullptr, CRYPT_E_ASN1_EOD);
    const unsigned char* p = blob.pbData;
    AttrPtr attribute(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(blob.cbData)));
    if (!attribute) {
        clearSslErrors();
        fail(CRYPT_E_ASN1_ERROR);
    }
    require(p == blob.pbData + blob.cbData, CRYPT_E_ASN1_CORRUPT);
    // An attribute has at least one value.
    require(X509_ATTRIBUTE_count(attribute.get()) > 0, CRYPT_E_ASN1_ERROR);
    requireSsl(CMS_unsigned_add1_attr(si, attribute.get()) == 1);
}

// Reads the whole content through the message's digest BIOs (so the signer's digest can
// be compared) and returns it.
Bytes readContent(BIO* chain) {
    Bytes content;
    unsigned char buffer[4096];
    for (;;) {
        const int got = BIO_read(chain, buffer, sizeof buffer);
        if (got <= 0) break;
        content.insert(content.end(), buffer, buffer + got);
    }
    return content;
}

// Checks signer `index` of an attached SignedData with the certificate the message
// carries for it; gives the content and that certificate's DER.
void verifyAttached(CMS_ContentInfo* cms, DWORD index, Bytes& content, Bytes& signerDer) {
    require(messageType(cms) == CMSG_SIGNED, CRYPT_E_UNEXPECTED_MSG_TYPE);
    // A detached signature is checked against its file, which this call is not given.
    require(CMS_is_detached(cms) != 1, CRYPT_E_MSG_ERROR);
    CMS_SignerInfo* si = signerAt(cms, index, CRYPT_E_NO_SIGNER);
    // Binds each signer to its certificate among the message's own; the caller gave no
    // way to look one up elsewhere.
    if (CMS_set1_signers_certs(cms, nullptr, 0) < 0) clearSslErrors();
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
    require(signer != nullptr, CRYPT_E_SIGNER_NOT_FOUND);
    const bool hasSignedAttributes = CMS_signed_get_attr_count(si) >= 0;
    if (hasSignedAttributes && CMS_SignerInfo_verify(si) != 1) {
        clearSslErrors();
        fail(NTE_BAD_SIGNATURE);
    }
    BioPtr chain(CMS_dataInit(cms, nullptr));
    requireSsl(chain != nullptr);
    content = readContent(chain.get());
    if (CMS_SignerInfo_verify_content(si, chain.get()) != 1) {
        clearSslErrors();
        // With signed attributes the signature covered them and held: the content is
        // what changed since.
        fail(hasSignedAttributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
    }
    signerDer = encodeCertificateDer(signer);
}

}  // namespace

extern "C" HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                          HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                          PCMSG_STREAM_INFO pStreamInfo) {
    Call call("CryptMsgOpenToDecode");
    call.hex("encoding", dwMsgEncodingType)
        .hex("flags", dwFlags)
        .arg("type", dwMsgType)
        .arg("hProv", hCryptProv);
    return call.runPtr<void>([&]() -> void* {
        (void)pRecipientInfo;  // for enveloped messages, which are not decoded here
        require((dwMsgEncodingType & kMessageEncoding) != 0, E_INVALIDARG);
        require((dwFlags & ~static_cast<DWORD>(CMSG_DETACHED_FLAG)) == 0, E_INVALIDARG);
        require(dwMsgType == 0 || dwMsgType == CMSG_SIGNED, CRYPT_E_INVALID_MSG_TYPE);
        // Messages are decoded whole, at the last update; streaming is not offered.
        require(pStreamInfo == nullptr, ERROR_NOT_SUPPORTED);
        auto message = std::make_shared<MessageObject>();
        message->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
        message->bare = dwMsgType == CMSG_SIGNED;
        const std::uint64_t handle = handles().add(message);
        call.out("hMsg", handle);
        return messageHandle(handle);
    });
}

extern "C" BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    Call call("CryptMsgUpdate");
    call.arg("hMsg", messageHandle(hCryptMsg))
        .arg("len", cbData)
        .arg("final", static_cast<std::uint64_t>(fFinal ? 1 : 0));
    return call.run([&] {
        auto message = handles().get<MessageObject>(messageHandle(hCryptMsg));
        require(pbData != nullptr || cbData == 0, E_INVALIDARG);
        std::lock_guard<std::mutex> lock(message->mutex);
        // Decoded messages take nothing more: a detached message's content is not
        // hashed here.
        require(message->cms == nullptr, CRYPT_E_MSG_ERROR);
        require(cbData <= kMaxMessageBytes - message->input.size(), CRYPT_E_ASN1_LARGE);
        if (cbData) message->input.insert(message->input.end(), pbData, pbData + cbData);
        if (!fFinal) return;
        Bytes input = std::move(message->input);
        message->input.clear();
        if (message->bare) {
            require(!input.empty(), CRYPT_E_ASN1_EOD);
            require(input[0] == 0x30, CRYPT_E_ASN1_BADTAG);
            input = wrapSignedData(input);
        }
        CmsPtr cms = decodeMessage(input.data(), input.size());
        if (messageType(cms.get()) == CMSG_SIGNED) {
            // Detached or not is the caller's claim; a message that says otherwise is
            // not the one the caller means.
            require((CMS_is_detached(cms.get()) == 1) == message->detached, CRYPT_E_MSG_ERROR);
        }
        message->cms = std::move(cms);
    });
}

extern "C" BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                 void* pvData, DWORD* pcbData) {
    Call call("CryptMsgGetParam");
    call.arg("hMsg", messageHandle(hCryptMsg))
        .arg("param", dwParamType)
        .arg("index", dwIndex)
        .buffer("buffer", pvData, pcbData);
    return call.run([&] {
        auto message = handles().get<MessageObject>(messageHandle(hCryptMsg));
        require(pcbData != nullptr, E_INVALIDARG);
        std::lock_guard<std::mutex> lock(message->mutex);
        getParam(*message, dwParamType, dwIndex, static_cast<BYTE*>(pvData), pcbData);
        call.out("len", *pcbData);
    });
}

extern "C" BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                const void* pvCtrlPara) {
    Call call("CryptMsgControl");
    call.arg("hMsg", messageHandle(hCryptMsg)).hex("flags", dwFlags).arg("ctrl", dwCtrlType);
    return call.run([&] {
        auto message = handles().get<MessageObject>(messageHandle(hCryptMsg));
        require(dwFlags == 0, E_INVALIDARG);
        require(dwCtrlType == CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, CRYPT_E_CONTROL_TYPE);
        std::lock_guard<std::mutex> lock(message->mutex);
        addUnsignedAttribute(*message, pvCtrlPara);
    });
}

extern "C" BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    Call call("CryptMsgClose");
    call.arg("hMsg", messageHandle(hCryptMsg));
    return call.run([&] {
        if (hCryptMsg) handles().remove<MessageObject>(messageHandle(hCryptMsg));
    });
}

extern "C" BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                            DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                            DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                                            PCCERT_CONTEXT* ppSignerCert) {
    Call call("CryptVerifyMessageSignature");
    call.arg("signer", dwSignerIndex)
        .arg("len", cbSignedBlob)
        .buffer("buffer", pbDecoded, pcbDecoded);
    // Nothing is given out unless the signature holds.
    if (ppSignerCert) *ppSignerCert = nullptr;
    DWORD offered = pcbDecoded ? *pcbDecoded : 0;
    if (pcbDecoded) *pcbDecoded = 0;
    return call.run([&] {
        require(pVerifyPara != nullptr, E_INVALIDARG);
        require(
            pVerifyPara->cbSize >= offsetof(CRYPT_VERIFY_MESSAGE_PARA, pvGetArg) + sizeof(void*),
            E_INVALIDARG);
        require((pVerifyPara->dwMsgAndCertEncodingType & kMessageEncoding) != 0, E_INVALIDARG);
        // The signer's certificate is the one the message carries; a callback that
        // finds it elsewhere is not offered.
        require(pVerifyPara->pfnGetSignerCertificate == nullptr, E_INVALIDARG);
        require(pbSignedBlob != nullptr || cbSignedBlob == 0, E_INVALIDARG);
        CmsPtr cms = decodeMessage(pbSignedBlob, cbSignedBlob);
        Bytes content, signerDer;
        verifyAttached(cms.get(), dwSignerIndex, content, signerDer);
        if (pcbDecoded) {
            *pcbDecoded = offered;
            copyOut(content.data(), content.size(), pbDecoded, pcbDecoded);
        }
        if (ppSignerCert) {
            CertificateObject& cert =
                handles().addCertificate(makeCertificateObject(signerDer.data(), signerDer.size()));
            call.out("pCert", cert.id);
            *ppSignerCert = &cert.context;
        }
    });
}
