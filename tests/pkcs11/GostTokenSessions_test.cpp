// The GOST test module inside one process, where pkcs11-tool cannot look: the
// login shared by every session, logout for all of them, a token pulled out
// under open sessions, and the rules of C_Sign's output buffer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Last: its compatible form defines macros named like common words.
#include <p11-kit/pkcs11.h>
#include <p11-kit/pkcs11x.h>

namespace {

using Bytes = std::vector<unsigned char>;

std::string runScript(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), static_cast<int>(buf.size()), pipe)) out += buf.data();
    if (pclose(pipe) != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class GostTokenSessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/gosttoken-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        conf_ = runScript(std::string(GOSTTOKEN_MAKE) + " " + dir_ + "/token");
        ASSERT_FALSE(conf_.empty()) << "make-gosttoken.sh failed";
        ASSERT_EQ(setenv("ORVEX_GOSTTOKEN_CONF", conf_.c_str(), 1), 0);
        library_ = dlopen(GOSTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&p11_), CKR_OK);
    }
    static void TearDownTestSuite() {
        if (library_) dlclose(library_);
        if (!dir_.empty()) runScript("rm -rf '" + dir_ + "'");
    }
    void SetUp() override {
        ASSERT_NE(p11_, nullptr);
        std::remove((conf_ + ".tries").c_str());
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override {
        if (p11_) p11_->C_Finalize(nullptr);
    }

    static CK_SESSION_HANDLE open() {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(p11_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        return s;
    }
    static CK_RV login(CK_SESSION_HANDLE s, const std::string& pin) {
        Bytes bytes(pin.begin(), pin.end());
        return p11_->C_Login(s, CKU_USER, bytes.data(), bytes.size());
    }
    // The handles of the objects of that class and CKA_ID the session sees.
    static std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS objectClass,
                                              unsigned char id) {
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}};
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(p11_->C_FindObjectsInit(s, wanted, 2), CKR_OK);
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        while (p11_->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) found.push_back(h);
        EXPECT_EQ(p11_->C_FindObjectsFinal(s), CKR_OK);
        return found;
    }
    static CK_FLAGS tokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11_->C_GetTokenInfo(1, &info), CKR_OK);
        return info.flags;
    }
    static Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11_->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        EXPECT_EQ(p11_->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        return out;
    }

    static inline std::string dir_;
    static inline std::string conf_;
    static inline void* library_ = nullptr;
    static inline CK_FUNCTION_LIST* p11_ = nullptr;
};

TEST_F(GostTokenSessions, Login_onSecondSessionOfLoggedInToken_isAlreadyLoggedInWithoutPinCheck) {
    const CK_SESSION_HANDLE first = open();
    const CK_SESSION_HANDLE second = open();
    EXPECT_TRUE(find(second, CKO_PRIVATE_KEY, 1).empty());
    ASSERT_EQ(login(first, "1234"), CKR_OK);
    // The wrong PIN is not even looked at: no count, and the session is logged in anyway.
    EXPECT_EQ(login(second, "0000"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(tokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11_->C_GetSessionInfo(second, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
    EXPECT_EQ(find(second, CKO_PRIVATE_KEY, 1).size(), 1u);
}

TEST_F(GostTokenSessions, Logout_onOneSession_logsOutEverySession) {
    const CK_SESSION_HANDLE first = open();
    const CK_SESSION_HANDLE second = open();
    ASSERT_EQ(login(first, "1234"), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> key = find(second, CKO_PRIVATE_KEY, 1);
    ASSERT_EQ(key.size(), 1u);
    ASSERT_EQ(p11_->C_Logout(first), CKR_OK);
    EXPECT_TRUE(find(second, CKO_PRIVATE_KEY, 1).empty());
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(p11_->C_SignInit(second, &mech, key[0]), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11_->C_Logout(second), CKR_USER_NOT_LOGGED_IN);
    // A private key handle is no handle while logged out.
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
    EXPECT_EQ(p11_->C_GetAttributeValue(second, key[0], &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(GostTokenSessions, CloseSession_ofTheLastSession_logsOut) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "1234"), CKR_OK);
    ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);
    s = open();
    EXPECT_TRUE(find(s, CKO_PRIVATE_KEY, 1).empty());
    EXPECT_EQ(login(s, "1234"), CKR_OK);
}

TEST_F(GostTokenSessions, Removal_underOpenSessions_isDeviceRemovedThenTokenNotPresent) {
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "1234"), CKR_OK);
    const std::string away = dir_ + "/away.conf";
    ASSERT_EQ(std::rename(conf_.c_str(), away.c_str()), 0);

    CK_ATTRIBUTE none{};
    EXPECT_EQ(p11_->C_FindObjectsInit(s, &none, 0), CKR_DEVICE_REMOVED);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11_->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(p11_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);
    CK_ULONG slots = 5;
    ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
    EXPECT_EQ(slots, 0u);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(p11_->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);

    // Put back, it is a fresh token: the old session stays dead, the login is gone.
    ASSERT_EQ(std::rename(away.c_str(), conf_.c_str()), 0);
    EXPECT_EQ(p11_->C_FindObjectsInit(s, &none, 0), CKR_DEVICE_REMOVED);
    const CK_SESSION_HANDLE fresh = open();
    EXPECT_NE(fresh, s);
    EXPECT_TRUE(find(fresh, CKO_PRIVATE_KEY, 1).empty());
    EXPECT_EQ(find(fresh, CKO_CERTIFICATE, 1).size(), 1u);
    EXPECT_EQ(p11_->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(p11_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(GostTokenSessions, Sign_lengthQueryAndShortBuffer_keepTheOperation_badInputEndsIt) {
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "1234"), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> key = find(s, CKO_PRIVATE_KEY, 2);
    ASSERT_EQ(key.size(), 1u);
    CK_MECHANISM mech{CKM_GOSTR3410_512, nullptr, 0};
    Bytes hash(64, 0x5a);
    Bytes sig(128);
    ASSERT_EQ(p11_->C_SignInit(s, &mech, key[0]), CKR_OK);
    EXPECT_EQ(p11_->C_SignInit(s, &mech, key[0]), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 0;
    ASSERT_EQ(p11_->C_Sign(s, hash.data(), hash.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    len = 127;
    ASSERT_EQ(p11_->C_Sign(s, hash.data(), hash.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(p11_->C_Sign(s, hash.data(), hash.size(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(p11_->C_Sign(s, hash.data(), hash.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    // A 256-bit hash for a 512-bit key is refused, and the operation is over.
    ASSERT_EQ(p11_->C_SignInit(s, &mech, key[0]), CKR_OK);
    EXPECT_EQ(p11_->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p11_->C_Sign(s, hash.data(), hash.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(GostTokenSessions, Attributes_ofGostKeys_nameTypeCurveAndHash_privateValueSensitive) {
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, "1234"), CKR_OK);
    struct Case {
        unsigned char id;
        CK_KEY_TYPE type;
        Bytes curve;
        Bytes hash;
    };
    const Case cases[] = {
        // id-GostR3410-2001-CryptoPro-A-ParamSet, id-tc26-gost3411-12-256
        {1,
         CKK_GOSTR3410,
         {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
         {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
        // id-tc26-gost-3410-12-512-paramSetA, id-tc26-gost3411-12-512
        {2,
         CKK_GOSTR3410_512,
         {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
         {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            const std::vector<CK_OBJECT_HANDLE> h = find(s, objectClass, c.id);
            ASSERT_EQ(h.size(), 1u);
            CK_KEY_TYPE type = 0;
            const Bytes typeBytes = attribute(s, h[0], CKA_KEY_TYPE);
            ASSERT_EQ(typeBytes.size(), sizeof type);
            std::copy(typeBytes.begin(), typeBytes.end(), reinterpret_cast<unsigned char*>(&type));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(attribute(s, h[0], CKA_GOSTR3410_PARAMS), c.curve);
            EXPECT_EQ(attribute(s, h[0], CKA_GOSTR3411_PARAMS), c.hash);
        }
        const CK_OBJECT_HANDLE priv = find(s, CKO_PRIVATE_KEY, c.id).at(0);
        CK_ATTRIBUTE secret{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(p11_->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
}

}  // namespace
