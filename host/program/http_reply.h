// What the server's routes answer, apart from how it travels: a status, a
// body and its type. The transport adds the headers every answer carries.
#pragma once

#include <json/json.h>

#include <string>

namespace zirk {
namespace program {

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // For 405: the methods the path takes.
    std::string allow;
};

// One request as the routes see it, once admitted and read whole.
struct HttpRequest {
    std::string method;  // GET or POST (HEAD is answered as GET without its body)
    std::string path;    // percent-decoded
    std::string query;   // as sent, after "?"
    std::string contentType;
    std::string body;
};

// The body is taken, not copied: an answer can be megabytes.
Reply JsonReply(int status, std::string text);
Reply JsonReply(int status, const Json::Value& body);
// {"success": false, "error": {"code": status, "message": message}}
Reply Refusal(int status, const std::string& message);
// The server's own words for a status.
const char* StatusMessage(int status);

}  // namespace program
}  // namespace zirk
