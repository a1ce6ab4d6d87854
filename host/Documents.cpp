/*
 * Takes in documents that arrive in pieces and holds each one until a caller takes it out to sign
 * or discard it. begin reserves the declared size against the staging bound and files the new
 * document under a random id. append then admits only the next piece in order, checking it in full
 * before its bytes reach the file and, for the raw form, the hash. take hands the document over
 * without checking that it is complete, which signDocument does by comparing the file's size with
 * the declared one. The table takes no lock, so its calls must not overlap.
 */
#include "host/Documents.h"

#include <cmath>
#include <random>

#include "log/Log.h"
#include "staging/Base64.h"
#include "text/Utf.h"

namespace {

// An id the page cannot have made up or kept from an earlier connection: 128
// random bits, as hex.
std::wstring newDocumentId() {
    static const wchar_t hex[] = L"0123456789abcdef";
    std::random_device random;
    std::wstring id;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = random();
        for (int digit = 0; digit < 8; ++digit) {
            // Each word is written lowest digit first, so 0x1234ABCD gives "dcba4321"; four words
            // make 32 characters.
            id.push_back(hex[bits & 0xF]);
            bits >>= 4;
        }
    }
    return id;
}

std::wstring pieceError(std::uint64_t index, const std::wstring& why) {
    return L"Error piece " + std::to_wstring(index) + L" " + why + L": document dropped";
}

struct HashSink {
    orvex::DocumentHash* hash;
    std::wstring* description;
};

// Adapts the hash to the plain function pointer and context appendDecoded takes; the sink need
// only outlive that call.
bool hashBlock(void* context, const unsigned char* bytes, std::size_t size) {
    auto* sink = static_cast<HashSink*>(context);
    return sink->hash->update(bytes, size, *sink->description);
}

}  // namespace

bool DocumentTable::begin(const std::wstring& providerName, const std::wstring& signatureType,
                          std::uint64_t size, std::uint64_t bound, std::wstring& id,
                          std::wstring& description) {
    if (documents_.size() >= MAX_DOCUMENTS) {
        description = L"Error too many documents open, at most " + std::to_wstring(MAX_DOCUMENTS) +
                      L" at once";
        PLOGE << description;
        return false;
    }
    std::uint64_t reserved = 0;
    // Declared sizes count, not the bytes received so far, so documents already begun keep their
    // room.
    for (const auto& open : documents_) reserved += open.second->size;
    // Testing size first keeps bound - size from wrapping below zero. With a bound of 100 and 70
    // reserved, a size of 30 passes and 40 is refused, as 70 > 60.
    if (size > bound || reserved > bound - size) {
        description =
            L"Error document over the staging bound of " + std::to_wstring(bound) + L" bytes";
        PLOGE << description << L": " << size << L" asked, " << reserved << L" staged";
        return false;
    }

    auto document = std::make_unique<Document>();
    document->providerName = providerName;
    document->form = orvex::signatureForm(signatureType);
    document->size = size;
    // The raw form signs the hash; taking it as the pieces come spares a second
    // pass over the file. The message forms hash the staged file when signed.
    if (document->form == orvex::SignatureForm::raw) {
        // The hash is begun before the file is created, so a provider that refuses leaves nothing
        // staged.
        document->hash = std::make_unique<orvex::DocumentHash>();
        if (!document->hash->begin(providerName, description)) return false;
    }
    document->file = PieceFile::create(prepareWorkingDir());
    if (document->file.empty()) {
        description = L"Error document not staged";
        PLOGE << description;
        return false;
    }
    // emplace does not replace an existing entry, so a repeated id would lose the new document;
    // hence the redraw.
    do {
        id = newDocumentId();
    } while (documents_.count(id) != 0);
    documents_.emplace(id, std::move(document));
    PLOGD << L"Document " << id << L" begun, " << size << L" bytes";
    return true;
}

bool DocumentTable::append(const std::wstring& id, const JSONValue* index, const JSONValue* piece,
                           std::uint64_t& taken, std::wstring& description) {
    auto found = documents_.find(id);
    if (found == documents_.end()) {
        description = L"Bad parameter contentDocument in action appendDocumentPiece";
        PLOGE << description;
        return false;
    }
    Document& document = *found->second;
    const std::uint64_t expected = document.nextIndex;
    // Every way out but success drops the document with its file.
    auto drop = [&](const std::wstring& why) {
        // The erase ends the life of document, so callers return at once and build their text
        // beforehand.
        description = why;
        PLOGE << L"Document " << id << L": " << description;
        documents_.erase(found);
        return false;
    };

    if (!index || !index->IsNumber() || !std::isfinite(index->AsNumber()) ||
        index->AsNumber() != std::floor(index->AsNumber()) || index->AsNumber() < 0) {
        return drop(L"Bad parameter index in action appendDocumentPiece: document dropped");
    }
    const double number = index->AsNumber();
    // A repeat fails here as well as a gap: with piece 3 expected, 2 and 4 both drop the document.
    if (number != static_cast<double>(expected)) {
        // Shown as the page sent it, within what a JSON number holds exactly.
        const std::wstring sent = number < 9007199254740992.0
                                      ? std::to_wstring(static_cast<std::uint64_t>(number))
                                      : std::wstring(L"beyond 2^53");
        return drop(L"Error piece " + sent + L" out of order, piece " + std::to_wstring(expected) +
                    L" expected: document dropped");
    }
    std::size_t bytes = 0;
    if (!piece || !piece->IsString() ||
        !orvex::Base64::decodedSize(piece->AsString().data(), piece->AsString().size(), bytes)) {
        return drop(pieceError(expected, L"not valid Base64"));
    }
    if (bytes > MAX_PIECE_BYTES) {
        return drop(
            pieceError(expected, L"larger than " + std::to_wstring(MAX_PIECE_BYTES) + L" bytes"));
    }
    // This check keeps the file within the declared size, so the subtraction cannot wrap. With 10
    // declared and 8 held, 2 more bytes fit and 3 do not.
    if (bytes > document.size - document.file.size()) {
        return drop(pieceError(
            expected, L"beyond the documentSize of " + std::to_wstring(document.size) + L" bytes"));
    }
    HashSink sink{document.hash.get(), &description};
    // The description must be empty on entry, or an old text would hide a failed write.
    if (!document.file.appendDecoded(piece->AsString(), document.hash ? hashBlock : nullptr,
                                     &sink)) {
        // A hash that failed has set the provider's text; a write, nothing.
        return drop(description.empty() ? pieceError(expected, L"not written") : description);
    }
    document.nextIndex = expected + 1;
    taken = document.file.size();
    return true;
}

std::unique_ptr<Document> DocumentTable::take(const std::wstring& id) {
    auto found = documents_.find(id);
    if (found == documents_.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy it; a caller that ignores the
    // result thereby drops the document.
    std::unique_ptr<Document> document = std::move(found->second);
    documents_.erase(found);
    return document;
}

DocumentTable& documents() {
    static DocumentTable* table = new DocumentTable;
    return *table;
}
