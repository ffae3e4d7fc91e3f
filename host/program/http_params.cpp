#include "host/program/http_params.h"

#include <memory>

namespace zirk {
namespace program {

namespace {

// A text handed on to a module must also survive as a C string.
bool isCleanText(const std::string& text) {
    return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

// Every string and member name inside a decoded value; JsonCpp turns a lone
// \uDC00 escape into bytes that are not UTF-8, and \u0000 into a NUL.
bool hasCleanTexts(const Json::Value& value) {
    if (value.isString()) {
        return isCleanText(value.asString());
    }
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            if (!hasCleanTexts(element)) {
                return false;
            }
        }
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!isCleanText(it.name()) || !hasCleanTexts(*it)) {
                return false;
            }
        }
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Names are echoed in errors only while short enough to read.
std::string quotedName(const std::string& name) {
    if (name.size() > 64) {
        return "";
    }
    return " \"" + name + "\"";
}

const char kTooDeepMessage[] = "JSON nested deeper than 32 levels";

}  // namespace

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
            return false;
        }
        if (size - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        if (codePoint < lowest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

JsonParse ParseJsonBounded(const std::string& text, Json::Value* value) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    // JsonCpp's own bound (1000 by default) lies past what the stack takes,
    // and it throws rather than fails; the exact bound is checked below.
    builder["stackLimit"] = kMaxJsonDepth + 2;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            return JsonParse::kSyntax;
        }
    } catch (const Json::RuntimeError&) {
        return JsonParse::kTooDeep;
    } catch (const Json::Exception&) {
        return JsonParse::kSyntax;
    }
    if (JsonDepth(parsed) > kMaxJsonDepth) {
        return JsonParse::kTooDeep;
    }
    *value = std::move(parsed);
    return JsonParse::kOk;
}

int JsonDepth(const Json::Value& value) {
    if (!value.isArray() && !value.isObject()) {
        return 0;
    }
    int deepest = 0;
    for (const Json::Value& element : value) {
        const int depth = JsonDepth(element);
        if (depth > deepest) {
            deepest = depth;
        }
    }
    return deepest + 1;
}

bool DecodeFieldValue(const std::string& text, Json::Value* value, ParamError* error) {
    if (!isCleanText(text)) {
        *error = ParamError{400, "a parameter value is not valid UTF-8 text"};
        return false;
    }
    if (text == "true" || text == "false") {
        *value = Json::Value(text == "true");
        return true;
    }
    if (!text.empty() && (text[0] == '[' || text[0] == '{' || text[0] == '"')) {
        Json::Value decoded;
        switch (ParseJsonBounded(text, &decoded)) {
            case JsonParse::kOk:
                if (!hasCleanTexts(decoded)) {
                    *error = ParamError{400, "a parameter value is not valid UTF-8 text"};
                    return false;
                }
                *value = std::move(decoded);
                return true;
            case JsonParse::kTooDeep:
                *error = ParamError{400, kTooDeepMessage};
                return false;
            case JsonParse::kSyntax:
                break;
        }
    }
    *value = Json::Value(text);
    return true;
}

std::string DecodeFormComponent(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> ParseFormText(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            if (equals == std::string::npos) {
                fields.emplace_back(DecodeFormComponent(piece), "");
            } else {
                fields.emplace_back(DecodeFormComponent(piece.substr(0, equals)),
                                    DecodeFormComponent(piece.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return fields;
}

bool ParamCollector::AddField(const std::string& name, const std::string& text) {
    if (!isCleanText(name)) {
        return fail(400, "a parameter name is not valid UTF-8 text");
    }
    Json::Value value;
    if (!DecodeFieldValue(text, &value, &error_)) {
        return false;
    }
    return add(name, std::move(value));
}

bool ParamCollector::AddJsonBody(const std::string& body) {
    if (!IsValidUtf8(body)) {
        return fail(400, "the request body is not valid UTF-8");
    }
    Json::Value parsed;
    switch (ParseJsonBounded(body, &parsed)) {
        case JsonParse::kOk:
            break;
        case JsonParse::kTooDeep:
            return fail(400, kTooDeepMessage);
        case JsonParse::kSyntax:
            return fail(400, "the request body is not valid JSON");
    }
    if (!parsed.isObject()) {
        return fail(400, "the request body is not a JSON object");
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (!isCleanText(it.name()) || !hasCleanTexts(*it)) {
            return fail(400, "a parameter is not valid UTF-8 text");
        }
        if (!add(it.name(), *it)) {
            return false;
        }
    }
    return true;
}

bool ParamCollector::add(const std::string& name, Json::Value value) {
    if (params_.isMember(name)) {
        return fail(400, "parameter" + quotedName(name) + " is given twice");
    }
    if (params_.size() >= kMaxParams) {
        return fail(400, "more than 64 parameters");
    }
    params_[name] = std::move(value);
    return true;
}

bool ParamCollector::fail(int status, std::string message) {
    error_ = ParamError{status, std::move(message)};
    return false;
}

Json::Value ErrorBody(int code, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["success"] = false;
    body["error"]["code"] = code;
    body["error"]["message"] = message;
    return body;
}

}  // namespace program
}  // namespace zirk
