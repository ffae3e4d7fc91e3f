// The one JSON text layer: what the strict reader refuses, where the bounded
// reader draws its lines, and the forms the writers give.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "tests/harness/json_text.h"
#include "text/hex_digits.h"
#include "text/json_text.h"

namespace zirk {
namespace testing {
namespace {

TEST(JsonTextTest, StrictReaderTakesJsonAndNothingElse) {
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"an object", R"({"a": [1, 2.5, "x", true, null]})", true},
        {"a scalar as the whole text", "7", true},
        {"a string as the whole text", R"("text")", true},
        {"white space around the value", " \n{}\t", true},
        {"empty", "", false},
        {"cut short", R"({"a":)", false},
        {"two values", "1 2", false},
        {"something after the value", "[1]x", false},
        {"a comment", "{} // note", false},
        {"a trailing comma", "[1,]", false},
        {"a member twice", R"({"a": 1, "a": 2})", false},
        {"single quotes", "['a']", false},
        {"the word NaN", "[NaN]", false},
        {"the word Infinity", "[-Infinity]", false},
        {"a number out of range", "[1e+9999]", false},
        {"nested past any answer", Nested(5000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value starts out non-null so that the null check after a refusal proves something:
        // ReadJson has to clear its output when it refuses a text, and a reader that merely left
        // the value alone would fail here.
        Json::Value value = "left over";
        std::string error;
        EXPECT_EQ(text::ReadJson(c.text, &value, &error), c.read) << error;
        if (!c.read) {
            EXPECT_TRUE(value.isNull());
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(JsonTextTest, BoundedReaderRefusesPastItsBounds) {
    // The first bound is nesting depth, the second size in bytes, and both are inclusive. 98
    // letters and their two quotes make exactly 100 bytes and are read; 99 letters make 101 and
    // are refused. Size is judged before syntax, so 200 opening brackets count as too large, not
    // as malformed.
    const text::JsonBounds bounds{32, 100};
    const struct {
        const char* name;
        std::string text;
        text::JsonRead result;
    } cases[] = {
        {"at the depth", Nested(32), text::JsonRead::kOk},
        {"one level deeper", Nested(33), text::JsonRead::kTooDeep},
        {"objects count as arrays do", std::string(R"({"a":)") + Nested(32) + "}",
         text::JsonRead::kTooDeep},
        {"far deeper, in fewer bytes than the bound", Nested(50), text::JsonRead::kTooDeep},
        {"at the size", "\"" + std::string(98, 'x') + "\"", text::JsonRead::kOk},
        {"one byte larger", "\"" + std::string(99, 'x') + "\"", text::JsonRead::kTooLarge},
        {"larger, and not JSON either", std::string(200, '['), text::JsonRead::kTooLarge},
        {"not JSON", "{", text::JsonRead::kSyntax},
        {"the strict reader's rules", R"({"a": 1, "a": 2})", text::JsonRead::kSyntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value value = "left over";
        EXPECT_EQ(text::ReadBoundedJson(c.text, bounds, &value), c.result);
        if (c.result != text::JsonRead::kOk) {
            // Here a refusal leaves the caller's value as it was, unlike ReadJson, which nulls it.
            // Callers of the two readers cannot rely on the same state after a failure.
            EXPECT_EQ(value, "left over");
        }
    }
    // Far past the bound the reader stops early instead of recursing on.
    Json::Value value;
    // The size bound is raised to 1048576 bytes so that only the depth can be the ground for
    // refusal.
    EXPECT_EQ(text::ReadBoundedJson(Nested(100000), {32, 1 << 20}, &value),
              text::JsonRead::kTooDeep);
    // Containers count and scalars do not: the outer array, the object and the empty array make 3,
    // and the 1 beside them adds nothing. A bare scalar therefore has depth 0.
    EXPECT_EQ(text::JsonDepth(ParseJson(R"([{"a": []}, 1])")), 3);
    EXPECT_EQ(text::JsonDepth(Json::Value(1)), 0);
}

TEST(JsonTextTest, PrettyFormIsIndentedWithUtf8AsItIs) {
    const Json::Value value = ParseJson(R"({"name": "Grüße", "list": [1, {"a": null}]})");
    // Members come out in key order, as Json::Value keeps them, so "list" precedes "name" although
    // the source has them the other way round. No newline ends the text.
    EXPECT_EQ(text::WritePrettyJson(value),
              "{\n  \"list\" : \n  [\n    1,\n    {\n      \"a\" : null\n    }\n  ],\n"
              "  \"name\" : \"Grüße\"\n}");
    Json::Value back;
    ASSERT_TRUE(text::ReadJson(text::WritePrettyJson(value), &back));
    EXPECT_EQ(back, value);
}

// The escapes of a string literal, the only ones JSON requires.
TEST(JsonTextTest, StringLiteralEscapesWhatJsonRequires) {
    // The explicit length keeps the embedded NUL from ending the string: ten single bytes and the
    // two of é make 12. Byte 0x7f and the UTF-8 bytes pass through unescaped, while control bytes
    // below 0x20 do not.
    EXPECT_EQ(text::JsonString(std::string("a\"b\\c\n\x01\x1f\x7f\0é", 12)),
              "\"a\\\"b\\\\c\\n\\u0001\\u001f\x7f\\u0000é\"");
    EXPECT_EQ(text::JsonString(""), "\"\"");
}

TEST(JsonTextTest, HexDigitsBothWays) {
    std::string written;
    for (unsigned byte : {0x00u, 0x0Fu, 0xA5u, 0xFFu}) {
        // Each byte is appended as two lower-case digits with its leading zero kept, so 0x0F adds
        // "0f".
        text::AppendHexByte(static_cast<unsigned char>(byte), &written);
    }
    EXPECT_EQ(written, "000fa5ff");
    EXPECT_EQ(text::HexDigitValue('7'), 7);
    EXPECT_EQ(text::HexDigitValue('b'), 11);
    EXPECT_EQ(text::HexDigitValue('B'), 11);
    EXPECT_EQ(text::HexDigitValue('g'), -1);
    // The second argument is the index of the percent sign. Digits of either case give 2 * 16 + 15
    // = 0x2F; a missing digit, a non-hex digit or an index that is not on a percent sign gives -1.
    EXPECT_EQ(text::PercentEscapedByte("a%2Fb", 1), 0x2F);
    EXPECT_EQ(text::PercentEscapedByte("a%2f", 1), 0x2F);
    EXPECT_EQ(text::PercentEscapedByte("a%2", 1), -1);
    EXPECT_EQ(text::PercentEscapedByte("a%zz", 1), -1);
    EXPECT_EQ(text::PercentEscapedByte("a%2F", 0), -1);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
