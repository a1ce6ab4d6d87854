#include "crypto/SigningCertificate.h"

#include <cstring>

#include "crypto/CapiHandles.h"

namespace orvex {
namespace detail {

namespace {

constexpr char sha256Oid[] = "2.16.840.1.101.3.4.2.1";

// The digests by their own OID, and by the OIDs of the signature algorithms
// built on them. The ALG_IDs are the providers' own numbers (the GOST ones are
// not in every <wincrypt.h>).
struct DigestRow {
    const char* oid;
    const char* signatureOid;
    MessageDigest digest;
};
const DigestRow digestRows[] = {
    {"1.3.14.3.2.26", "1.2.840.113549.1.1.5", {"1.3.14.3.2.26", 0x8004}},  // SHA-1
    {sha256Oid, "1.2.840.113549.1.1.11", {sha256Oid, 0x800C}},
    {"2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12", {"2.16.840.1.101.3.4.2.2", 0x800D}},
    {"2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", {"2.16.840.1.101.3.4.2.3", 0x800E}},
    // GOST R 34.11-94, 34.11-2012 256 and 512.
    {"1.2.643.2.2.9", "1.2.643.2.2.3", {"1.2.643.2.2.9", 0x801E}},
    {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.3.2", {"1.2.643.7.1.1.2.2", 0x8021}},
    {"1.2.643.7.1.1.2.3", "1.2.643.7.1.1.3.3", {"1.2.643.7.1.1.2.3", 0x8022}},
};

// The issuer Name and the serialNumber INTEGER of a DER certificate, each as
// the whole element.
bool issuerAndSerial(const BYTE* certificate, DWORD length, der::Bytes& issuer,
                     der::Bytes& serial) {
    der::Reader top(certificate, length);
    der::Element cert, tbs, field;
    if (!top.expect(der::SEQUENCE, cert)) return false;
    der::Reader certificateFields(cert);
    if (!certificateFields.expect(der::SEQUENCE, tbs)) return false;
    der::Reader fields(tbs);
    if (fields.peek(der::contextConstructed(0)) && !fields.next(field)) return false;
    if (!fields.expect(der::INTEGER, field)) return false;
    serial = field.wholeBytes();
    if (!fields.expect(der::SEQUENCE, field)) return false;  // signature algorithm
    if (!fields.expect(der::SEQUENCE, field)) return false;
    issuer = field.wholeBytes();
    return true;
}

}  // namespace

const MessageDigest* messageDigest(const char* oid) {
    if (oid == nullptr) return nullptr;
    for (const DigestRow& row : digestRows) {
        if (std::strcmp(oid, row.oid) == 0 || std::strcmp(oid, row.signatureOid) == 0) {
            return &row.digest;
        }
    }
    return nullptr;
}

bool hashOnProvider(HCRYPTPROV handleProvider, ALG_ID algId, const BYTE* data, DWORD length,
                    der::Bytes& value, std::wstring& description, Origin where) {
    HashHandle hash;
    if (!CheckedStep(description, L"CryptCreateHash", where).run([&] {
            return CryptCreateHash(handleProvider, algId, 0, 0, hash.out());
        })) {
        hash.discard();
        return false;
    }
    if (!CheckedStep(description, L"CryptHashData", where).run([&] {
            return CryptHashData(hash.get(), data, length, 0);
        })) {
        return false;
    }
    DWORD size = 0;
    if (!CheckedStep(description, L"CryptGetHashParam(size)", where).run([&] {
            return CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &size, 0);
        })) {
        return false;
    }
    value.assign(size, 0);
    if (!CheckedStep(description, L"CryptGetHashParam", where).run([&] {
            return CryptGetHashParam(hash.get(), HP_HASHVAL, value.data(), &size, 0);
        })) {
        return false;
    }
    value.resize(size);
    return true;
}

bool signingCertificateV2(HCRYPTPROV handleProvider, const CERT_CONTEXT& certificate,
                          const MessageDigest& digest, der::Bytes& value, std::wstring& description,
                          Origin where) {
    der::Bytes certificateHash;
    if (!hashOnProvider(handleProvider, digest.algId, certificate.pbCertEncoded,
                        certificate.cbCertEncoded, certificateHash, description, where)) {
        return false;
    }
    // Issuer and serial as the certificate encodes them, which is what a
    // verifier compares: the API's CERT_INFO holds the serial reversed, and
    // implementations differ in whether it keeps the sign octet.
    der::Bytes issuer;
    der::Bytes serial;
    if (!issuerAndSerial(certificate.pbCertEncoded, certificate.cbCertEncoded, issuer, serial)) {
        return refuse(description, L"Error read signer certificate", where);
    }
    // GeneralNames with one directoryName, [4] explicit as Name is a CHOICE.
    const der::Bytes issuerSerial =
        der::sequence({der::sequence({der::element(der::contextConstructed(4), issuer)}), serial});
    // SHA-256 is the field's DEFAULT, and DER leaves a default value out.
    const der::Bytes algorithm = std::strcmp(digest.oid, sha256Oid) == 0
                                     ? der::Bytes()
                                     : der::sequence({der::oid(digest.oid)});
    const der::Bytes certId =
        der::sequence({algorithm, der::octetString(certificateHash), issuerSerial});
    value = der::sequence({der::sequence({certId})});
    return true;
}

}  // namespace detail
}  // namespace orvex
