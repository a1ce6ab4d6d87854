// The time stamp of a CAdES-T: a token from the time-stamp authority over the
// signature value of a signed message, checked, and added to the message as
// an unsigned attribute of its signer.
#pragma once

#include <string>

#include "crypto/CapiHandles.h"
#include "crypto/CapiHeaders.h"
#include "crypto/CheckedStep.h"
#include "crypto/SigningCertificate.h"

namespace orvex {
namespace detail {

// Replaces message (length bytes, detached, one signer) by the same message
// with the signer's signature time-stamped by the TSA at tsaUrl, the hash by
// digest computed on the provider. genTime gets the token's time in ISO 8601.
// On a failure the message is left as it was and the description says why.
bool addSignatureTimeStamp(HCRYPTPROV handleProvider, const MessageDigest& digest,
                           const std::string& tsaUrl, Bytes& message, DWORD& length,
                           std::wstring& genTime, std::wstring& description, Origin where);

}  // namespace detail
}  // namespace orvex
