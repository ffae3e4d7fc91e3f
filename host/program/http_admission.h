// What the server decides from a request's head alone, before its body is
// read or anything runs: framing, method, the access token, the Host and the
// origin of the request. Pure functions, tested without sockets.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

namespace zirk {
namespace program {

using RequestHead = boost::beast::http::request_header<>;

// A request target (path and query) longer than this is refused.
constexpr size_t kMaxTargetBytes = 8 * 1024;

// A header that a form or an image of another site cannot send, and that a
// script of another origin can send only after a preflight the server
// refuses. Calls of a server without token must carry it.
extern const char kClientHeader[];

struct AdmissionRules {
    std::string token;  // empty only with noAuth
    bool noAuth = false;
};

struct Admission {
    int status = 0;  // 0: admitted
    std::string message;
    std::string allow;  // for 405: the methods the path takes
    bool Admitted() const { return status == 0; }
};

// The path of a target, percent-decoded ("%2F" becomes "/", "+" stays), and
// what follows "?".
std::string TargetPath(const std::string& target);
std::string TargetQuery(const std::string& target);

// The API and the host's endpoints: /api, /api/..., /host/... They need the
// token; the page's files hold no secret and do not.
bool IsProtectedPath(const std::string& path);

// A Host header that names this machine: localhost or a loopback address.
bool IsLoopbackHost(const std::string& host);

// Neither Origin nor Sec-Fetch-Site says the request comes from a page of
// another origin: an Origin present must be "http://" and the Host, and a
// Sec-Fetch-Site of "cross-site" or "same-site" (another port of this
// machine is same-site) is refused.
bool FromOwnOrigin(const RequestHead& head);

// One Authorization header, "Bearer <token>" (the scheme in any case).
bool BearerMatches(const RequestHead& head, const std::string& token);

Admission Admit(const RequestHead& head, const AdmissionRules& rules);

}  // namespace program
}  // namespace zirk
