#include "crypto/TimeStampProtocol.h"

namespace orvex {
namespace detail {

namespace {

constexpr char signedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char tstInfoOid[] = "1.2.840.113549.1.9.16.1.4";

// The bytes as a positive INTEGER's content, minimal: no leading zero octets
// but the one that keeps a set top bit positive.
der::Bytes positive(const der::Bytes& bytes) {
    std::size_t skip = 0;
    while (skip + 1 < bytes.size() && bytes[skip] == 0) ++skip;
    der::Bytes content(bytes.begin() + static_cast<long>(skip), bytes.end());
    if (content.empty()) content.push_back(0);
    if (content.front() & 0x80) content.insert(content.begin(), 0);
    return content;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// GeneralizedTime as DER writes it, "YYYYMMDDHHMMSS[.f*]Z", in ISO 8601 form.
bool isoTime(const der::Element& time, std::string& iso) {
    if (time.tag != der::GENERALIZED_TIME || time.length < 15) return false;
    const std::string text(time.content, time.content + time.length);
    for (std::size_t i = 0; i < 14; ++i) {
        if (!isDigit(static_cast<unsigned char>(text[i]))) return false;
    }
    if (text.back() != 'Z') return false;
    std::string fraction = text.substr(14, text.size() - 15);
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2) return false;
        for (std::size_t i = 1; i < fraction.size(); ++i) {
            if (!isDigit(static_cast<unsigned char>(fraction[i]))) return false;
        }
    }
    iso = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
          text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2) + fraction + "Z";
    return true;
}

}  // namespace

der::Bytes timeStampRequest(const std::string& digestOid, const der::Bytes& imprint,
                            const der::Bytes& nonce) {
    // The hash algorithm without parameters, as the GOST and SHA-2 digests are
    // identified (RFC 5754, RFC 9215).
    const der::Bytes messageImprint =
        der::sequence({der::sequence({der::oid(digestOid)}), der::octetString(imprint)});
    return der::sequence({der::integer(std::uint64_t{1}), messageImprint,
                          der::element(der::INTEGER, positive(nonce)), der::boolean(true)});
}

TimeStampFault readTimeStampReply(const der::Bytes& reply, der::Bytes& token,
                                  std::uint64_t& status) {
    der::Reader top(reply.data(), reply.size());
    der::Element response, statusInfo, statusValue;
    if (!top.expect(der::SEQUENCE, response) || !top.atEnd()) return TimeStampFault::malformed;
    der::Reader fields(response);
    if (!fields.expect(der::SEQUENCE, statusInfo)) return TimeStampFault::malformed;
    der::Reader statusFields(statusInfo);
    if (!statusFields.expect(der::INTEGER, statusValue) ||
        !der::smallInteger(statusValue, status)) {
        return TimeStampFault::malformed;
    }
    if (status != 0 && status != 1) return TimeStampFault::rejected;
    der::Element content;
    if (!fields.next(content)) {
        return fields.failed() ? TimeStampFault::malformed : TimeStampFault::noToken;
    }
    if (content.tag != der::SEQUENCE || !fields.atEnd()) return TimeStampFault::malformed;
    token = content.wholeBytes();
    return TimeStampFault::none;
}

TimeStampFault checkTokenShape(const der::Bytes& token) {
    der::Reader top(token.data(), token.size());
    der::Element contentInfo, type, explicitContent, signedData, element;
    if (!top.expect(der::SEQUENCE, contentInfo)) return TimeStampFault::malformed;
    der::Reader info(contentInfo);
    if (!info.expect(der::OBJECT_IDENTIFIER, type) || der::oidText(type) != signedDataOid ||
        !info.expect(der::contextConstructed(0), explicitContent)) {
        return TimeStampFault::malformed;
    }
    der::Reader wrapped(explicitContent);
    if (!wrapped.expect(der::SEQUENCE, signedData)) return TimeStampFault::malformed;
    der::Reader fields(signedData);
    der::Element encapsulated, contentType;
    if (!fields.expect(der::INTEGER, element) || !fields.expect(der::SET, element) ||
        !fields.expect(der::SEQUENCE, encapsulated)) {
        return TimeStampFault::malformed;
    }
    der::Reader encapsulatedFields(encapsulated);
    if (!encapsulatedFields.expect(der::OBJECT_IDENTIFIER, contentType) ||
        der::oidText(contentType) != tstInfoOid) {
        return TimeStampFault::malformed;
    }
    // certificates [0] IMPLICIT, the only way the host can check the token.
    if (!fields.peek(der::contextConstructed(0))) return TimeStampFault::noCertificate;
    if (!fields.next(element) || element.length == 0) return TimeStampFault::noCertificate;
    return TimeStampFault::none;
}

TimeStampFault checkTstInfo(const der::Bytes& tstInfo, const std::string& digestOid,
                            const der::Bytes& imprint, const der::Bytes& nonce,
                            std::string& genTime) {
    der::Reader top(tstInfo.data(), tstInfo.size());
    der::Element info, version, policy, messageImprint, algorithm, algorithmOid, hashed, serial,
        time;
    if (!top.expect(der::SEQUENCE, info) || !top.atEnd()) return TimeStampFault::malformed;
    der::Reader fields(info);
    if (!fields.expect(der::INTEGER, version) || !fields.expect(der::OBJECT_IDENTIFIER, policy) ||
        !fields.expect(der::SEQUENCE, messageImprint) || !fields.expect(der::INTEGER, serial) ||
        !fields.expect(der::GENERALIZED_TIME, time)) {
        return TimeStampFault::malformed;
    }
    der::Reader imprintFields(messageImprint);
    if (!imprintFields.expect(der::SEQUENCE, algorithm) ||
        !imprintFields.expect(der::OCTET_STRING, hashed)) {
        return TimeStampFault::malformed;
    }
    der::Reader algorithmFields(algorithm);
    if (!algorithmFields.expect(der::OBJECT_IDENTIFIER, algorithmOid)) {
        return TimeStampFault::malformed;
    }
    if (der::oidText(algorithmOid) != digestOid || hashed.contentBytes() != imprint) {
        return TimeStampFault::otherImprint;
    }
    if (!isoTime(time, genTime)) return TimeStampFault::malformed;

    // accuracy and ordering may come before the nonce; a reply to a query with
    // a nonce must answer it.
    der::Element field;
    if (fields.peek(der::SEQUENCE) && !fields.next(field)) return TimeStampFault::malformed;
    if (fields.peek(der::BOOLEAN) && !fields.next(field)) return TimeStampFault::malformed;
    der::Element answered;
    if (!fields.peek(der::INTEGER)) {
        return fields.failed() ? TimeStampFault::malformed : TimeStampFault::otherNonce;
    }
    if (!fields.next(answered) || answered.length == 0) return TimeStampFault::malformed;
    // A negative number is no nonce the host sent.
    if (answered.content[0] & 0x80) return TimeStampFault::otherNonce;
    // Compared as numbers: the leading zero octets of either side say nothing.
    const der::Bytes sent = positive(nonce);
    der::Element sentElement;
    sentElement.tag = der::INTEGER;
    sentElement.content = sent.data();
    sentElement.length = sent.size();
    if (der::integerMagnitude(answered) != der::integerMagnitude(sentElement)) {
        return TimeStampFault::otherNonce;
    }
    return TimeStampFault::none;
}

der::Bytes timeStampAttribute(const der::Bytes& token) {
    return der::sequence({der::oid(signatureTimeStampTokenOid), der::element(der::SET, token)});
}

}  // namespace detail
}  // namespace orvex
