// orvex-csp: administration of the software provider's containers and store.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "p11/Token.h"
#include "softcsp/src/Crypto.h"
#include "softcsp/src/GostEngine.h"
#include "softcsp/src/PinTries.h"
#include "softcsp/src/Runtime.h"
#include "softcsp/src/Storage.h"
#include "softcsp/src/Tokens.h"

using namespace softcsp;

namespace {

// Printed on standard output when help is asked for. The defaults named here (365 days, the
// signature key, type 24 for RSA) are set separately in the commands, so a change there needs one
// here too.
const char kUsage[] =
    "Usage: orvex-csp [--home DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Administration of the software CryptoAPI provider. The provider home is DIR,\n"
    "else $ORVEX_CSP_HOME, else $XDG_DATA_HOME/orvex-csp, else ~/.local/share/orvex-csp.\n"
    "\n"
    "Commands:\n"
    "  create --provider-type T --container NAME [--pin PIN | --pin-stdin]\n"
    "         [--keys signature|exchange|both] [--subject \"CN=...\"] [--no-cert] [--days N]\n"
    "      Create a container (T: 75, 80, 81, 1 or 24) with its keys (default: signature)\n"
    "      and a self-signed certificate per key unless --no-cert (valid N days, 365).\n"
    "  list [--provider-type T]\n"
    "      One line per container: type, a tab, the name; ordered by name. Then the\n"
    "      keys of the PKCS#11 tokens present, the same way with a tab and \"token\"\n"
    "      after the name (an RSA key once for type 1 and once for 24).\n"
    "  import --container NAME --file FILE.p12 [--key signature|exchange]\n"
    "         [--provider-type T]\n"
    "      Make a container with the key and certificate of a PKCS#12 file. Standard\n"
    "      input gives the file's password, then the container's PIN, a line each\n"
    "      (an empty PIN line: no PIN). T follows the key (RSA: 24 unless 1 is given).\n"
    "  delete --container NAME\n"
    "  set-pin --container NAME [--pin OLD | --pin-stdin] --new-pin NEW\n"
    "      Change the PIN (an empty NEW removes it).\n"
    "  unblock --container NAME [--pin PIN | --pin-stdin]\n"
    "      Clear the count of wrong PINs of a blocked container; the PIN is checked\n"
    "      against the key first.\n"
    "  export-cert --container NAME [--key signature|exchange] [--pem] [--out FILE]\n"
    "      Write the key's certificate, DER to standard output by default.\n"
    "  install-cert --container NAME [--key signature|exchange]\n"
    "  install-cert --file CERT\n"
    "      Add a certificate (DER or PEM) to the store \"MY\".\n"
    "  request --container NAME --key K --subject S --out REQ.pem [--pin PIN | --pin-stdin]\n"
    "      Write a PKCS#10 request for the key.\n"
    "  import-cert --container NAME --key K --file CERT\n"
    "      Keep a certificate (DER or PEM) for the key; it must carry the key's public key.\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

// Thrown for a command line that cannot be carried out as written; main prints it with a pointer
// to --help and returns 2.
struct UsageError {
    std::string message;
};

// A failed operation, told in words.
struct OperationError {
    // main prints this after the program's name and returns 1.
    std::string message;
};

// The parsed options of one command, keyed by name without the leading dashes. Only presence in
// flags counts; the stored bool is not read.
struct Options {
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    // An absent option and one given as an empty string both read as empty here, so callers that
    // must tell them apart ask has() first.
    std::string get(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// Each command passes the names it accepts, and anything else is a usage error, including --home,
// which main has to remove beforehand. The result holds only names from the two lists.
Options parseOptions(int argc, char** argv, int first, const std::vector<std::string>& valued,
                     const std::vector<std::string>& boolean) {
    Options options;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // An argument without the leading dashes gets an empty name, which matches neither list,
        // so stray words are refused as unknown.
        std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : std::string();
        bool isValued = false, isFlag = false;
        for (const std::string& v : valued) isValued = isValued || v == name;
        for (const std::string& b : boolean) isFlag = isFlag || b == name;
        if (isValued) {
            if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
            if (options.has(name)) throw UsageError{"option " + arg + " given twice"};
            // The next argument is taken as the value whatever it looks like: in \"--pin
            // --no-cert\" the PIN is \"--no-cert\". Advancing i keeps it from being parsed again
            // as an option.
            options.values[name] = argv[++i];
        } else if (isFlag) {
            options.flags[name] = true;
        } else {
            throw UsageError{"unknown argument \"" + arg + "\""};
        }
    }
    return options;
}

// Checks presence only: an option given with an empty value passes, which set-pin relies on to
// remove a PIN.
std::string need(const Options& options, const std::string& name) {
    if (!options.has(name)) throw UsageError{"missing --" + name};
    return options.get(name);
}

// Compares the text exactly instead of reading a number, so \"075\" or \"24 \" is refused.
DWORD parseType(const std::string& text) {
    if (text == "75") return PROV_GOST_2001_DH;
    if (text == "80") return PROV_GOST_2012_256;
    if (text == "81") return PROV_GOST_2012_512;
    if (text == "1") return PROV_RSA_FULL;
    if (text == "24") return PROV_RSA_AES;
    throw UsageError{"provider type must be 75, 80, 81, 1 or 24, not \"" + text + "\""};
}

DWORD parseKey(const std::string& text) {
    if (text == "signature") return AT_SIGNATURE;
    if (text == "exchange") return AT_KEYEXCHANGE;
    throw UsageError{"key must be signature or exchange, not \"" + text + "\""};
}

// The reverse of parseKey. create also compares its --keys value with these words, so they must
// stay the same as the option's. Every spec other than AT_SIGNATURE reads as exchange.
const char* keyName(DWORD spec) { return spec == AT_SIGNATURE ? "signature" : "exchange"; }

// The limit counts bytes, not characters: a name in two-byte UTF-8 letters can have at most 127 of
// them.
std::string containerName(const Options& options) {
    std::string name = need(options, "container");
    if (name.empty()) throw UsageError{"the container name is empty"};
    if (name.size() > 255) throw UsageError{"the container name is longer than 255 bytes"};
    return name;
}

// A name for a new container: "\\.\..." names the containers of token keys.
std::string newContainerName(const Options& options) {
    std::string name = containerName(options);
    // Unescaped, the prefix is two backslashes, a dot and a backslash. Only create and import test
    // for it; commands on existing containers use containerName and simply look the name up.
    if (name.rfind("\\\\.\\", 0) == 0)
        throw UsageError{"names beginning with \\\\.\\ are those of token keys"};
    return name;
}

// The PIN from --pin or one line of standard input (--pin-stdin); none when neither.
std::optional<std::string> readPin(const Options& options, const char* valueOption = "pin") {
    if (options.has(valueOption) && options.flag("pin-stdin")) {
        throw UsageError{"give either --pin or --pin-stdin"};
    }
    if (options.has(valueOption)) return options.get(valueOption);
    // No value means that no PIN was given, which differs from an empty PIN, given as an empty
    // value or an empty line. create treats the two alike; set-pin and unblock ask for a PIN only
    // when there is no value.
    if (!options.flag("pin-stdin")) return std::nullopt;
    std::string pin;
    if (!std::getline(std::cin, pin)) throw UsageError{"no PIN on standard input"};
    // getline removes the newline but leaves the carriage return of a CRLF line, which would
    // otherwise become part of the PIN.
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    return pin;
}

// Turns a missing container into an error in words. The result is a copy, so a command's changes
// reach storage only when it calls updateContainer.
ContainerData load(const std::string& home, const std::string& name) {
    std::optional<ContainerData> data = loadContainer(home, name);
    if (!data) throw OperationError{"no container named \"" + name + "\""};
    return *data;
}

// Gives DER whichever form the file has. The PEM marker may stand anywhere in the file, so text
// before it does no harm, and only the first certificate is read.
Bytes readCertificateFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OperationError{"cannot read " + path};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        SslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        // PEM_read_bio_X509 fills the object it is handed, so creating it first is what ties the
        // certificate to the provider's library context.
        X509* raw = X509_new_ex(libraryContext(), nullptr);
        X509Ptr cert(raw ? PEM_read_bio_X509(bio.get(), &raw, nullptr, nullptr) : nullptr);
        if (!cert) throw OperationError{path + " holds no readable PEM certificate"};
        return encodeCertificate(cert.get());
    }
    // DER input is returned byte for byte; decoding it only proves that it is a certificate.
    Bytes der(data.begin(), data.end());
    decodeCertificate(der.data(), der.size());  // throws on bad DER
    return der;
}

void writeOutput(const Options& options, const std::string& data) {
    if (!options.has("out")) {
        std::fwrite(data.data(), 1, data.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::ofstream out(options.get("out"), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers it along
    // with the write.
    if (!out) throw OperationError{"cannot write " + options.get("out")};
}

// A key named with --key must exist; there is no falling back to the other one. Without --key the
// signature key comes first, then the exchange key.
DWORD chooseKey(const Options& options, const ContainerData& data) {
    if (options.has("key")) {
        DWORD spec = parseKey(options.get("key"));
        if (!data.slot(spec).present) {
            throw OperationError{std::string("the container has no ") + keyName(spec) + " key"};
        }
        return spec;
    }
    if (data.slot(AT_SIGNATURE).present) return AT_SIGNATURE;
    if (data.slot(AT_KEYEXCHANGE).present) return AT_KEYEXCHANGE;
    throw OperationError{"the container holds no key"};
}

// Options are checked first, then the name is looked up, and only then are keys generated. The
// container is built in memory and stored by one call at the end.
int create(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first,
                             {"provider-type", "container", "pin", "keys", "subject", "days"},
                             {"pin-stdin", "no-cert"});
    DWORD type = parseType(need(o, "provider-type"));
    std::string name = newContainerName(o);
    std::string keys = o.has("keys") ? o.get("keys") : "signature";
    if (keys != "signature" && keys != "exchange" && keys != "both") {
        throw UsageError{"--keys must be signature, exchange or both"};
    }
    int days = 365;
    if (o.has("days")) {
        const std::string text = o.get("days");
        char* end = nullptr;
        long value = std::strtol(text.c_str(), &end, 10);
        // The end pointer catches trailing text such as \"30x\". A number too large for long comes
        // back as the largest long, which the range refuses, and the range also makes the cast to
        // int lossless.
        if (text.empty() || *end != '\0' || value < 1 || value > 36500) {
            throw UsageError{"--days must be a whole number from 1 to 36500"};
        }
        days = static_cast<int>(value);
    }
    // A common name holds at most 64 characters; a longer container name gives a
    // shortened default subject rather than a certificate that cannot be made.
    std::string common = name.substr(0, 64);
    if (common.size() < name.size()) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        std::size_t end = common.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        common.resize(end);
    }
    std::string subject = o.has("subject") ? o.get("subject") : "CN=" + common;
    std::optional<std::string> pin = readPin(o);
    if (pin && pin->empty()) pin.reset();  // an empty PIN means none
    if (loadContainer(home, name))
        throw OperationError{"a container named \"" + name + "\" exists"};

    ContainerData data;
    data.name = name;
    data.type = type;
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        // keyName gives the word for this slot, so \"signature\" skips the exchange pass and the
        // reverse, while \"both\" skips neither.
        if (keys != "both" && keys != keyName(spec)) continue;
        PkeyPtr key = generateKey(type);
        KeySlot& slot = data.slot(spec);
        slot.present = true;
        slot.privatePem = encodePrivateKey(key.get(), pin ? &*pin : nullptr);
        slot.publicPem = encodePublicKey(key.get());
        if (!o.flag("no-cert"))
            slot.certificate = selfSignedCertificate(key.get(), subject, days, spec);
    }
    if (pin) OPENSSL_cleanse(&(*pin)[0], pin->size());
    // The only write to storage: a failure while making either key or certificate leaves no
    // half-made container.
    createContainer(home, data);
    return 0;
}

// Stored containers come first, token keys after them, and the same type filter applies to both.
// An RSA token key prints two lines, for 1 and 24, or a single one when --provider-type asks for
// either.
int list(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"provider-type"}, {});
    std::optional<DWORD> type;
    if (o.has("provider-type")) type = parseType(o.get("provider-type"));
    for (const ContainerName& c : listContainers(home)) {
        if (type && c.type != *type) continue;
        std::printf("%u\t%s\n", c.type, c.name.c_str());
    }
    orvex::p11::Listing tokens = orvex::p11::listKeys(home);
    for (const orvex::p11::TokenKey& key : tokens.keys) {
        for (DWORD keyType : providerTypesOf(key.type)) {
            if (type && keyType != *type) continue;
            std::printf("%u\t%s\ttoken\n", keyType, key.name.c_str());
        }
    }
    // A module that would not load hides its tokens: say so, without failing the list.
    for (const std::string& problem : tokens.problems)
        std::fprintf(stderr, "orvex-csp: tokens: %s\n", problem.c_str());
    return 0;
}

int remove(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container"}, {});
    std::string name = containerName(o);
    // Loaded only for its error: a name that does not exist is reported instead of being passed to
    // deleteContainer.
    load(home, name);
    deleteContainer(home, name);
    return 0;
}

// Decodes each present key with the old PIN and encodes it again with the new one, all in memory.
// Storage is written once after the loop, so a wrong PIN at the second key leaves both stored keys
// as they were.
int setPin(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "pin", "new-pin"}, {"pin-stdin"});
    std::string name = containerName(o);
    std::string newPin = need(o, "new-pin");
    std::optional<std::string> oldPin = readPin(o);
    ContainerData data = load(home, name);
    for (KeySlot& slot : data.keys) {
        if (!slot.present) continue;
        bool encrypted = isEncryptedKeyPem(slot.privatePem);
        if (encrypted && !oldPin)
            throw OperationError{"the container has a PIN: give it with --pin"};
        PkeyPtr key;
        try {
            // A key that is not encrypted is read without a PIN, so an old PIN given needlessly is
            // ignored.
            key = decodePrivateKey(slot.privatePem, encrypted ? &*oldPin : nullptr);
        } catch (const CspError& e) {
            // Only a wrong PIN gets its own words; other provider errors go on to main, which
            // prints their code and diagnostic.
            if (e.code == SCARD_W_WRONG_CHV) throw OperationError{"wrong PIN"};
            throw;
        }
        // A null PIN is how an empty --new-pin removes the protection.
        slot.privatePem = encodePrivateKey(key.get(), newPin.empty() ? nullptr : &newPin);
    }
    // Stored before the count of wrong PINs is cleared: if the update throws, the count stays.
    updateContainer(home, data);
    OPENSSL_cleanse(&newPin[0], newPin.size());
    // The old PIN was proven, and the wrong guesses were at it.
    clearPinTries(home, name);
    return 0;
}

// Proves the PIN by decoding a key and then clears the count; the container itself is not
// rewritten.
int unblock(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "pin"}, {"pin-stdin"});
    std::string name = containerName(o);
    std::optional<std::string> pin = readPin(o);
    ContainerData data = load(home, name);
    // Whoever runs this can read the key files, so the check is against the key
    // itself and a wrong PIN here is not counted.
    for (const KeySlot& slot : data.keys) {
        // A slot without an encrypted key cannot prove a PIN. When no slot is encrypted, the loop
        // checks nothing and the count is cleared without one.
        if (!slot.present || !isEncryptedKeyPem(slot.privatePem)) continue;
        if (!pin) throw OperationError{"the container has a PIN: give it with --pin-stdin"};
        try {
            // The decoded key is not wanted, only whether decoding throws.
            decodePrivateKey(slot.privatePem, &*pin);
        } catch (const CspError& e) {
            if (e.code == SCARD_W_WRONG_CHV) throw OperationError{"wrong PIN"};
            throw;
        }
        // One key is enough: create and set-pin encode all keys of a container with the same PIN.
        break;
    }
    if (pin) OPENSSL_cleanse(&(*pin)[0], pin->size());
    clearPinTries(home, name);
    return 0;
}

int exportCert(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "key", "out"}, {"pem"});
    ContainerData data = load(home, containerName(o));
    DWORD spec = chooseKey(o, data);
    const Bytes& der = data.slot(spec).certificate;
    if (der.empty())
        throw OperationError{std::string("the ") + keyName(spec) + " key has no certificate"};
    if (!o.flag("pem")) {
        // The string is only a byte buffer here: it carries its length, so zero bytes in the DER
        // reach the output intact.
        writeOutput(o, std::string(der.begin(), der.end()));
        return 0;
    }
    X509Ptr cert = decodeCertificate(der.data(), der.size());
    SslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    requireSsl(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1);
    char* text = nullptr;
    // The text lies in the BIO's own buffer and has no terminating zero, so it is copied by length
    // while the BIO is still alive.
    long length = BIO_get_mem_data(bio.get(), &text);
    writeOutput(o, std::string(text, static_cast<std::size_t>(length)));
    return 0;
}

// The certificate comes either from a file or from a container's key. --key chooses a key inside a
// container, so it is refused along with --container when --file is given.
int installCert(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "key", "file"}, {});
    Bytes der;
    if (o.has("file")) {
        if (o.has("container") || o.has("key")) {
            throw UsageError{"give either --file or --container, not both"};
        }
        der = readCertificateFile(o.get("file"));
    } else {
        ContainerData data = load(home, containerName(o));
        DWORD spec = chooseKey(o, data);
        der = data.slot(spec).certificate;
        if (der.empty()) {
            throw OperationError{std::string("the ") + keyName(spec) + " key has no certificate"};
        }
    }
    // A certificate already in the store only brings a note on standard error; the command still
    // succeeds.
    if (!addToStore(home, "MY", der)) std::fprintf(stderr, "orvex-csp: already in \"MY\"\n");
    return 0;
}

// Unlike export-cert, the key must be named: there is no default slot. The private key is needed
// because a request is signed with it, so a container with a PIN must be given one.
int request(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "key", "subject", "out", "pin"},
                             {"pin-stdin"});
    std::string name = containerName(o);
    DWORD spec = parseKey(need(o, "key"));
    std::string subject = need(o, "subject");
    // Called for its check alone: without it writeOutput would send the request to standard output
    // when --out is missing.
    need(o, "out");
    std::optional<std::string> pin = readPin(o);
    ContainerData data = load(home, name);
    const KeySlot& slot = data.slot(spec);
    if (!slot.present)
        throw OperationError{std::string("the container has no ") + keyName(spec) + " key"};
    bool encrypted = isEncryptedKeyPem(slot.privatePem);
    if (encrypted && !pin) throw OperationError{"the container has a PIN: give it with --pin"};
    PkeyPtr key;
    try {
        key = decodePrivateKey(slot.privatePem, encrypted ? &*pin : nullptr);
    } catch (const CspError& e) {
        if (e.code == SCARD_W_WRONG_CHV) throw OperationError{"wrong PIN"};
        throw;
    }
    writeOutput(o, certificateRequest(key.get(), subject));
    return 0;
}

// Replaces the certificate kept for a key. The match is made against the stored public key, so no
// PIN is asked for, and nothing is written when it fails.
int importCert(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "key", "file"}, {});
    std::string name = containerName(o);
    DWORD spec = parseKey(need(o, "key"));
    Bytes der = readCertificateFile(need(o, "file"));
    ContainerData data = load(home, name);
    KeySlot& slot = data.slot(spec);
    if (!slot.present)
        throw OperationError{std::string("the container has no ") + keyName(spec) + " key"};
    X509Ptr cert = decodeCertificate(der.data(), der.size());
    PkeyPtr pub = decodePublicKey(slot.publicPem);
    if (!certificateMatchesKey(cert.get(), pub.get())) {
        throw OperationError{"the certificate does not carry this key's public key"};
    }
    slot.certificate = der;
    updateContainer(home, data);
    return 0;
}

// One line of standard input, its end of line removed; nullopt at the end of input.
std::optional<std::string> inputLine() {
    std::string line;
    // Only the end of input gives no value. An empty line is an answer of its own: import takes it
    // as an empty password or as no PIN.
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Lets unique_ptr free the file's structure on each way out of readPkcs12, thrown errors included.
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct CertStackFree {
    // Frees the certificates in the stack as well as the stack itself.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The key and certificate of a PKCS#12 file; OperationError says why not.
std::pair<PkeyPtr, X509Ptr> readPkcs12(const std::string& path, const std::string& password) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OperationError{"cannot read " + path};
    std::string data;
    // A certification authority's file is a few KiB; more is not one.
    data.resize(1 << 20);
    in.read(&data[0], static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    // The buffer holds 1 MiB, and filling it means the file is at least that long, so a file of
    // exactly 1048576 bytes is refused too.
    if (in.gcount() == 1 << 20) throw OperationError{path + " is too large for a PKCS#12 file"};
    // GOST-encrypted files need the engine's ciphers (see GostEngine.h); an
    // RSA or AES-encrypted file reads without them.
    registerGostEngineAlgorithms();
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    // d2i_PKCS12 moves p past what it read. Unless p ends at the last byte, something follows the
    // structure and the file is refused.
    if (!p12 || p != reinterpret_cast<const unsigned char*>(data.data()) + data.size())
        throw OperationError{path + " is not a PKCS#12 (.p12, .pfx) file"};
    // Checking the MAC first lets a wrong password be named as such. An empty password is left to
    // PKCS12_parse, which itself tries both an absent and an empty one.
    if (!password.empty() && PKCS12_mac_present(p12.get()) &&
        PKCS12_verify_mac(p12.get(), password.data(), static_cast<int>(password.size())) != 1)
        throw OperationError{"wrong password for " + path};
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others);
    // Ownership is taken before the result is looked at, so the throws below leak nothing. The
    // file's further certificates are held only to be freed.
    PkeyPtr ownedKey(key);
    X509Ptr ownedCert(cert);
    std::unique_ptr<STACK_OF(X509), CertStackFree> ownedOthers(others);
    if (parsed != 1) {
        ERR_clear_error();
        throw OperationError{"cannot decrypt " + path +
                             ": a wrong password, or an encryption this command does not read"};
    }
    ERR_clear_error();
    // Parsing can succeed for a file that has no key, or no certificate belonging to it, so
    // success alone does not prove that either pointer is set.
    if (!ownedKey) throw OperationError{path + " holds no private key"};
    if (!ownedCert) throw OperationError{path + " holds no certificate for its private key"};
    return {std::move(ownedKey), std::move(ownedCert)};
}

// The provider type of the file's key: 75, 80 or 81 by its GOST kind, 24 for
// RSA unless --provider-type asks for 1. A type that does not fit the key is refused.
DWORD providerTypeOfKey(EVP_PKEY* key, const Options& o) {
    DWORD type = 0;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            type = PROV_RSA_AES;
            break;
        case NID_id_GostR3410_2001:
            type = PROV_GOST_2001_DH;
            break;
        case NID_id_GostR3410_2012_256:
            type = PROV_GOST_2012_256;
            break;
        case NID_id_GostR3410_2012_512:
            type = PROV_GOST_2012_512;
            break;
        default:
            throw OperationError{"the file's key is neither RSA nor GOST R 34.10"};
    }
    if (!o.has("provider-type")) return type;
    DWORD asked = parseType(o.get("provider-type"));
    // RSA is the one kind with a choice: its own type is 24, and 1 is accepted as well. Asking for
    // 80 with an RSA key gives \"is for provider type 24 or 1, not 80\".
    if (asked == type || (type == PROV_RSA_AES && asked == PROV_RSA_FULL)) return asked;
    throw OperationError{"the file's key is for provider type " + std::to_string(type) +
                         (type == PROV_RSA_AES ? " or 1" : "") + ", not " + o.get("provider-type")};
}

// Both secrets are read from standard input, password first, before the file is opened. The key is
// then encoded, read back and compared with the certificate, and the container is stored only when
// they match.
int import(const std::string& home, int argc, char** argv, int first) {
    Options o = parseOptions(argc, argv, first, {"container", "file", "key", "provider-type"}, {});
    std::string name = newContainerName(o);
    std::string path = need(o, "file");
    DWORD spec = o.has("key") ? parseKey(o.get("key")) : AT_SIGNATURE;
    std::optional<std::string> password = inputLine();
    if (!password) throw OperationError{"no password line on standard input"};
    std::optional<std::string> pin = inputLine();
    if (!pin) {
        // The wiping object below does not exist yet, so this early exit clears the password
        // itself.
        OPENSSL_cleanse(&(*password)[0], password->size());
        throw OperationError{"no PIN line on standard input (an empty line: no PIN)"};
    }
    // Clears both strings on each way out from here on, exceptions included. It holds references
    // and is declared after the strings, so it is destroyed before them and still finds their
    // contents.
    struct Wipe {
        std::string& a;
        std::string& b;
        ~Wipe() {
            OPENSSL_cleanse(&a[0], a.size());
            OPENSSL_cleanse(&b[0], b.size());
        }
    } wipe{*password, *pin};
    if (loadContainer(home, name))
        throw OperationError{"a container named \"" + name + "\" exists"};
    auto [key, cert] = readPkcs12(path, *password);
    DWORD type = providerTypeOfKey(key.get(), o);
    if (!isRsaProviderType(type)) ensureGost();
    // The certificate as the provider reads it, in its own library context.
    Bytes der = encodeCertificate(cert.get());
    X509Ptr stored = decodeCertificate(der.data(), der.size());

    ContainerData data;
    data.name = name;
    data.type = type;
    KeySlot& slot = data.slot(spec);
    slot.present = true;
    // The same pointer goes to encoding and to reading back, so the check opens the key just as it
    // was stored; null stands for no PIN.
    const std::string* pinText = pin->empty() ? nullptr : &*pin;
    slot.privatePem = encodePrivateKey(key.get(), pinText);
    // Read back as the provider will read it: the stored key must be the certificate's.
    PkeyPtr reread = decodePrivateKey(slot.privatePem, pinText);
    if (!certificateMatchesKey(stored.get(), reread.get()))
        throw OperationError{path + ": the certificate is not the one of the private key"};
    // Taken from the key that was read back, so the public half matches what the stored private
    // key gives.
    slot.publicPem = encodePublicKey(reread.get());
    slot.certificate = der;
    createContainer(home, data);
    return 0;
}

// The system's text for the code followed by its value in hex, for example \" (0x8009000D)\" for
// NTE_NO_KEY. That suffix takes 13 characters and a terminating zero, within the 16 of the buffer.
std::string describe(DWORD code) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to memory of its own in text,
    // hence the cast and the LocalFree. When there is no message, text stays null.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = text ? text : "unknown error";
    LocalFree(text);
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%X)", code);
    return out + hex;
}

}  // namespace

// Settles the home directory and the command, then hands the remaining arguments to one function
// whose return value is the exit status. Errors arrive here as exceptions and become one message
// on standard error and status 1 or 2.
int main(int argc, char** argv) {
    try {
        int i = 1;
        std::string home;
        if (i < argc && std::strcmp(argv[i], "--home") == 0) {
            if (i + 1 >= argc) throw UsageError{"option --home needs a value"};
            home = argv[i + 1];
            i += 2;
        }
        if (i >= argc) throw UsageError{"no command given"};
        std::string command = argv[i++];
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Looked for before any option is parsed, so --help after a command wins even when other
        // arguments are wrong, and also when it stands where a value would.
        for (int j = i; j < argc; ++j) {
            if (std::strcmp(argv[j], "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        // --home may also follow the command.
        std::vector<char*> rest(argv, argv + argc);
        // Removes the option and its value from the copy so that parseOptions does not meet them.
        // Only the first is taken; a second --home is then refused as an unknown argument. One
        // given here replaces a --home before the command.
        for (int j = i; j < static_cast<int>(rest.size()); ++j) {
            if (std::strcmp(rest[static_cast<std::size_t>(j)], "--home") == 0) {
                if (j + 1 >= static_cast<int>(rest.size()))
                    throw UsageError{"option --home needs a value"};
                home = rest[static_cast<std::size_t>(j) + 1];
                rest.erase(rest.begin() + j, rest.begin() + j + 2);
                break;
            }
        }
        // An empty --home counts as not given.
        if (home.empty()) home = providerHome();
        // Taken after the erase, which shortens the vector. Index i still points just past the
        // command, because what was removed stood at or after it.
        int n = static_cast<int>(rest.size());
        char** args = rest.data();
        if (command == "create") return create(home, n, args, i);
        if (command == "list") return list(home, n, args, i);
        if (command == "delete") return remove(home, n, args, i);
        if (command == "set-pin") return setPin(home, n, args, i);
        if (command == "unblock") return unblock(home, n, args, i);
        if (command == "export-cert") return exportCert(home, n, args, i);
        if (command == "install-cert") return installCert(home, n, args, i);
        if (command == "request") return request(home, n, args, i);
        if (command == "import-cert") return importCert(home, n, args, i);
        if (command == "import") return import(home, n, args, i);
        throw UsageError{"unknown command \"" + command + "\""};
    } catch (const UsageError& e) {
        // UsageError and OperationError have no base class, so the std::exception handler at the
        // end would not catch them; each needs its own.
        std::fprintf(stderr, "orvex-csp: %s\nTry 'orvex-csp --help'.\n", e.message.c_str());
        return 2;
    } catch (const OperationError& e) {
        std::fprintf(stderr, "orvex-csp: %s\n", e.message.c_str());
        return 1;
    } catch (const CspError& e) {
        // Fetched before describe makes its own system calls, and printed after the code's text
        // only when there is something to add.
        std::string detail = lastDiagnostic();
        std::fprintf(stderr, "orvex-csp: %s%s%s\n", describe(e.code).c_str(),
                     detail.empty() ? "" : ": ", detail.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-csp: %s\n", e.what());
        return 1;
    }
}
