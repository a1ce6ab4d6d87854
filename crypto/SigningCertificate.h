// The signing-certificate-v2 attribute of a CAdES signature: which certificate
// the signer meant, bound into the signed attributes so that a verifier cannot
// be handed another certificate of the same key.
#pragma once

#include <string>

#include "crypto/CapiHeaders.h"
#include "crypto/CheckedStep.h"
#include "crypto/Der.h"

namespace orvex {
namespace detail {

// id-aa-signingCertificateV2 (RFC 5035).
constexpr char signingCertificateV2Oid[] = "1.2.840.113549.1.9.16.2.47";

// A digest the host can compute through the provider: its OID and ALG_ID.
struct MessageDigest {
    const char* oid;
    ALG_ID algId;
};

// The digest that a message signed with this OID uses: the OID is a digest's
// own (SHA-256) or a signature algorithm's (GOST R 34.11-2012 with 34.10-2012),
// as the message encoder takes either. Null for an OID the host does not know.
const MessageDigest* messageDigest(const char* oid);

// The hash value of the bytes by the provider's hash algId.
bool hashOnProvider(HCRYPTPROV handleProvider, ALG_ID algId, const BYTE* data, DWORD length,
                    der::Bytes& value, std::wstring& description, Origin where);

// The DER value of the attribute: one ESSCertIDv2 with the hash of the whole
// certificate by the message's digest and the certificate's issuer and serial.
bool signingCertificateV2(HCRYPTPROV handleProvider, const CERT_CONTEXT& certificate,
                          const MessageDigest& digest, der::Bytes& value, std::wstring& description,
                          Origin where);

}  // namespace detail
}  // namespace orvex
