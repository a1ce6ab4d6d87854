// The hash of a document that arrives in pieces, taken as each piece comes, so
// that its raw signature needs neither the whole document in memory nor a
// second pass over its staged file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/CapiHandles.h"

namespace orvex {

class DocumentHash {
public:
    DocumentHash() = default;
    DocumentHash(const DocumentHash&) = delete;
    DocumentHash& operator=(const DocumentHash&) = delete;

    // A hash of the provider's algorithm (the catalogue's, as a raw signature
    // by path uses) in a context of that provider without a container: no key
    // and no PIN are touched before the document is complete.
    bool begin(const std::wstring& providerAlias, std::wstring& description);
    // Hashes the bytes, BUFFERSIZE at a time as a file by path is.
    bool update(const unsigned char* bytes, std::size_t size, std::wstring& description);
    // The hash value of all bytes so far; the hash takes no more data afterwards.
    bool value(std::vector<unsigned char>& digest, std::wstring& description);
    bool started() const { return hash_.get() != 0; }

private:
    // Declared after its context, so the hash is destroyed first.
    detail::ContextHandle context_;
    detail::HashHandle hash_;
};

}  // namespace orvex
