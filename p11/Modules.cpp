#include "p11/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "p11/Token.h"

// After the PKCS#11 header: p11-kit's own API.
#include <p11-kit/p11-kit.h>

namespace orvex::p11 {

namespace {

// A configuration of a few lines; anything larger is not one.
constexpr std::size_t MAX_CONF_SIZE = std::size_t{64} * 1024;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isProxy(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                        "p11-kit-proxy.so") == 0;
}

struct Module {
    CK_FUNCTION_LIST* functions = nullptr;
    void* library = nullptr;  // the proxy, which p11-kit refuses to load as a module
};

// Modules stay loaded and initialized until the process ends, never finalized
// from a static destructor: by then the libraries a module stands on (OpenSSL,
// its own globals) may already be torn down, and C_Finalize would crash the
// exit of a host that did its work.
class ModuleSet {
public:
    CK_FUNCTION_LIST* load(const std::string& path, std::string& problem) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = loaded_.find(path);
        if (found != loaded_.end()) return found->second->functions;
        auto module = std::make_unique<Module>();
        if (isProxy(path)) {
            if (!openProxy(path, *module, problem)) return nullptr;
        } else {
            // Managed by p11-kit: its initialization and sessions are kept apart
            // from any other user of the same module in the process.
            module->functions = p11_kit_module_load(path.c_str(), 0);
            if (!module->functions) {
                const char* why = p11_kit_message();
                problem = path + ": " + (why ? why : "cannot be loaded");
                return nullptr;
            }
            CK_RV rv = p11_kit_module_initialize(module->functions);
            if (rv != CKR_OK) {
                p11_kit_module_release(module->functions);
                problem = path + ": C_Initialize failed (0x" + hex(rv) + ")";
                return nullptr;
            }
        }
        CK_FUNCTION_LIST* functions = module->functions;
        loaded_.emplace(path, std::move(module));
        return functions;
    }

private:
    static std::string hex(CK_RV rv) {
        char text[24];
        std::snprintf(text, sizeof text, "%lx", rv);
        return text;
    }

    static bool openProxy(const std::string& path, Module& module, std::string& problem) {
        module.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module.library) {
            const char* why = dlerror();
            problem = path + ": " + (why ? why : "cannot be loaded");
            return false;
        }
        auto get =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(module.library, "C_GetFunctionList"));
        CK_RV rv = get ? get(&module.functions) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK && module.functions) {
            // The module may be called from any thread of the host.
            CK_C_INITIALIZE_ARGS args{};
            args.flags = CKF_OS_LOCKING_OK;
            rv = module.functions->C_Initialize(&args);
            // Another library of the process got there first: it is usable.
            if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return true;
        }
        dlclose(module.library);
        problem = path + ": C_Initialize failed (0x" + hex(rv) + ")";
        return false;
    }

    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Module>> loaded_;
};

ModuleSet& modules() {
    static ModuleSet set;
    return set;
}

}  // namespace

CK_FUNCTION_LIST* loadModule(const std::string& path, std::string& problem) {
    return modules().load(path, problem);
}

const char* proxyModulePath() { return ORVEX_P11_KIT_PROXY; }

ModuleChoice chooseModules(const std::string& home) {
    ModuleChoice choice;
    const char* named = std::getenv("ORVEX_CSP_PKCS11_MODULE");
    if (named && *named) {
        choice.modules.emplace_back(named);
        return choice;
    }
    const std::string path = home + "/tokens.conf";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            choice.modules.emplace_back(proxyModulePath());
        } else {
            choice.problem = path + ": " + std::strerror(errno) + "; no token is used";
        }
        return choice;
    }
    std::string text;
    struct stat st {};
    // The file names code the host will run: one another user could have
    // written (or that is not a plain file) is not followed.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size > static_cast<off_t>(MAX_CONF_SIZE)) {
        close(fd);
        choice.problem = path +
                         ": not a plain file of its user, writable by others or too large; "
                         "no token is used";
        return choice;
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);

    bool off = false;
    bool anyModule = false;
    std::size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line == "off") {
            off = true;
        } else if (line.compare(0, 7, "module ") == 0 || line.compare(0, 7, "module\t") == 0) {
            std::string module = trimmed(line.substr(7));
            if (!module.empty()) {
                anyModule = true;
                choice.modules.push_back(module);
            }
        } else {
            if (!choice.problem.empty()) choice.problem += "; ";
            choice.problem +=
                path + ":" + std::to_string(number) + ": not \"module PATH\" or \"off\", ignored";
        }
    }
    if (off) {
        choice.modules.clear();
    } else if (!anyModule) {
        choice.modules.emplace_back(proxyModulePath());
    }
    return choice;
}

}  // namespace orvex::p11
