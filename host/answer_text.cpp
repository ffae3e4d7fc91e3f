#include "host/answer_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

namespace zirk {
namespace host {

namespace {

void appendQuoted(const char* begin, const char* end, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    const char* plain = begin;
    for (const char* c = begin; c != end; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out->append(plain, c);
        plain = c + 1;
        switch (byte) {
            case '"':
                out->append("\\\"");
                break;
            case '\\':
                out->append("\\\\");
                break;
            case '\b':
                out->append("\\b");
                break;
            case '\f':
                out->append("\\f");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            case '\t':
                out->append("\\t");
                break;
            default:
                out->append("\\u00");
                out->push_back(kHex[byte >> 4]);
                out->push_back(kHex[byte & 0x0F]);
        }
    }
    out->append(plain, end);
    out->push_back('"');
}

template <class Integer>
void appendNumber(Integer number, std::string* out) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    out->append(digits, end.ptr);
}

// As JsonCpp writes a real: printf's %.17g, which to_chars gives exactly and
// several times faster; a point added to a whole number so that it reads
// back as a real; no number for what JSON has none.
void appendReal(double real, std::string* out) {
    if (std::isnan(real)) {
        out->append("null");
        return;
    }
    if (std::isinf(real)) {
        out->append(real < 0 ? "-1e+9999" : "1e+9999");
        return;
    }
    char digits[40];
    const std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, real, std::chars_format::general, 17);
    out->append(digits, end.ptr);
    if (std::find_if(digits, end.ptr, [](char c) { return c == '.' || c == 'e'; }) == end.ptr) {
        out->append(".0");
    }
}

// JsonCpp's StreamWriter with {"indentation": "", "emitUTF8": true} writes
// this very text, but it copies every object's member names and looks each
// member up again by name, and sends every token through a stream: for a
// large answer that cost more than a copy of its tree. Comments, which no
// answer carries, are left out.
void appendValue(const Json::Value& value, std::string* out) {
    switch (value.type()) {
        case Json::nullValue:
            out->append("null");
            break;
        case Json::intValue:
            appendNumber(value.asLargestInt(), out);
            break;
        case Json::uintValue:
            appendNumber(value.asLargestUInt(), out);
            break;
        case Json::realValue:
            appendReal(value.asDouble(), out);
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end)) {
                appendQuoted(begin, end, out);
            }
            break;
        }
        case Json::booleanValue:
            out->append(value.asBool() ? "true" : "false");
            break;
        case Json::arrayValue: {
            // Elements by iterator, as an index is a lookup of its own. An
            // array keeps only the elements assigned; those it skipped are
            // written as null, as its size counts them.
            out->push_back('[');
            Json::ArrayIndex next = 0;
            for (auto it = value.begin(); it != value.end(); ++it, ++next) {
                for (; next < it.index(); ++next) {
                    out->append(next > 0 ? ",null" : "null");
                }
                if (next > 0) {
                    out->push_back(',');
                }
                appendValue(*it, out);
            }
            out->push_back(']');
            break;
        }
        case Json::objectValue: {
            out->push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) {
                    out->push_back(',');
                }
                first = false;
                const char* end = nullptr;
                const char* begin = it.memberName(&end);
                appendQuoted(begin, end, out);
                out->push_back(':');
                appendValue(*it, out);
            }
            out->push_back('}');
            break;
        }
    }
}

}  // namespace

std::string WriteAnswerText(const Json::Value& value) {
    std::string text;
    appendValue(value, &text);
    return text;
}

namespace {

bool parse(const std::string& text, bool specialFloats, Json::Value* value) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = specialFloats;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), value, &errors);
    } catch (const std::exception&) {
        // The reader throws past its nesting limit.
        return false;
    }
}

bool endsNumber(char c) {
    return c == ',' || c == ']' || c == '}';
}

// The writer gives an infinite real as 1e+9999, which the reader takes for a
// number out of range; it reads the word Infinity instead. Only numbers are
// rewritten, never text inside a string.
std::string withInfinityWords(const std::string& text) {
    static const char kWritten[] = "1e+9999";
    const size_t length = sizeof kWritten - 1;
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        const char before = i == 0 ? ',' : text[i - 1];
        const size_t after = i + length;
        if (text.compare(i, length, kWritten) == 0 &&
            (before == '-' || before == ':' || before == '[' || endsNumber(before)) &&
            (after == text.size() || endsNumber(text[after]))) {
            out.append("Infinity");
            i = after - 1;
            continue;
        }
        inString = c == '"';
        out.push_back(c);
    }
    return out;
}

}  // namespace

bool ParseAnswerText(const std::string& text, Json::Value* value) {
    *value = Json::Value();
    if (parse(text, false, value)) {
        return true;
    }
    *value = Json::Value();
    if (text.find("1e+9999") != std::string::npos && parse(withInfinityWords(text), true, value)) {
        return true;
    }
    *value = Json::Value();
    return false;
}

std::string SuccessEnvelopeText(const std::string& dataText) {
    static const char kHead[] = "{\"data\":";
    static const char kTail[] = ",\"success\":true}";
    std::string text;
    text.reserve(sizeof kHead - 1 + dataText.size() + sizeof kTail - 1 + 1);
    text.append(kHead, sizeof kHead - 1);
    text.append(dataText);
    text.append(kTail, sizeof kTail - 1);
    return text;
}

}  // namespace host
}  // namespace zirk
