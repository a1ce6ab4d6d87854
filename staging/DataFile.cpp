#include "DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Base64.h"
#include "CrossProcessLock.h"
#include "Log.h"
#include "Utf.h"

namespace {

const char WORKING_DIR[] = "/tmp/orvex_data_signed";

// Every user of the machine shares /tmp: the directory is trusted only when
// nobody else could have put it there or can put entries into it.
bool usableWorkingDir(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        PLOGE << L"Working directory " << WORKING_DIR << L" is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        PLOGE << L"Working directory " << WORKING_DIR << L" belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        PLOGE << L"Working directory " << WORKING_DIR << L" is writable by others";
        return false;
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A planted entry under a drawn name is drawn around; only an attacker who
// predicts the names keeps this loop going, so it stops after this many.
constexpr int MAX_NAME_DRAWS = 1000;

}  // namespace

std::string prepareWorkingDir() {
    struct stat st {};
    if (lstat(WORKING_DIR, &st) != 0) {
        if (errno != ENOENT) {
            int err = errno;
            PLOGE << L"Working directory " << WORKING_DIR << L": " << toUtf16(std::strerror(err));
            return {};
        }
        // Another host process may create it at the same moment: EEXIST is
        // fine, what counts is what stands there afterwards.
        if (mkdir(WORKING_DIR, 0700) != 0 && errno != EEXIST) {
            int err = errno;
            PLOGE << L"Create working directory " << WORKING_DIR << L": "
                  << toUtf16(std::strerror(err));
            return {};
        }
        if (lstat(WORKING_DIR, &st) != 0) {
            int err = errno;
            PLOGE << L"Working directory " << WORKING_DIR << L": " << toUtf16(std::strerror(err));
            return {};
        }
    }
    if (!usableWorkingDir(st)) return {};
    return std::string(WORKING_DIR) + "/";
}

std::string createDataFile(const std::string& directory, const std::wstring& content) {
    if (content.empty()) {
        PLOGE << L"Encoded file content is empty...";
        return {};
    }
    const std::vector<unsigned char> bytes = orvex::Base64::base64_decode(toUtf8(content));
    if (bytes.empty()) {
        PLOGE << L"Decoded file content is empty...";
        return {};
    }
    // An empty directory would put the file in the current directory.
    if (directory.empty() || directory.back() != '/') {
        PLOGE << L"No usable working directory for the file content...";
        return {};
    }

    CrossProcessLock lock(DATA_FILE_LOCK);

    std::string path;
    int fd = -1;
    for (int draw = 0; draw < MAX_NAME_DRAWS && fd < 0; ++draw) {
        path = uniqueName(directory, ".bin");
        // Exclusive creation closes the gap between the existence test and the
        // open, and never follows a link planted under the name.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        PLOGE << L"Error open file " << toUtf16(path);
        return {};
    }

    bool written = writeAll(fd, bytes.data(), bytes.size());
    // close reports deferred write errors (a full disk on some file systems).
    if (close(fd) != 0) written = false;
    if (!written) {
        PLOGE << L"Error write file " << toUtf16(path);
        // Half the content is no use to the signer and must not stay behind.
        unlink(path.c_str());
        return {};
    }
    PLOGD << L"Write file " << toUtf16(path) << L" ok...";
    return path;
}
