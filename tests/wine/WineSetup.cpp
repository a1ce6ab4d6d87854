// Makes the key containers and certificates the Wine lane signs with, in the
// providers a Windows machine has (Wine's rsaenh and crypt32 under Wine):
//
//   orvex-wine-setup.exe <directory for the certificates' DER files>
//   orvex-wine-setup.exe --hold <seconds>
//   orvex-wine-setup.exe --hold-lock <lock name> <marker file> <seconds>
//
// For each container it prints one line the lane's scripts read:
//   container <provider type> <container> <key spec> <DER file> <KP_CERTIFICATE result>
// and one line per PIN parameter the provider was offered:
//   pin <provider type> <container> <parameter> <0|1> <last error>
// Each step's time goes to standard error. Containers and certificates of an
// earlier run under the same names are removed first, so a prefix can be set
// up again. The exit status is 0 only when every container and certificate
// was made.
//
// With --hold it only waits: a process that lives through the whole lane keeps
// Wine's own processes (services.exe and the like) from ending with each test
// and starting again with the next, which would hand them that test's pipes.
// With --hold-lock it takes the host's named lock as a host would (the named
// mutex "Local\<lock name>"), creates the marker file once it holds it, and
// keeps it for that long: a host that waits for it must not wait for ever.
// <windows.h> first: <wincrypt.h> uses its types without including it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ContextFree {
    void operator()(HCRYPTPROV provider) const { CryptReleaseContext(provider, 0); }
};
struct KeyFree {
    void operator()(HCRYPTKEY key) const { CryptDestroyKey(key); }
};
struct StoreFree {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertificateFree {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};

// One owner for each kind of handle: released on every way out.
template <typename Handle, typename Free>
class Owned {
public:
    Owned() = default;
    explicit Owned(Handle handle) : handle_(handle) {}
    ~Owned() {
        if (handle_) Free()(handle_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle get() const { return handle_; }
    Handle* out() { return &handle_; }

private:
    Handle handle_{};
};

using Context = Owned<HCRYPTPROV, ContextFree>;
using Key = Owned<HCRYPTKEY, KeyFree>;
using Store = Owned<HCERTSTORE, StoreFree>;
using Certificate = Owned<PCCERT_CONTEXT, CertificateFree>;

class Stopwatch {
public:
    Stopwatch() {
        QueryPerformanceFrequency(&frequency_);
        QueryPerformanceCounter(&start_);
    }
    double ms() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return 1000.0 * static_cast<double>(now.QuadPart - start_.QuadPart) /
               static_cast<double>(frequency_.QuadPart);
    }

private:
    LARGE_INTEGER frequency_{}, start_{};
};

void timed(const char* step, const std::string& container, const Stopwatch& watch) {
    std::fprintf(stderr, "time %-28s %-24s %8.1f ms\n", step, container.c_str(), watch.ms());
}

bool failed(const char* call, const std::string& container) {
    std::fprintf(stderr, "%s (%s) failed: 0x%08lx\n", call, container.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return false;
}

struct Wanted {
    const char* provider;
    DWORD type;
    const char* container;
    DWORD keySpec;
};

// The Strong provider is the one the host's table names; the Enhanced RSA and
// AES provider is the one with SHA-2, which the Strong provider lacks. One
// container holds its only key as an exchange key, which the host must find
// after the signature key it tries first.
const Wanted WANTED[] = {
    {MS_STRONG_PROV_A, PROV_RSA_FULL, "orvex-wine-strong", AT_SIGNATURE},
    {MS_STRONG_PROV_A, PROV_RSA_FULL, "orvex-wine-exchange", AT_KEYEXCHANGE},
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, "orvex-wine-aes", AT_SIGNATURE},
};

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the names are ASCII
}

// Removes from "MY" every certificate whose subject names the container.
void removeOldCertificates(HCERTSTORE my, const std::string& container) {
    const std::wstring subject = widen(container);
    PCCERT_CONTEXT found = nullptr;
    while ((found = CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_STR_W, subject.c_str(),
                                               nullptr)) != nullptr) {
        // CertDeleteCertificateFromStore frees the context, found or not.
        if (!CertDeleteCertificateFromStore(found)) break;
    }
}

bool writeFile(const std::string& path, const BYTE* data, DWORD size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// What the provider says to each PIN parameter: Microsoft's RSA providers keep
// no PIN on a software container, so this tells the lane what the host meets
// when a page sends one.
void probePins(HCRYPTPROV provider, const Wanted& wanted) {
    static char pin[] = "12345678";
    const struct {
        DWORD parameter;
        const char* name;
    } parameters[] = {{PP_SIGNATURE_PIN, "PP_SIGNATURE_PIN"},
                      {PP_KEYEXCHANGE_PIN, "PP_KEYEXCHANGE_PIN"}};
    for (const auto& p : parameters) {
        SetLastError(0);
        const BOOL taken =
            CryptSetProvParam(provider, p.parameter, reinterpret_cast<BYTE*>(pin), 0);
        std::printf("pin %lu %s %s %d 0x%08lx\n", static_cast<unsigned long>(wanted.type),
                    wanted.container, p.name, taken ? 1 : 0,
                    static_cast<unsigned long>(taken ? 0 : GetLastError()));
    }
}

bool makeContainer(const Wanted& wanted, HCERTSTORE my, const std::string& directory) {
    const std::string container = wanted.container;
    {
        // An earlier run's keys go; a missing container is what a fresh prefix has.
        Stopwatch watch;
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, wanted.container, wanted.provider, wanted.type,
                             CRYPT_DELETEKEYSET);
        removeOldCertificates(my, container);
        timed("remove earlier", container, watch);
    }

    Stopwatch acquire;
    Context provider;
    if (!CryptAcquireContextA(provider.out(), wanted.container, wanted.provider, wanted.type,
                              CRYPT_NEWKEYSET)) {
        return failed("CryptAcquireContext(CRYPT_NEWKEYSET)", container);
    }
    timed("CryptAcquireContext", container, acquire);

    Stopwatch generate;
    Key key;
    // 2048 bits in the upper half of the flags.
    if (!CryptGenKey(provider.get(), wanted.keySpec, 2048u << 16, key.out())) {
        return failed("CryptGenKey", container);
    }
    timed("CryptGenKey 2048", container, generate);

    Stopwatch create;
    const std::string subject = "CN=" + container + ", O=Orvex Wine lane";
    DWORD nameSize = 0;
    if (!CertStrToNameA(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr,
                        &nameSize, nullptr)) {
        return failed("CertStrToName(size)", container);
    }
    std::vector<BYTE> name(nameSize);
    if (!CertStrToNameA(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr,
                        name.data(), &nameSize, nullptr)) {
        return failed("CertStrToName", container);
    }
    CERT_NAME_BLOB subjectBlob{nameSize, name.data()};
    std::wstring containerW = widen(container);
    std::wstring providerW = widen(wanted.provider);
    CRYPT_KEY_PROV_INFO keyInfo{};
    keyInfo.pwszContainerName = &containerW[0];
    keyInfo.pwszProvName = &providerW[0];
    keyInfo.dwProvType = wanted.type;
    keyInfo.dwKeySpec = wanted.keySpec;
    Certificate certificate(CertCreateSelfSignCertificate(provider.get(), &subjectBlob, 0, &keyInfo,
                                                          nullptr, nullptr, nullptr, nullptr));
    if (!certificate.get()) return failed("CertCreateSelfSignCertificate", container);
    timed("CertCreateSelfSignCertificate", container, create);

    Stopwatch add;
    if (!CertAddCertificateContextToStore(my, certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
        return failed("CertAddCertificateContextToStore(MY)", container);
    }
    timed("add to MY", container, add);

    // Whether the key keeps a certificate of its own, as some vendors' do.
    SetLastError(0);
    const BOOL kept =
        CryptSetKeyParam(key.get(), KP_CERTIFICATE, certificate.get()->pbCertEncoded, 0);
    const DWORD keptError = kept ? 0 : GetLastError();

    const std::string der = directory + "\\" + container + ".der";
    if (!writeFile(der, certificate.get()->pbCertEncoded, certificate.get()->cbCertEncoded)) {
        return failed("writing the DER file", container);
    }
    std::printf("container %lu %s %s %s 0x%08lx\n", static_cast<unsigned long>(wanted.type),
                wanted.container,
                wanted.keySpec == AT_SIGNATURE ? "AT_SIGNATURE" : "AT_KEYEXCHANGE", der.c_str(),
                static_cast<unsigned long>(keptError));
    probePins(provider.get(), wanted);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) * 1000);
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--hold-lock") {
        const std::string name = std::string("Local\\") + argv[2];
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
        HANDLE marker = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (marker == INVALID_HANDLE_VALUE) return 1;
        CloseHandle(marker);
        Sleep(static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) * 1000);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory for the certificates' DER files>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    Stopwatch open;
    Store my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
    if (!my.get()) return failed("CertOpenStore(MY)", "") ? 0 : 1;
    timed("CertOpenStore(MY)", "", open);

    bool all = true;
    for (const Wanted& wanted : WANTED) all = makeContainer(wanted, my.get(), directory) && all;
    std::fflush(stdout);
    return all ? 0 : 1;
}
