// The HTTP server's decoding of what a client sends, before any module sees
// it: form and query text, field values (read as call's key=value words are),
// JSON bodies. Whatever comes in, what
// is handed on keeps the server's bounds (parameter count, nesting, clean
// UTF-8 text without NUL), and what is refused gets a short client error.
//
// Input: one byte for the kind ('f' form or query text, 'j' a JSON body,
// 'v' one field value; any other byte picks one by its value), then the text.
#include "host/program/http_params.h"

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/program/subcommand.h"
#include "text/hex_digits.h"
#include "text/json_text.h"

namespace {

using zirk::fuzz::Compact;
namespace program = zirk::program;
namespace text = zirk::text;

// An independent reading of well-formed UTF-8 (RFC 3629, table 3-7 of the
// Unicode standard), to hold the server's own check against.
bool wellFormedUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto in = [](unsigned char c, unsigned char low, unsigned char high) {
        return c >= low && c <= high;
    };
    while (p < end) {
        const unsigned char c = *p;
        size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c <= 0x7F) {
            ++p;
            continue;
        } else if (in(c, 0xC2, 0xDF)) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, low = 0xA0;
        } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
            need = 2;
        } else if (c == 0xED) {
            need = 2, high = 0x9F;
        } else if (c == 0xF0) {
            need = 3, low = 0x90;
        } else if (in(c, 0xF1, 0xF3)) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3, high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < need + 1 || !in(p[1], low, high)) {
            return false;
        }
        for (size_t k = 2; k <= need; ++k) {
            if (!in(p[k], 0x80, 0xBF)) {
                return false;
            }
        }
        p += need + 1;
    }
    return true;
}

bool cleanText(const std::string& text) {
    return text.find('\0') == std::string::npos && wellFormedUtf8(text);
}

// Every member name and string inside the value.
bool cleanTexts(const Json::Value& value) {
    if (value.isString()) {
        return cleanText(value.asString());
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!cleanText(it.name()) || !cleanTexts(*it)) {
                return false;
            }
        }
    } else if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (!cleanTexts(element)) {
                return false;
            }
        }
    }
    return true;
}

// The input, for messages.
std::string describe(const char* kind, const std::string& text) {
    return std::string(kind) + " " + Compact(Json::Value(text));
}

void checkRefusal(const program::ParamError& error, const char* kind, const std::string& text) {
    ZIRK_FUZZ_CHECK(error.status >= 400 && error.status < 500,
                    describe(kind, text) + ": status " + std::to_string(error.status));
    // The message is the server's own words: it never echoes a long input.
    ZIRK_FUZZ_CHECK(
        !error.message.empty() && error.message.size() < 160 && cleanText(error.message),
        describe(kind, text) + ": message " + error.message);
}

// What a collector hands on to the dispatcher.
void checkParams(const program::ParamCollector& collector, const char* kind,
                 const std::string& text) {
    const Json::Value& params = collector.Params();
    ZIRK_FUZZ_CHECK(params.isObject() && params.size() <= program::kMaxParams,
                    describe(kind, text) + " -> " + Compact(params));
    for (const Json::Value& value : params) {
        ZIRK_FUZZ_CHECK(text::JsonDepth(value) <= program::kMaxJsonDepth,
                        describe(kind, text) + " -> " + Compact(params));
    }
    ZIRK_FUZZ_CHECK(cleanTexts(params), describe(kind, text) + " -> " + Compact(params));
}

void fuzzForm(const std::string& text) {
    const auto fields = program::ParseFormText(text);
    program::ParamCollector collector;
    bool accepted = true;
    for (const auto& field : fields) {
        if (!collector.AddField(field.first, field.second)) {
            accepted = false;
            break;
        }
    }
    if (!accepted) {
        checkRefusal(collector.Error(), "form", text);
        return;
    }
    // A name given twice is refused, so every field is a parameter of its own.
    ZIRK_FUZZ_CHECK(collector.Params().size() == fields.size(), describe("form", text));
    checkParams(collector, "form", text);
}

void fuzzBody(const std::string& body) {
    program::ParamCollector collector;
    if (!collector.AddJsonBody(body)) {
        checkRefusal(collector.Error(), "body", body);
        return;
    }
    checkParams(collector, "body", body);
}

void fuzzValue(const std::string& text) {
    Json::Value value;
    program::ParamError error;
    if (!program::DecodeFieldValue(text, &value, &error)) {
        checkRefusal(error, "value", text);
        return;
    }
    ZIRK_FUZZ_CHECK(cleanText(text), describe("value", text) + " passed");
    ZIRK_FUZZ_CHECK(text::JsonDepth(value) <= program::kMaxJsonDepth && cleanTexts(value),
                    describe("value", text) + " -> " + Compact(value));
    // Only JSON texts are decoded: a number, a user named 1001, stays text.
    const bool jsonText = !text.empty() && (text[0] == '[' || text[0] == '{' || text[0] == '"');
    if (text == "true" || text == "false") {
        ZIRK_FUZZ_CHECK(value.isBool() && value.asBool() == (text == "true"),
                        describe("value", text));
    } else if (!jsonText) {
        ZIRK_FUZZ_CHECK(value.isString() && value.asString() == text,
                        describe("value", text) + " -> " + Compact(value));
    }

    // call reads the same text in a key=value word as the same value.
    Json::Value words;
    std::string wordError;
    ZIRK_FUZZ_CHECK(
        program::DecodeParams({"key=" + text}, &words, &wordError) && words["key"] == value,
        describe("value", text) + " as a word: " + wordError);

    // Each byte percent-encoded comes back as that byte.
    std::string encoded;
    for (const char byte : text) {
        encoded += '%';
        text::AppendHexByte(static_cast<unsigned char>(byte), &encoded);
    }
    ZIRK_FUZZ_CHECK(program::DecodeFormComponent(encoded) == text, describe("value", text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    ZIRK_FUZZ_CHECK(program::IsValidUtf8(text) == wellFormedUtf8(text),
                    "UTF-8 check of " + Compact(Json::Value(text)));
    Json::Value parsed;
    if (text::ReadBoundedJson(text, program::kParamJsonBounds, &parsed) == text::JsonRead::kOk) {
        ZIRK_FUZZ_CHECK(text::JsonDepth(parsed) <= program::kMaxJsonDepth,
                        "depth of " + Compact(parsed));
    }
    const uint8_t kind = data[0] == 'f' || data[0] == 'j' || data[0] == 'v'
                             ? data[0]
                             : static_cast<uint8_t>("fjv"[data[0] % 3]);
    switch (kind) {
        case 'f':
            fuzzForm(text);
            break;
        case 'j':
            fuzzBody(text);
            break;
        default:
            fuzzValue(text);
            break;
    }
    return 0;
}
