#include "crypto/Der.h"

#include <limits>

namespace orvex {
namespace der {

namespace {

void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char octets[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        octets[count++] = static_cast<unsigned char>(rest & 0xFF);
    }
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0) out.push_back(octets[--count]);
}

// One arc in base 128, most significant group first.
void appendArc(Bytes& out, std::uint64_t arc) {
    unsigned char groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(arc & 0x7F);
        arc >>= 7;
    } while (arc != 0);
    while (count > 1) out.push_back(static_cast<unsigned char>(0x80 | groups[--count]));
    out.push_back(groups[0]);
}

}  // namespace

Bytes element(unsigned char tag, const Bytes& content) {
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) { return element(SEQUENCE, concat(parts)); }

Bytes oidContent(const std::string& dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t arc = 0;
    bool digits = false;
    for (char c : dotted) {
        if (c == '.') {
            if (!digits) return {};
            arcs.push_back(arc);
            arc = 0;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            // A leading zero is no arc's spelling, and an arc must fit.
            if (digits && arc == 0) return {};
            if (arc > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return {};
            arc = arc * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else {
            return {};
        }
    }
    if (!digits) return {};
    arcs.push_back(arc);
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return {};
    if (arcs[1] > std::numeric_limits<std::uint64_t>::max() - 80) return {};
    Bytes out;
    appendArc(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) appendArc(out, arcs[i]);
    return out;
}

Bytes oid(const std::string& dotted) {
    Bytes content = oidContent(dotted);
    if (content.empty()) return {};
    return element(OBJECT_IDENTIFIER, content);
}

Bytes integer(const Bytes& bigEndian) {
    if (bigEndian.empty()) return element(INTEGER, Bytes{0});
    return element(INTEGER, bigEndian);
}

Bytes integer(std::uint64_t value) {
    Bytes content;
    do {
        content.insert(content.begin(), static_cast<unsigned char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    // A set top bit would read as negative.
    if (content.front() & 0x80) content.insert(content.begin(), 0);
    return element(INTEGER, content);
}

Bytes octetString(const Bytes& content) { return element(OCTET_STRING, content); }

Bytes boolean(bool value) {
    return element(BOOLEAN, Bytes{static_cast<unsigned char>(value ? 0xFF : 0)});
}

bool Reader::next(Element& element) {
    if (failed_ || at_ == end_) return false;
    const unsigned char* start = at_;
    const std::size_t left = static_cast<std::size_t>(end_ - at_);
    // A tag number of 31 or more takes more identifier octets; nothing the
    // host reads has one.
    if (left < 2 || (start[0] & 0x1F) == 0x1F) {
        failed_ = true;
        return false;
    }
    std::size_t header = 2;
    std::size_t length = start[1];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // 0x80 is the indefinite form, which DER has not; more octets than a
        // size_t holds cannot describe a buffer in memory.
        if (count == 0 || count > sizeof(std::size_t) || left - 2 < count) {
            failed_ = true;
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | start[2 + i];
        // DER writes the shortest form: a long form for a short length, or a
        // leading zero octet, is another encoding of the same element.
        if (length < 0x80 || start[2] == 0) {
            failed_ = true;
            return false;
        }
        header += count;
    }
    if (length > left - header) {
        failed_ = true;
        return false;
    }
    element.tag = start[0];
    element.begin = start;
    element.content = start + header;
    element.length = length;
    element.size = header + length;
    at_ = start + element.size;
    return true;
}

bool Reader::expect(unsigned char tag, Element& element) {
    if (!next(element)) {
        failed_ = true;
        return false;
    }
    if (element.tag != tag) {
        failed_ = true;
        return false;
    }
    return true;
}

bool Reader::peek(unsigned char tag) const { return !failed_ && at_ != end_ && *at_ == tag; }

std::string oidText(const Element& element) {
    if (element.tag != OBJECT_IDENTIFIER || element.length == 0) return {};
    std::string text;
    std::uint64_t arc = 0;
    bool first = true;
    for (std::size_t i = 0; i < element.length; ++i) {
        const unsigned char octet = element.content[i];
        // 0x80 opening an arc is a padding group, not DER.
        if (arc == 0 && octet == 0x80) return {};
        if (arc > (std::numeric_limits<std::uint64_t>::max() >> 7)) return {};
        arc = (arc << 7) | (octet & 0x7F);
        if (octet & 0x80) continue;
        if (first) {
            const std::uint64_t top = arc < 80 ? arc / 40 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    // The last octet must end an arc.
    if (element.content[element.length - 1] & 0x80) return {};
    return text;
}

bool smallInteger(const Element& element, std::uint64_t& value) {
    if (element.tag != INTEGER || element.length == 0 || (element.content[0] & 0x80)) return false;
    const Bytes magnitude = integerMagnitude(element);
    if (magnitude.size() > 8) return false;
    value = 0;
    for (unsigned char octet : magnitude) value = (value << 8) | octet;
    return true;
}

Bytes integerMagnitude(const Element& element) {
    std::size_t skip = 0;
    while (skip + 1 < element.length && element.content[skip] == 0) ++skip;
    return Bytes(element.content + skip, element.content + element.length);
}

}  // namespace der
}  // namespace orvex
