// Just enough DER for the attributes the host adds to a signed message and for
// the time-stamp protocol: writing definite-length elements, and reading them
// back without trusting a byte of what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvex {
namespace der {

using Bytes = std::vector<unsigned char>;

// Universal and context tags, as one identifier octet (low tag numbers only).
enum Tag : unsigned char {
    BOOLEAN = 0x01,
    INTEGER = 0x02,
    OCTET_STRING = 0x04,
    NULL_TAG = 0x05,
    OBJECT_IDENTIFIER = 0x06,
    UTF8_STRING = 0x0C,
    GENERALIZED_TIME = 0x18,
    SEQUENCE = 0x30,
    SET = 0x31,
};
// [n] constructed, as EXPLICIT tags and constructed IMPLICIT ones are written.
constexpr unsigned char contextConstructed(unsigned n) {
    return static_cast<unsigned char>(0xA0 | n);
}
// [n] primitive.
constexpr unsigned char contextPrimitive(unsigned n) {
    return static_cast<unsigned char>(0x80 | n);
}

// ---- Writing -------------------------------------------------------------------

// tag, length, content.
Bytes element(unsigned char tag, const Bytes& content);
// The elements one after the other, as the content of a SEQUENCE or a SET.
Bytes concat(std::initializer_list<Bytes> parts);
Bytes sequence(std::initializer_list<Bytes> parts);
// The content octets of a dotted OID ("1.2.840.113549.1.9.16.2.47"); empty
// when the text is not an OID of at least two arcs.
Bytes oidContent(const std::string& dotted);
// The OBJECT IDENTIFIER element; empty for a malformed text.
Bytes oid(const std::string& dotted);
// An INTEGER from big-endian two's complement octets as the certificate holds them.
Bytes integer(const Bytes& bigEndian);
// A non-negative INTEGER, minimal.
Bytes integer(std::uint64_t value);
Bytes octetString(const Bytes& content);
Bytes boolean(bool value);

// ---- Reading -------------------------------------------------------------------

// One element inside a buffer the caller keeps alive.
struct Element {
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    // The whole element, identifier and length octets included.
    const unsigned char* begin = nullptr;
    std::size_t size = 0;

    Bytes contentBytes() const { return Bytes(content, content + length); }
    Bytes wholeBytes() const { return Bytes(begin, begin + size); }
};

// The elements of one level, in order. A malformed element (an indefinite or
// non-minimal length, a length past the end, a high tag number) stops the
// reader for good: next() gives false and failed() says why it stopped.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}
    explicit Reader(const Element& constructed) : Reader(constructed.content, constructed.length) {}

    bool next(Element& element);
    // The next element, which must have that tag; false (and failed) otherwise.
    bool expect(unsigned char tag, Element& element);
    // Whether the next element has that tag, without taking it.
    bool peek(unsigned char tag) const;
    bool atEnd() const { return at_ == end_ && !failed_; }
    bool failed() const { return failed_; }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    bool failed_ = false;
};

// The dotted text of an OBJECT IDENTIFIER's content; empty when malformed.
std::string oidText(const Element& element);
// A non-negative INTEGER of at most 8 content octets; false otherwise.
bool smallInteger(const Element& element, std::uint64_t& value);
// The content of an INTEGER without the sign octet a positive value may lead
// with, so values compare as numbers.
Bytes integerMagnitude(const Element& element);

}  // namespace der
}  // namespace orvex
