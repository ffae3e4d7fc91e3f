// The envelope of the host's answers as text, the way the client receives
// it, and as a tree for the callers that want one.
#pragma once

#include <json/json.h>

#include <string>

namespace zirk {
namespace host {

// {"data":DATA,"success":true}, exactly as text::WriteJson writes that
// object, from the text of its data; room is left for one more character,
// the line end a server adds.
std::string SuccessEnvelopeText(const std::string& dataText);
// {"error":{"code":N},"success":false}
std::string ErrorEnvelopeText(int code);

// The tree of an envelope's text: the call command, the traced call and the
// tests read answers this way. Null when the text is not JSON, which no
// envelope of the dispatcher is. A whole number below 2^63 comes back as a
// signed integer, whatever kind it was written from.
Json::Value ParseEnvelope(const std::string& envelopeText);

}  // namespace host
}  // namespace zirk
