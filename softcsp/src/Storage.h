// What the provider keeps on disk under its home: the registry of installed
// providers, the key containers and the certificate store "MY".
//
//   <home>/providers.conf            optional; replaces the built-in registry
//   <home>/containers/<id>/name      the container's name as given (any bytes)
//   <home>/containers/<id>/type      provider type, decimal
//   <home>/containers/<id>/{signature,exchange}.{key,pub,cer}
//   <home>/containers/<id>/pin-tries, pin.lock   wrong-PIN counter (PinTries.h)
//   <home>/store/MY/<sha1>.cer       DER certificates
//
// <id> is the hex SHA-256 of the name, so no name can reach outside the home.
// Directories are 0700, files 0600, each written to a temporary file and renamed.
#pragma once

#include <wincrypt.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "softcsp/src/Crypto.h"
#include "softcsp/src/Secret.h"

namespace softcsp {

struct ProviderEntry {
    std::string name;
    DWORD type;
};

// The installed providers: <home>/providers.conf when it exists ("<type> <name>"
// a line, "#" comments), else the built-in list.
std::vector<ProviderEntry> installedProviders(const std::string& home);

struct KeySlot {
    bool present = false;
    SecretString privatePem;  // PKCS#8, encrypted when the container has a PIN
    std::string publicPem;
    Bytes certificate;  // DER, empty when none
};

struct ContainerData {
    std::string name;
    DWORD type = 0;
    KeySlot keys[2];  // [0] key exchange, [1] signature

    KeySlot& slot(DWORD keySpec) { return keys[keySpec == AT_SIGNATURE ? 1 : 0]; }
    const KeySlot& slot(DWORD keySpec) const { return keys[keySpec == AT_SIGNATURE ? 1 : 0]; }
};

struct ContainerName {
    std::string name;
    DWORD type;
};

// Containers of every type, ordered by name (byte order).
std::vector<ContainerName> listContainers(const std::string& home);
std::optional<ContainerData> loadContainer(const std::string& home, const std::string& name);
// Throws NTE_EXISTS when a container of that name exists.
void createContainer(const std::string& home, const ContainerData& data);
// Rewrites the key files of an existing container (PIN change, certificate import).
void updateContainer(const std::string& home, const ContainerData& data);
// Throws NTE_BAD_KEYSET when there is no such container.
void deleteContainer(const std::string& home, const std::string& name);

// The store "MY": DER certificates ordered by SHA-1 thumbprint (hex, byte order).
std::vector<Bytes> loadStore(const std::string& home, const std::string& storeName);
// Returns false when the same certificate is already there.
bool addToStore(const std::string& home, const std::string& storeName, const Bytes& der);

// The directory of a container (whether or not it exists).
std::string containerDir(const std::string& home, const std::string& name);
// The file's bytes; nullopt when it does not exist. Only a regular file is read:
// a FIFO, a directory, a symlink or a device in its place fails with NTE_FAIL
// at once (never blocks), or, given wrongType, sets it and gives nullopt.
std::optional<std::string> readFile(const std::string& path, bool* wrongType = nullptr);
// The same for a file that holds key material, in memory that is wiped.
std::optional<SecretString> readSecretFile(const std::string& path);
// Writes a temporary file beside path, syncs it and renames it into place (0600).
void writeFileAtomic(const std::string& path, std::string_view data);
// Replaces whatever is at path (a directory included) by a regular file.
void replaceWithFile(const std::string& path, std::string_view data);

namespace detail {
// fsync, replaceable by tests to reach the path where it fails.
extern int (*syncFile)(int);
}  // namespace detail

std::string hexOf(const unsigned char* data, std::size_t length);

}  // namespace softcsp
