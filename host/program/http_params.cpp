/*
 * Decodes form and query text into name-value pairs and gathers such fields, or the members of a
 * JSON body, into one parameter object. Both ways in end in add, so the rules on duplicates and on
 * the count hold across all that is fed to one collector. A false result leaves its reason in
 * error_, while parameters added before the failure stay in params_.
 */
#include "host/program/http_params.h"

#include "text/hex_digits.h"

namespace zirk {
namespace program {

namespace {

// Names are echoed in errors only while short enough to read.
std::string quotedName(const std::string& name) {
    // A name of 65 bytes or more is left out, and the message then reads "parameter is given
    // twice". The space before the quote belongs to the name for this reason.
    if (name.size() > 64) {
        return "";
    }
    return " \"" + name + "\"";
}

const char kTooDeepMessage[] = "JSON nested deeper than 32 levels";

}  // namespace

std::string DecodeFormComponent(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // For "a%20b" the escape at i = 1 gives a space; i += 2 and the loop's own step then land
        // on the 'b' at 4.
        const int escaped = text::PercentEscapedByte(text, i);
        if (escaped >= 0) {
            decoded += static_cast<char>(escaped);
            i += 2;
        } else {
            decoded += text[i] == '+' ? ' ' : text[i];
        }
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> ParseFormText(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    // With <= an empty text, or one that ends in '&', gives one more empty piece, which is
    // skipped. The last piece sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            // Splitting comes before decoding, and only the first '=' splits: "a%3Db=c=d" gives
            // the name "a=b" and the value "c=d".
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
    if (!IsCleanText(name)) {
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
    switch (text::ReadBoundedJson(body, kParamJsonBounds, &parsed)) {
        case text::JsonRead::kOk:
            break;
        case text::JsonRead::kTooDeep:
            return fail(400, kTooDeepMessage);
        case text::JsonRead::kTooLarge:
            return fail(413, "the request body is larger than 1 MB");
        case text::JsonRead::kSyntax:
            return fail(400, "the request body is not valid JSON");
    }
    if (!parsed.isObject()) {
        return fail(400, "the request body is not a JSON object");
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (!IsCleanText(it.name()) || !HasCleanTexts(*it)) {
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
    // Tested before the insert: with 63 held a new name still goes in, with 64 it is refused.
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
