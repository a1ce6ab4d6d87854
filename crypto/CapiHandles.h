// Owning types for the CryptoAPI objects and buffers the host obtains, so that
// every one is released on every way out. Deleters are stateless: an owner is
// the size of the handle it holds. Release results are not examined here; only
// closeProvider reports a failed release, and it calls the API itself.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>

#include "crypto/CapiHeaders.h"

namespace orvex {
namespace detail {

// An integer handle (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH) where 0 means none.
template <typename Handle, typename Deleter>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Handle get() const { return handle_; }
    // For an API that writes the handle; only call it on an empty owner. After a
    // failed call, discard() what the API may have left there: it is no handle.
    Handle* out() { return &handle_; }
    void discard() { handle_ = 0; }
    Handle release() {
        Handle handle = handle_;
        handle_ = 0;
        return handle;
    }
    void reset() {
        if (handle_ != 0) Deleter()(handle_);
        handle_ = 0;
    }

private:
    Handle handle_ = 0;
};

struct ContextReleaser {
    void operator()(HCRYPTPROV handle) const { CryptReleaseContext(handle, 0); }
};
struct KeyDestroyer {
    void operator()(HCRYPTKEY handle) const { CryptDestroyKey(handle); }
};
struct HashDestroyer {
    void operator()(HCRYPTHASH handle) const { CryptDestroyHash(handle); }
};
struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
    void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
struct MessageCloser {
    void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using ContextHandle = UniqueHandle<HCRYPTPROV, ContextReleaser>;
using KeyHandle = UniqueHandle<HCRYPTKEY, KeyDestroyer>;
using HashHandle = UniqueHandle<HCRYPTHASH, HashDestroyer>;
using StoreHandle = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreCloser>;
using CertificateHandle = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;
using MessageHandle = std::unique_ptr<std::remove_pointer_t<HCRYPTMSG>, MessageCloser>;
using Bytes = std::unique_ptr<BYTE[]>;

// A byte array that may fail to be had; empty then, never a throw.
inline Bytes allocateBytes(std::size_t size) { return Bytes(new (std::nothrow) BYTE[size]); }

}  // namespace detail
}  // namespace orvex
