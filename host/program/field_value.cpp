/*
 * Turns a parameter given as text into a JSON value and checks that its text can be handed on.
 * DecodeFieldValue tests the raw text first, then picks boolean, JSON or plain text, and tests the
 * strings of decoded JSON again. IsCleanText and IsValidUtf8 do the byte checks for it and for
 * CheckQueryField, which serves fields that stay text.
 */
#include "host/program/field_value.h"

#include "host/program/http_params.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

namespace {

const char kTooDeepMessage[] = "JSON nested deeper than 32 levels";

}  // namespace

// A text handed on to a module must also survive as a C string.
bool IsCleanText(const std::string& text) {
    return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

// JsonCpp turns a lone \uDC00 escape into bytes that are not UTF-8, and
// \u0000 into a NUL.
bool HasCleanTexts(const Json::Value& value) {
    // Recurses one call per nesting level, so the stack used grows with the depth of the value.
    // DecodeFieldValue calls this only on values that ReadBoundedJson has accepted.
    if (value.isString()) {
        return IsCleanText(value.asString());
    }
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (!HasCleanTexts(element)) {
                return false;
            }
        }
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!IsCleanText(it.name()) || !HasCleanTexts(*it)) {
                return false;
            }
        }
    }
    // Numbers, booleans and null carry no text, and neither do empty arrays and objects.
    return true;
}

// Rebuilds each code point from its bytes: the lead byte gives the length, the first bits and the
// smallest code point that needs this length; each further byte adds six bits. E2 82 AC goes 0x2,
// 0x82, 0x20AC, which is above 0x800 and passes. Empty text is valid.
bool IsValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned int codePoint = 0;
        unsigned int lowest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            lowest = 0x10000;
        } else {
            // A continuation byte with no lead (80 to BF), or F8 and above.
            return false;
        }
        // Must come before the loop below, which reads length - 1 bytes past the lead. i is less
        // than size here, so the subtraction cannot wrap.
        if (size - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // C0 AF decodes to 0x2F, below 0x80, so it is an overlong "/" and refused. ED A0 80 gives
        // the surrogate 0xD800, and F4 90 80 80 gives 0x110000, above the last code point.
        if (codePoint < lowest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool DecodeFieldValue(const std::string& text, Json::Value* value, ParamError* error) {
    if (!IsCleanText(text)) {
        *error = ParamError{400, "a parameter value is not valid UTF-8 text"};
        return false;
    }
    // Only these exact spellings are booleans; "True" and "1" stay text.
    if (text == "true" || text == "false") {
        *value = Json::Value(text == "true");
        return true;
    }
    // A number is left out on purpose of this test, so 1001 stays the text "1001". A leading blank
    // also makes the value plain text.
    if (!text.empty() && (text[0] == '[' || text[0] == '{' || text[0] == '"')) {
        Json::Value decoded;
        switch (text::ReadBoundedJson(text, kParamJsonBounds, &decoded)) {
            case text::JsonRead::kOk:
                // The raw text passed the check above, but escapes inside the JSON can still
                // produce NUL or broken UTF-8, so the decoded strings are checked anew.
                if (!HasCleanTexts(decoded)) {
                    *error = ParamError{400, "a parameter value is not valid UTF-8 text"};
                    return false;
                }
                *value = std::move(decoded);
                return true;
            case text::JsonRead::kTooDeep:
                *error = ParamError{400, kTooDeepMessage};
                return false;
            case text::JsonRead::kTooLarge:
            // Not an error: the value falls through to plain text, so "[draft" is the seven...
            // text as typed.
            case text::JsonRead::kSyntax:
                break;
        }
    }
    *value = Json::Value(text);
    return true;
}

bool CheckQueryField(const std::string& name, const std::string& text, std::string* error) {
    // The module reads names as C strings; such a text would name another
    // account or volume than the one asked for.
    if (!IsValidUtf8(name)) {
        *error = "a field name is not valid UTF-8 text";
        return false;
    }
    // The name has been checked by now and can be quoted in the message.
    if (!IsCleanText(text)) {
        *error = "\"" + name + "\" is not valid UTF-8 text without NUL";
        return false;
    }
    return true;
}

}  // namespace program
}  // namespace zirk
