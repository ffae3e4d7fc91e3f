/*
 * Builds replies whose bodies are JSON text, leaving the content type at its default. Refusal
 * wraps a message in the error object and goes through the JSON form of JsonReply, which goes
 * through the text form. StatusMessage supplies fixed wording for callers that have nothing more
 * specific to say.
 */
#include "host/program/http_reply.h"

#include "host/program/http_params.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

Reply JsonReply(int status, std::string text) {
    Reply reply;
    reply.status = status;
    text += '\n';
    reply.body = std::move(text);
    return reply;
}

Reply JsonReply(int status, const Json::Value& body) {
    return JsonReply(status, text::WriteJson(body));
}

Reply Refusal(int status, const std::string& message) {
    // The status serves as the error code too, so a 404 reply also carries 404 in its body.
    return JsonReply(status, ErrorBody(status, message));
}

const char* StatusMessage(int status) {
    switch (status) {
        case 400:
            return "the request is not understood";
        case 401:
            return "the access token is missing or wrong";
        case 403:
            return "the request is forbidden";
        case 404:
            return "no such path";
        case 405:
            return "the method is not allowed here";
        case 411:
            return "the request body needs a length";
        case 413:
            return "the request body is larger than 1 MiB";
        case 414:
            return "the request line is too long";
        case 415:
            return "the request body is neither JSON nor form fields";
        case 417:
            return "the expectation is not supported";
        case 431:
            return "the request line and headers are larger than 64 KiB";
        case 501:
            return "the request's transfer encoding is not supported";
        case 503:
            return "the server is busy or stopping; try again";
        default:
            // An unlisted 502 is worded as a failure of the server, an unlisted 409 as a refusal,
            // so the result is never null.
            return status >= 500 ? "the server failed to answer" : "the request is refused";
    }
}

}  // namespace program
}  // namespace zirk
