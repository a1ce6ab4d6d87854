// The host's working directory and the staging of request content as files.
// What follows describes POSIX (DataFilePosix.cpp); DataFileWin.cpp keeps the
// same rules with the means of Windows: the directory is orvex_data_signed
// under GetTempPath (else under %LOCALAPPDATA%), owned by the user, its access
// rules set to the user alone; a staged file is created exclusively and
// deleted on close, and its handle, which shares neither writing nor deletion,
// is its lock; no signal cleanup is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Makes sure "/tmp/orvex_data_signed" exists and is safe to use and returns it
// with a trailing slash. When another user owns it, or it is not a private
// directory of ours, a private directory of the user is used instead:
// $XDG_RUNTIME_DIR/orvex_data_signed when that runtime directory is private,
// else orvex_data_signed in $XDG_CACHE_HOME or ~/.cache. Empty when none is usable.
std::string prepareWorkingDir();

// The same with another fixed directory in place of "/tmp/orvex_data_signed"
// (no trailing slash), so that its refusal can be tried without touching the
// machine-wide one.
std::string prepareWorkingDirAt(const std::string& fixed);

// Decodes the Base64 content and writes it to a new uniquely named file in the
// directory (which ends with "/"); returns its path, or empty on any failure.
// Content that is not valid Base64 stages nothing. The file stays locked (flock)
// by this process until removeDataFile, so that a later staging in any process
// can tell it from the file of a host that died and remove only the latter.
std::string createDataFile(const std::string& directory, const std::wstring& content);

// Removes a file that createDataFile staged and gives up its lock; false (with
// errno set) when it could not be removed.
bool removeDataFile(const std::string& path);

// A staged file and its lock, owned: removed and unlocked when the object goes,
// on every way out of whoever holds it (an exception in signing included). Its
// path is the bytes the file system knows it by, whatever they are (a home or
// runtime directory need not be UTF-8), and goes to the signer as such.
class StagedFile {
public:
    StagedFile() = default;
    // createDataFile into the directory; empty() when nothing was staged.
    static StagedFile stage(const std::string& directory, const std::wstring& content);
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool empty() const { return path_.empty(); }
    const std::string& path() const { return path_; }
    // Removes the file now; false (with errno set) when it could not be
    // removed. Either way the object is empty afterwards.
    bool remove();

private:
    explicit StagedFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A staged file that grows a piece at a time, for a document the page sends in
// many messages. It has no name another process could find or that could
// outlive the host: on POSIX an unnamed file in the working directory
// (O_TMPFILE; where the file system lacks it, a file named under the data-file
// lock and unlinked before the lock is released, so only a sweep ever sees its
// name); on Windows a file deleted when its handle closes. Either way the
// system removes it however the process ends, SIGKILL included.
class PieceFile {
public:
    // Handed each decoded block before it is written; false stops the append.
    using Observer = bool (*)(void* context, const unsigned char* bytes, std::size_t size);

    PieceFile() = default;
    // A new, empty file in the directory (which ends with "/"); empty() when
    // none can be had.
    static PieceFile create(const std::string& directory);
    ~PieceFile();
    PieceFile(PieceFile&& other) noexcept;
    PieceFile& operator=(PieceFile&& other) noexcept;
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    bool empty() const;
    // The bytes appended so far.
    std::uint64_t size() const { return size_; }
    // Decodes Base64 already checked by Base64::decodedSize and appends it,
    // a bounded block at a time (each wiped once written); each block goes to
    // the observer first. False when the observer refused a block or the file
    // did not take every byte (a full disk): the file is then of no use.
    bool appendDecoded(const std::wstring& base64, Observer observer, void* context);
    // A path by which a signer opens the file as it is now (on Linux the
    // process's own descriptor link, /proc/self/fd/N).
    std::string path() const;
    // Closes the file now, which removes it; empty() afterwards.
    void close();

private:
    std::intptr_t handle_ = -1;  // the descriptor on POSIX, the HANDLE on Windows
    std::uint64_t size_ = 0;
};

// POSIX: removes the staged files that still exist when a signal ends the process
// (every catchable signal whose default action ends it: SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, SIGSEGV, the real-time signals...), then
// hands the signal to the handling it had before, which ends the process as it
// would have. A signal that is ignored when this is called stays ignored.
void installStagedFileCleanup();
