// Documents a page sends in pieces, each piece its own message, so that a
// document of any size reaches the signer with the host holding one piece at a
// time: begun (beginDocument), appended to piece by piece in order
// (appendDocumentPiece), then signed by getSignature naming it, or dropped
// (dropDocument). Its bytes go to a PieceFile as they come; for the raw form
// they are hashed on arrival too.
//
// Any fault in a piece (out of order, repeated, not Base64, too large, beyond
// the document's size, not written) drops the document, so no document is ever
// signed with a piece missing or out of place; getSignature ends it whatever
// its outcome. A host that ends, however, takes its documents with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "crypto/DataSigned.h"
#include "crypto/DocumentHash.h"
#include "json/JSONValue.h"
#include "staging/DataFile.h"

// At most this many documents at once in a host: each holds a file and,
// for the raw form, a provider context.
constexpr std::size_t MAX_DOCUMENTS = 4;
// The most one piece may decode to; its Base64 is a third more.
constexpr std::size_t MAX_PIECE_BYTES = std::size_t{4} << 20;

struct Document {
    std::wstring providerName;
    orvex::SignatureForm form = orvex::SignatureForm::raw;
    std::uint64_t size = 0;  // as beginDocument declared it
    std::uint64_t nextIndex = 0;
    PieceFile file;
    std::unique_ptr<orvex::DocumentHash> hash;  // the raw form only
};

class DocumentTable {
public:
    // A new document of the declared size, whose id goes to id. Refused when
    // MAX_DOCUMENTS are open or when it and the others' declared sizes would
    // pass bound (host.conf's max-staged-bytes): nothing is staged then.
    bool begin(const std::wstring& providerName, const std::wstring& signatureType,
               std::uint64_t size, std::uint64_t bound, std::wstring& id,
               std::wstring& description);
    // Appends piece index (Base64) to the document; taken gets the bytes it holds
    // now. Any fault drops the document, and the description says why.
    bool append(const std::wstring& id, const JSONValue* index, const JSONValue* piece,
                std::uint64_t& taken, std::wstring& description);
    // The document, out of the table; null for an id that names none.
    std::unique_ptr<Document> take(const std::wstring& id);
    // Drops every document, as the end of the connection does.
    void clear() { documents_.clear(); }

private:
    std::map<std::wstring, std::unique_ptr<Document>> documents_;
};

// The table of this process, which serves one page connection. It is never
// destroyed: a document's hash lives in the provider, which may be gone by the
// time static objects are; the loop clears the table when the input ends.
DocumentTable& documents();
