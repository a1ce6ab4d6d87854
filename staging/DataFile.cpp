// The staging that every platform shares: the checks of the content, its
// decoding in pieces, the names, and the owner of a staged file.
#include "staging/DataFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log/Log.h"
#include "staging/Base64.h"
#include "staging/DataFilePlatform.h"
#include "text/Wipe.h"

namespace orvex {
namespace staging {

bool writeDecoded(const std::wstring& content, WriteBytes write, void* file) {
    constexpr std::size_t PIECE = std::size_t{64} * 1024;  // characters per piece
    // The decoded content: wiped when it goes, on every way out.
    SecretBytes buffer(PIECE / 4 * 3 + 3);
    orvex::Base64::Decoder decoder;
    for (std::size_t at = 0; at < content.size(); at += PIECE) {
        const std::size_t n = std::min(PIECE, content.size() - at);
        const std::size_t bytes = decoder.feed(content.data() + at, n, buffer.data());
        if (!write(file, buffer.data(), bytes)) return false;
    }
    const std::size_t bytes = decoder.finish(buffer.data());
    return write(file, buffer.data(), bytes);
}

bool isStagedName(const char* name) {
    static const char prefix[] = "OrvexDataSigned_";
    const std::size_t p = sizeof(prefix) - 1;
    if (std::strncmp(name, prefix, p) != 0) return false;
    for (std::size_t i = p; i < p + 7; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return std::strcmp(name + p + 7, ".bin") == 0;
}

}  // namespace staging
}  // namespace orvex

std::string createDataFile(const std::string& directory, const std::wstring& content) {
    if (content.empty()) {
        PLOGE << L"Encoded file content is empty...";
        return {};
    }
    std::size_t size = 0;
    if (!orvex::Base64::decodedSize(content.data(), content.size(), size)) {
        PLOGE << L"Encoded file content is not valid Base64...";
        return {};
    }
    if (size == 0) {
        PLOGE << L"Decoded file content is empty...";
        return {};
    }
    // An empty directory would put the file in the current directory.
    if (directory.empty() || directory.back() != '/') {
        PLOGE << L"No usable working directory for the file content...";
        return {};
    }
    return orvex::staging::stageCheckedContent(directory, content);
}

StagedFile StagedFile::stage(const std::string& directory, const std::wstring& content) {
    return StagedFile(createDataFile(directory, content));
}

StagedFile::~StagedFile() {
    if (!path_.empty()) removeDataFile(path_);
}

StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) removeDataFile(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

bool StagedFile::remove() {
    if (path_.empty()) return true;
    const bool removed = removeDataFile(path_);
    const int err = errno;
    path_.clear();
    errno = err;
    return removed;
}

PieceFile PieceFile::create(const std::string& directory) {
    PieceFile file;
    if (directory.empty() || directory.back() != '/') {
        PLOGE << L"No usable working directory for the document...";
        return file;
    }
    file.handle_ = orvex::staging::createPieceFile(directory);
    return file;
}

PieceFile::~PieceFile() { close(); }

PieceFile::PieceFile(PieceFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
    other.handle_ = -1;
    other.size_ = 0;
}

PieceFile& PieceFile::operator=(PieceFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        size_ = other.size_;
        other.handle_ = -1;
        other.size_ = 0;
    }
    return *this;
}

bool PieceFile::empty() const { return handle_ == -1; }

namespace {

struct PieceSink {
    std::intptr_t handle;
    PieceFile::Observer observer;
    void* context;
    std::uint64_t written;
};

bool writeToPieceFile(void* file, const unsigned char* bytes, std::size_t size) {
    auto* sink = static_cast<PieceSink*>(file);
    if (size == 0) return true;
    if (sink->observer && !sink->observer(sink->context, bytes, size)) return false;
    if (!orvex::staging::writePieceFile(sink->handle, bytes, size)) return false;
    sink->written += size;
    return true;
}

}  // namespace

bool PieceFile::appendDecoded(const std::wstring& base64, Observer observer, void* context) {
    if (empty()) return false;
    PieceSink sink{handle_, observer, context, 0};
    const bool written = orvex::staging::writeDecoded(base64, writeToPieceFile, &sink);
    // What was written stays counted: a failed file is dropped whole anyway.
    size_ += sink.written;
    return written;
}

std::string PieceFile::path() const {
    return empty() ? std::string() : orvex::staging::pieceFilePath(handle_);
}

void PieceFile::close() {
    if (empty()) return;
    orvex::staging::closePieceFile(handle_);
    handle_ = -1;
    size_ = 0;
}
