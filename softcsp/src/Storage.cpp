#include "softcsp/src/Storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "softcsp/src/Runtime.h"

namespace softcsp {
namespace {

const ProviderEntry kBuiltinProviders[] = {
    {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", PROV_GOST_2001_DH},
    {"Crypto-Pro GOST R 34.10-2001 KC1 CSP", PROV_GOST_2001_DH},
    {"Crypto-Pro GOST R 34.10-2001 KC2 CSP", PROV_GOST_2001_DH},
    {"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", PROV_GOST_2012_256},
    {"Crypto-Pro GOST R 34.10-2012 KC1 CSP", PROV_GOST_2012_256},
    {"Crypto-Pro GOST R 34.10-2012 KC2 CSP", PROV_GOST_2012_256},
    {"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", PROV_GOST_2012_512},
    {"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP", PROV_GOST_2012_512},
    {"Crypto-Pro GOST R 34.10-2012 KC2 Strong CSP", PROV_GOST_2012_512},
    {"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
};

const char* const kSlotFile[2] = {"exchange", "signature"};

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

private:
    int fd_;
};

}  // namespace

namespace detail {
int (*syncFile)(int) = ::fsync;
}  // namespace detail

namespace {

template <typename Text>
std::optional<Text> readRegularFile(const std::string& path, bool* wrongType) {
    constexpr bool kSecret = std::is_same_v<Text, SecretString>;
    if (wrongType) *wrongType = false;
    // O_NONBLOCK: a FIFO put in place of a file must not hang the caller in open();
    // O_NOFOLLOW: a symlink is refused rather than followed out of the home.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (error == ELOOP || error == ENXIO) {
            if (wrongType) {
                *wrongType = true;
                return std::nullopt;
            }
            setDiagnostic(path + " is not a regular file");
            fail(NTE_FAIL);
        }
        setDiagnostic("cannot read " + path + ": " + std::strerror(error));
        fail(error == EACCES ? NTE_PERM : NTE_FAIL);
    }
    FileDescriptor owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        setDiagnostic("cannot read " + path + ": " + std::strerror(errno));
        fail(NTE_FAIL);
    }
    if (!S_ISREG(st.st_mode)) {
        if (wrongType) {
            *wrongType = true;
            return std::nullopt;
        }
        setDiagnostic(path + " is not a regular file");
        fail(NTE_FAIL);
    }
    Text data;
    // Sized once, so a key is not left behind in buffers given up while growing.
    const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    data.reserve(size);
    char buffer[8192];
    std::size_t used = 0;  // how much of buffer ever held the file
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (kSecret) OPENSSL_cleanse(buffer, used);
            setDiagnostic("cannot read " + path + ": " + std::strerror(errno));
            fail(NTE_FAIL);
        }
        if (n == 0) break;
        used = std::max(used, static_cast<std::size_t>(n));
        data.append(buffer, static_cast<std::size_t>(n));
        // A short read of a regular file that gave all fstat promised is its end
        // (files here are replaced by rename, never grown in place): no read more.
        if (static_cast<std::size_t>(n) < sizeof buffer && data.size() >= size) break;
    }
    // A key file leaves no copy on the stack.
    if (kSecret) OPENSSL_cleanse(buffer, used);
    return data;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, bool* wrongType) {
    return readRegularFile<std::string>(path, wrongType);
}

std::optional<SecretString> readSecretFile(const std::string& path) {
    return readRegularFile<SecretString>(path, nullptr);
}

namespace {

void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    setDiagnostic("cannot create " + path + ": " + std::strerror(errno));
    fail(errno == EACCES ? NTE_PERM : NTE_FAIL);
}

void makeDirs(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty()) makeDir(partial);
    }
}

std::string randomSuffix() {
    unsigned char bytes[8];
    randomBytes(bytes, sizeof bytes);
    return hexOf(bytes, sizeof bytes);
}

}  // namespace

void writeFileAtomic(const std::string& path, std::string_view data) {
    std::size_t slash = path.rfind('/');
    std::string tmp = path.substr(0, slash + 1) + ".tmp-" + randomSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        setDiagnostic("cannot write " + tmp + ": " + std::strerror(errno));
        fail(errno == EACCES ? NTE_PERM : NTE_FAIL);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            setDiagnostic("cannot write " + tmp + ": " + std::strerror(errno));
            fail(NTE_FAIL);
        }
        done += static_cast<std::size_t>(n);
    }
    // The descriptor is closed whatever fsync says; the first error is the one told.
    int error = detail::syncFile(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tmp.c_str());
        setDiagnostic("cannot write " + path + ": " + std::strerror(error));
        fail(NTE_FAIL);
    }
}

namespace {

void removeTree(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path;
            child += '/';
            child += name;
            struct stat st;
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                removeTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;  // ".", "..", temporary files
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    requireSsl(
        EVP_Digest(text.data(), text.size(), digest, &length, shaDigest(NID_sha256), nullptr) == 1);
    return hexOf(digest, length);
}

std::string containersDir(const std::string& home) { return home + "/containers"; }

}  // namespace

std::string containerDir(const std::string& home, const std::string& name) {
    return containersDir(home) + "/" + sha256Hex(name);
}

namespace {

std::string storeDir(const std::string& home, const std::string& storeName) {
    // Only "MY" exists; callers check the name.
    return home + "/store/" + storeName;
}

void writeSlots(const std::string& dir, const ContainerData& data) {
    for (int i = 0; i < 2; ++i) {
        const KeySlot& slot = data.keys[i];
        std::string base = dir + "/" + kSlotFile[i];
        if (slot.present) {
            writeFileAtomic(base + ".key", slot.privatePem);
            writeFileAtomic(base + ".pub", slot.publicPem);
            if (!slot.certificate.empty()) {
                writeFileAtomic(
                    base + ".cer",
                    std::string_view(reinterpret_cast<const char*>(slot.certificate.data()),
                                     slot.certificate.size()));
            } else {
                ::unlink((base + ".cer").c_str());
            }
        } else {
            ::unlink((base + ".key").c_str());
            ::unlink((base + ".pub").c_str());
            ::unlink((base + ".cer").c_str());
        }
    }
}

}  // namespace

void replaceWithFile(const std::string& path, std::string_view data) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // rename() does not put a file over a directory: move it aside first.
        std::size_t slash = path.rfind('/');
        std::string aside = path.substr(0, slash + 1) + ".old-" + randomSuffix();
        require(::rename(path.c_str(), aside.c_str()) == 0, NTE_FAIL);
        removeTree(aside);
    }
    writeFileAtomic(path, data);
}

std::string hexOf(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text(length * 2, ' ');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::vector<ProviderEntry> installedProviders(const std::string& home) {
    std::optional<std::string> conf = readFile(home + "/providers.conf");
    if (!conf)
        return std::vector<ProviderEntry>(std::begin(kBuiltinProviders),
                                          std::end(kBuiltinProviders));
    std::vector<ProviderEntry> providers;
    std::istringstream lines(*conf);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::size_t space = line.find_first_of(" \t", start);
        if (space == std::string::npos) continue;
        std::string typeText = line.substr(start, space - start);
        std::size_t nameStart = line.find_first_not_of(" \t", space);
        if (nameStart == std::string::npos) continue;
        char* end = nullptr;
        unsigned long type = std::strtoul(typeText.c_str(), &end, 10);
        if (*end != '\0' || type == 0 || type > 0xFFFFFFFFul) continue;
        providers.push_back({line.substr(nameStart), static_cast<DWORD>(type)});
    }
    return providers;
}

std::vector<ContainerName> listContainers(const std::string& home) {
    std::vector<ContainerName> result;
    std::string dir = containersDir(home);
    for (const std::string& id : listDir(dir)) {
        const std::string entry = std::string(dir).append("/").append(id);
        // A container whose name or type is not a regular file is damaged: not listed.
        bool badName = false, badType = false;
        std::optional<std::string> name = readFile(entry + "/name", &badName);
        std::optional<std::string> type = readFile(entry + "/type", &badType);
        if (!name || !type || sha256Hex(*name) != id) continue;
        result.push_back({*name, static_cast<DWORD>(std::strtoul(type->c_str(), nullptr, 10))});
    }
    std::sort(result.begin(), result.end(),
              [](const ContainerName& a, const ContainerName& b) { return a.name < b.name; });
    return result;
}

std::optional<ContainerData> loadContainer(const std::string& home, const std::string& name) {
    std::string dir = containerDir(home, name);
    std::optional<std::string> storedName = readFile(dir + "/name");
    std::optional<std::string> type = readFile(dir + "/type");
    if (!storedName || !type || *storedName != name) return std::nullopt;
    ContainerData data;
    data.name = name;
    data.type = static_cast<DWORD>(std::strtoul(type->c_str(), nullptr, 10));
    for (int i = 0; i < 2; ++i) {
        std::string base = dir + "/" + kSlotFile[i];
        // Most containers hold one key: the other's files are not looked for.
        std::optional<SecretString> key = readSecretFile(base + ".key");
        if (!key) continue;
        std::optional<std::string> pub = readFile(base + ".pub");
        if (!pub) continue;
        KeySlot& slot = data.keys[i];
        slot.present = true;
        slot.privatePem = *key;
        slot.publicPem = *pub;
        if (std::optional<std::string> cert = readFile(base + ".cer")) {
            slot.certificate.assign(cert->begin(), cert->end());
        }
    }
    return data;
}

void createContainer(const std::string& home, const ContainerData& data) {
    std::string dir = containersDir(home);
    makeDirs(dir);
    // Built aside and renamed into place, so a container appears whole or not at all.
    std::string tmp = dir + "/.new-" + randomSuffix();
    makeDir(tmp);
    try {
        writeFileAtomic(tmp + "/name", data.name);
        writeFileAtomic(tmp + "/type", std::to_string(data.type));
        writeSlots(tmp, data);
    } catch (...) {
        removeTree(tmp);
        throw;
    }
    if (::rename(tmp.c_str(), containerDir(home, data.name).c_str()) != 0) {
        int error = errno;
        removeTree(tmp);
        fail(error == EEXIST || error == ENOTEMPTY ? NTE_EXISTS : NTE_FAIL);
    }
}

void updateContainer(const std::string& home, const ContainerData& data) {
    std::string dir = containerDir(home, data.name);
    require(loadContainer(home, data.name).has_value(), NTE_BAD_KEYSET);
    writeSlots(dir, data);
}

void deleteContainer(const std::string& home, const std::string& name) {
    require(loadContainer(home, name).has_value(), NTE_BAD_KEYSET);
    std::string dir = containerDir(home, name);
    std::string trash = containersDir(home) + "/.old-" + randomSuffix();
    require(::rename(dir.c_str(), trash.c_str()) == 0, NTE_FAIL);
    removeTree(trash);
}

std::vector<Bytes> loadStore(const std::string& home, const std::string& storeName) {
    std::vector<Bytes> certificates;
    std::string dir = storeDir(home, storeName);
    for (const std::string& file : listDir(dir)) {
        if (file.size() < 4 || file.compare(file.size() - 4, 4, ".cer") != 0) continue;
        bool wrongType = false;  // passed over, as an unreadable certificate is
        if (std::optional<std::string> der =
                readFile(std::string(dir).append("/").append(file), &wrongType)) {
            certificates.emplace_back(der->begin(), der->end());
        }
    }
    return certificates;
}

bool addToStore(const std::string& home, const std::string& storeName, const Bytes& der) {
    std::string dir = storeDir(home, storeName);
    makeDirs(dir);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    requireSsl(EVP_Digest(der.data(), der.size(), digest, &length, shaDigest(NID_sha1), nullptr) ==
               1);
    std::string path = dir + "/" + hexOf(digest, length) + ".cer";
    bool wrongType = false;
    if (readFile(path, &wrongType)) return false;
    if (wrongType) {
        replaceWithFile(path,
                        std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
        return true;
    }
    writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    return true;
}

}  // namespace softcsp
