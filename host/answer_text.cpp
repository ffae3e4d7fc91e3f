/*
 * Builds the text of an answer's envelope and reads one back. The success path only joins strings,
 * so dataText must already be one complete JSON value.
 */
#include "host/answer_text.h"

#include "text/json_text.h"

namespace zirk {
namespace host {

std::string SuccessEnvelopeText(const std::string& dataText) {
    static const char kHead[] = "{\"data\":";
    static const char kTail[] = ",\"success\":true}";
    std::string text;
    // Each sizeof counts a closing NUL, hence the -1; for data "null" this is 8 + 4 + 16 + 1 = 29.
    text.reserve(sizeof kHead - 1 + dataText.size() + sizeof kTail - 1 + 1);
    text.append(kHead, sizeof kHead - 1);
    text.append(dataText);
    text.append(kTail, sizeof kTail - 1);
    return text;
}

std::string ErrorEnvelopeText(int code) {
    Json::Value envelope(Json::objectValue);
    envelope["success"] = false;
    envelope["error"]["code"] = code;
    return text::WriteJson(envelope);
}

Json::Value ParseEnvelope(const std::string& envelopeText) {
    Json::Value envelope;
    text::ReadJson(envelopeText, &envelope);
    return envelope;
}

}  // namespace host
}  // namespace zirk
