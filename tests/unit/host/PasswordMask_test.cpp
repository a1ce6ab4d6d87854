#include "host/PasswordMask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MaskCase {
    std::wstring text;
    std::wstring masked;
};

TEST(MaskPassword, everyPasswordStringIsMasked_restUnchanged) {
    const MaskCase cases[] = {
        {LR"({"data":{"password":"1234"}})", LR"({"data":{"password":"***"}})"},
        {LR"({"password" : "12\"34","x":"y"})", LR"({"password" : "***","x":"y"})"},
        {LR"({"password":"a\\","next":"b"})", LR"({"password":"***","next":"b"})"},
        {L"{\"password\"\t:\n\"pin\"}", L"{\"password\"\t:\n\"***\"}"},
        // The key written with escapes is the same member to a parser.
        {LR"({"pass\u0077ord":"pin"})", LR"({"pass\u0077ord":"***"})"},
        {LR"({"\u0070assword":"pin"})", LR"({"\u0070assword":"***"})"},
        // Every occurrence, also in text that does not parse.
        {LR"({"password":"a"}{"password":"b")", LR"({"password":"***"}{"password":"***")"},
        {LR"({"password":"cut off)", LR"({"password":"***)"},
        {LR"({"data":{"password":"p1"}, "password":"p2",)",
         LR"({"data":{"password":"***"}, "password":"***",)"},
        // Not a password value: left as it is.
        {LR"({"password":1234})", LR"({"password":1234})"},
        {LR"({"Password":"pin","passwords":"pin","pass":"word"})",
         LR"({"Password":"pin","passwords":"pin","pass":"word"})"},
        {LR"({"note":"password","x":"password"})", LR"({"note":"password","x":"password"})"},
        {LR"({"note":"say \"password\": \"x\""})", LR"({"note":"say \"password\": \"x\""})"},
        {L"", L""},
        {LR"("password")", LR"("password")"},
        {LR"("password":)", LR"("password":)"},
        // The document keeps only its length, as sent (escapes counted as written).
        {LR"({"contentFile":"QUJDRA==","password":"pin"})",
         LR"({"contentFile":"*** 8 characters","password":"***"})"},
        {LR"({"content\u0046ile":"QU\/D"})", LR"({"content\u0046ile":"*** 5 characters"})"},
        {LR"({"contentFile":"")", LR"({"contentFile":"*** 0 characters")"},
        {LR"({"contentFile":"QUJD)", LR"({"contentFile":"*** 4 characters)"},
        {LR"({"contentfile":"QUJD","fileDataPath":"QUJD"})",
         LR"({"contentfile":"QUJD","fileDataPath":"QUJD"})"},
        // A piece of a document sent in pieces is the document too.
        {LR"({"contentDocument":"ab12","index":3,"contentPiece":"QUJDRA=="})",
         LR"({"contentDocument":"ab12","index":3,"contentPiece":"*** 8 characters"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(maskPassword(c.text), c.masked);
    }
}

}  // namespace
