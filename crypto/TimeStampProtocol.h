// The time-stamp protocol of RFC 3161 as the host speaks it: the query for a
// hash, and the checks of the authority's reply and of its token, each step
// of which a faulty or hostile authority could get wrong. Only DER here; the
// token's signature is checked through the CryptoAPI by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/Der.h"

namespace orvex {
namespace detail {

// id-aa-signatureTimeStampToken, the unsigned attribute that carries the token.
constexpr char signatureTimeStampTokenOid[] = "1.2.840.113549.1.9.16.2.14";

// What is wrong with a reply or its token; none when it may be used.
enum class TimeStampFault {
    none,
    malformed,      // not the DER of what it should be
    rejected,       // a status other than granted (0) or granted with modifications (1)
    noToken,        // granted, yet no token
    otherImprint,   // the token stamps another hash, or the same by another algorithm
    otherNonce,     // the token answers another query
    noCertificate,  // the token carries no certificate to check it with
};

// TimeStampReq: version 1, the imprint by digestOid, the nonce as a positive
// INTEGER, certReq true.
der::Bytes timeStampRequest(const std::string& digestOid, const der::Bytes& imprint,
                            const der::Bytes& nonce);

// The token (a ContentInfo) of a TimeStampResp. status is the PKIStatus when
// the reply has one.
TimeStampFault readTimeStampReply(const der::Bytes& reply, der::Bytes& token,
                                  std::uint64_t& status);

// The token's own structure: signed data over a TSTInfo, with certificates.
TimeStampFault checkTokenShape(const der::Bytes& token);

// The TSTInfo the token's signature covers: it must stamp exactly this imprint
// by this algorithm and answer this nonce. genTime gets its time as
// "2026-12-25T16:00:00Z" (fractions of a second kept, "…:00.25Z").
TimeStampFault checkTstInfo(const der::Bytes& tstInfo, const std::string& digestOid,
                            const der::Bytes& imprint, const der::Bytes& nonce,
                            std::string& genTime);

// The unsigned attribute: SEQUENCE { id-aa-signatureTimeStampToken, SET { token } }.
der::Bytes timeStampAttribute(const der::Bytes& token);

}  // namespace detail
}  // namespace orvex
