// The JSON text of the host's answers: written once, on one line, with UTF-8
// text as it is, the way the client receives it.
#pragma once

#include <json/json.h>

#include <string>

namespace zirk {
namespace host {

// The one form of every answer the host gives, so that text kept from a
// response, an envelope put together around it and a body written from a
// tree read the same: the text JsonCpp's StreamWriter writes with
// {"indentation": "", "emitUTF8": true}, members in the tree's order,
// reals with 17 significant digits, text escaped only where JSON requires.
std::string WriteAnswerText(const Json::Value& value);

// Reads back text that WriteAnswerText wrote. False, with value null, when it
// is not one JSON value or nests deeper than the reader's limit; never throws.
// A whole number below 2^63 comes back as a signed integer, whatever kind it
// was written from.
bool ParseAnswerText(const std::string& text, Json::Value* value);

// {"data":DATA,"success":true}, exactly as WriteAnswerText writes that
// object, from the text of its data; room is left for one more character,
// the line end a server adds.
std::string SuccessEnvelopeText(const std::string& dataText);

}  // namespace host
}  // namespace zirk
