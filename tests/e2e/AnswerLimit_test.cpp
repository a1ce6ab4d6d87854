// A browser refuses a native messaging answer longer than 1 MiB of UTF-8 and
// closes the port. The host answers such a request with a short error instead,
// whether the length comes from the members the answer echoes (escapes and
// multi-byte characters counted as sent) or from the action's output, and the
// connection stays usable. An answer of exactly 1 MiB still goes out whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

constexpr std::size_t kLimit = std::size_t{1024} * 1024;

const std::string kOversize =
    R"({"contentId":"t1","data":{"description":"Answer exceeds the 1 MiB limit of native )"
    R"(messaging","result":"error"}})";

// An unknown action with one padding member, as JSON text, and the answer the
// host gives when it fits (the padding written as the host escapes it).
std::string paddedRequest(const std::string& paddingJson) {
    return R"({"contentId":"t1","data":{"requestAction":"x","padding":")" + paddingJson + R"("}})";
}
std::string paddedAnswer(const std::string& paddingAnswered) {
    return R"({"contentId":"t1","data":{"description":"Unknow request action x","padding":")" +
           paddingAnswered + R"(","requestAction":"x","result":"error"}})";
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

}  // namespace

TEST(AnswerLimit, echoAboveTheLimit_getsTheShortError_andTheHostGoesOn) {
    const std::size_t frame = paddedAnswer("").size();
    struct Case {
        const char* what;
        std::string paddingJson;      // as sent
        std::string paddingAnswered;  // as the host writes it back
        bool fits;
    };
    const std::string exact(kLimit - frame, 'a');
    const Case cases[] = {
        {"exactly the limit", exact, exact, true},
        {"one byte above", exact + "a", "", false},
        // Two bytes of UTF-8 each: half as many UTF-16 units as bytes.
        {"two-byte characters", repeated("\xC3\xA9", (kLimit - frame) / 2 + 1), "", false},
        // Sent as six bytes each, answered as two: the answer's own length counts.
        {"short escapes", repeated("\\u0022", (kLimit - frame) / 2),
         repeated("\\\"", (kLimit - frame) / 2), true},
        {"short escapes one above", repeated("\\u0022", (kLimit - frame) / 2 + 1), "", false},
        // Sixteen MiB: the answer would be as long; it is never built.
        {"a large document", std::string(16u << 20, 'd'), "", false},
    };
    HostProcess host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = host.request(paddedRequest(c.paddingJson));
        if (c.fits) {
            EXPECT_EQ(answer.size(), c.paddingAnswered.size() + frame);
            EXPECT_TRUE(answer == paddedAnswer(c.paddingAnswered)) << answer.substr(0, 200);
        } else {
            EXPECT_EQ(answer, kOversize) << answer.substr(0, 200);
        }
        EXPECT_EQ(host.request(unknownRequest("next")), unknownAnswer("next"));
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// The certificate, the largest output, makes an answer whose echo alone would
// fit go above the limit: the error instead, and nothing left open. Without the
// padding the same request still gets its certificate.
TEST(AnswerLimit, outputAboveTheLimit_getsTheShortError) {
    CspHome csp;
    csp.createContainer("c1", 80, kPin);
    const std::string der = csp.exportCertificate("c1");
    const std::string plain = certificateRequest("c1", providerName(80), kPin, "");
    HostProcess host(csp.env());
    EXPECT_EQ(answeredCertificate(host.request(plain)), der);

    // The echo without the certificate is a few hundred bytes under the limit.
    const std::string padded = plain.substr(0, plain.size() - 2) + R"(,"padding":")" +
                               std::string(kLimit - 400, 'p') + R"("}})";
    EXPECT_EQ(host.request(padded), kOversize);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    EXPECT_EQ(answeredCertificate(host.request(plain)), der);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
