#include "text/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include "text/hex_digits.h"

namespace zirk {
namespace text {

namespace {

// JsonCpp's strict mode but for its root rule: a text may be any value.
// Past stackLimit levels JsonCpp throws rather than fails.
bool readStrict(const std::string& text, unsigned stackLimit, Json::Value* value,
                std::string* error, bool* tooDeep) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["stackLimit"] = stackLimit;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), value, &errors)) {
            return true;
        }
    } catch (const Json::RuntimeError& e) {
        *tooDeep = true;
        errors = e.what();
    } catch (const Json::Exception& e) {
        errors = e.what();
    }
    if (error) {
        *error = errors;
    }
    return false;
}

// Deep enough for any value this system writes; the reader recurses once a
// level, so the bound also bounds its stack.
constexpr unsigned kReadDepth = 1000;

}  // namespace

bool ReadJson(const std::string& text, Json::Value* value, std::string* error) {
    Json::Value parsed;
    bool tooDeep = false;
    if (!readStrict(text, kReadDepth, &parsed, error, &tooDeep)) {
        *value = Json::Value();
        return false;
    }
    *value = std::move(parsed);
    return true;
}

JsonRead ReadBoundedJson(const std::string& text, const JsonBounds& bounds, Json::Value* value) {
    if (text.size() > bounds.bytes) {
        return JsonRead::kTooLarge;
    }
    // JsonCpp counts its levels in its own way; its limit is set just past
    // the bound and the exact depth is checked on the tree.
    Json::Value parsed;
    bool tooDeep = false;
    if (!readStrict(text, static_cast<unsigned>(std::max(bounds.depth, 0)) + 2, &parsed, nullptr,
                    &tooDeep)) {
        return tooDeep ? JsonRead::kTooDeep : JsonRead::kSyntax;
    }
    if (JsonDepth(parsed) > bounds.depth) {
        return JsonRead::kTooDeep;
    }
    *value = std::move(parsed);
    return JsonRead::kOk;
}

int JsonDepth(const Json::Value& value) {
    if (!value.isArray() && !value.isObject()) {
        return 0;
    }
    int deepest = 0;
    for (const Json::Value& element : value) {
        deepest = std::max(deepest, JsonDepth(element));
    }
    return deepest + 1;
}

void AppendJsonString(const char* begin, const char* end, std::string* out) {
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
                AppendHexByte(byte, out);
        }
    }
    out->append(plain, end);
    out->push_back('"');
}

std::string JsonString(const std::string& text) {
    std::string out;
    AppendJsonString(text.data(), text.data() + text.size(), &out);
    return out;
}

namespace {

template <class Integer>
void appendNumber(Integer number, std::string* out) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    out->append(digits, end.ptr);
}

// As JsonCpp writes a real: printf's %.17g, which to_chars gives exactly and
// several times faster, and a point added to a whole number so that it
// reads back as a real.
void appendReal(double real, std::string* out) {
    if (!std::isfinite(real)) {
        out->append("null");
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

}  // namespace

// JsonCpp's StreamWriter writes this same text, but it copies every
// object's member names and looks each member up again by name, and sends
// every token through a stream: for a large answer that cost more than a
// copy of its tree. Comments, which nothing here writes, are left out.
void AppendJson(const Json::Value& value, std::string* out) {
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
                AppendJsonString(begin, end, out);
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
                AppendJson(*it, out);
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
                AppendJsonString(begin, end, out);
                out->push_back(':');
                AppendJson(*it, out);
            }
            out->push_back('}');
            break;
        }
    }
}

std::string WriteJson(const Json::Value& value) {
    std::string text;
    AppendJson(value, &text);
    return text;
}

namespace {

bool holdsNonFinite(const Json::Value& value) {
    if (value.type() == Json::realValue) {
        return !std::isfinite(value.asDouble());
    }
    for (const Json::Value& element : value) {
        if (holdsNonFinite(element)) {
            return true;
        }
    }
    return false;
}

// JsonCpp's writer would give an infinity as 1e+9999, which no strict
// reader takes back.
void nullNonFinite(Json::Value* value) {
    if (value->type() == Json::realValue && !std::isfinite(value->asDouble())) {
        *value = Json::Value();
        return;
    }
    for (Json::Value& element : *value) {
        nullNonFinite(&element);
    }
}

}  // namespace

std::string WritePrettyJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    if (!holdsNonFinite(value)) {
        return Json::writeString(builder, value);
    }
    Json::Value finite = value;
    nullNonFinite(&finite);
    return Json::writeString(builder, finite);
}

}  // namespace text
}  // namespace zirk
