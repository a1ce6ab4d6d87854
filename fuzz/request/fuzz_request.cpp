// Fuzzes one request body from bytes to answer, as the message loop handles it.
// Every answer must be a JSON object whose data carries the result, in
// well-formed UTF-8: that is what the page's JSON reader needs.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "host/Host.h"
#include "json/JSON.h"
#include "tests/support/Files.h"
#include "text/Utf.h"

namespace {

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "fuzz_request: %s\n", why);
    abort();
}

void checkAnswer(const std::wstring& answer) {
    if (answer.empty()) return;
    std::string bytes = toUtf8(answer);
    if (!isValidUtf8(bytes)) fail("answer is not valid UTF-8");
    std::unique_ptr<JSONValue> tree(JSON::Parse(toUtf16(bytes).c_str()));
    if (!tree || !tree->IsObject()) fail("answer is not a JSON object");
    const JSONObject& root = tree->AsObject();
    auto data = root.find(L"data");
    if (data == root.end() || !data->second->IsObject()) fail("answer has no data object");
    const JSONObject& fields = data->second->AsObject();
    auto result = fields.find(L"result");
    if (result == fields.end() || !result->second->IsString() ||
        (result->second->AsString() != L"success" && result->second->AsString() != L"error"))
        fail("answer has no result");
    if (fields.count(L"contentFile")) fail("answer echoes contentFile");
}

}  // namespace

namespace {

// The provider must never see a real user's containers or store.
std::unique_ptr<test_support::TempDir> makeHome() {
    try {
        return std::make_unique<test_support::TempDir>("orvex-fuzz-request");
    } catch (const std::exception&) {
        fail("cannot create a provider home");
    }
}

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    static const std::unique_ptr<test_support::TempDir> home = makeHome();
    setenv("ORVEX_CSP_HOME", home->path().c_str(), 1);
    unsetenv("ORVEX_CSP_CALL_LOG");
    unsetenv("ORVEX_CSP_FAULTS");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The replay driver does not call the initializer.
    setUpOnce();
    std::string body(reinterpret_cast<const char*>(data), size);
    if (!isValidUtf8(body)) return 0;  // the loop refuses such a body before parsing
    checkAnswer(processingMessage(toUtf16(body)));
    return 0;
}
