/*
 * Decides from a request's head whether the server goes on with it. Admit runs its checks in a
 * fixed order and returns the first refusal, with status, message and sometimes the methods
 * allowed; status 0 admits. Target, method and framing are checked for every path, while Host,
 * origin, token and client header matter only for protected ones. The functions keep no state, so
 * the answer depends on the head and the rules alone.
 */
#include "host/program/http_admission.h"

#include <boost/beast/core/string.hpp>

#include "host/program/access_token.h"
#include "host/program/api_route.h"
#include "host/program/host_endpoints.h"
#include "host/program/http_params.h"
#include "host/program/listen_rules.h"
#include "text/hex_digits.h"

namespace zirk {
namespace program {

const char kClientHeader[] = "X-Requested-With";

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// Strips spaces and tabs, the blanks HTTP allows around a field value. Text of blanks alone
// becomes empty.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A template so that a header can be named by Beast's enum or by text such as kClientHeader. A
// missing header and an empty one both give ""; callers that must tell them apart, or care about
// repeats, use count().
template <typename Name>
std::string field(const RequestHead& head, Name name) {
    const auto found = head.find(name);
    return found == head.end() ? std::string() : std::string(found->value());
}

// status must not be 0, which would read as admitted.
Admission refuse(int status, const std::string& message, const std::string& allow = "") {
    Admission admission;
    admission.status = status;
    admission.message = message;
    admission.allow = allow;
    return admission;
}

// Framing the transport is left to read: one length or "chunked", a body
// only where one is taken, nothing compressed.
Admission checkFraming(const RequestHead& head) {
    const bool post = head.method() == http::verb::post;
    if (head.count(http::field::content_encoding) > 0) {
        return refuse(415, "compressed request bodies are not accepted");
    }
    // With two lengths, two readers of the same bytes could disagree on where the body ends.
    if (head.count(http::field::content_length) > 1) {
        return refuse(400, "the request has more than one Content-Length");
    }
    const size_t encodings = head.count(http::field::transfer_encoding);
    // Exactly one header whose whole value is "chunked" counts; "gzip, chunked" gets the 501
    // below.
    const bool chunked =
        encodings == 1 && iequals(trim(field(head, http::field::transfer_encoding)), "chunked");
    if (encodings > 0 && !chunked) {
        return refuse(501, StatusMessage(501));
    }
    const std::string lengthText = field(head, http::field::content_length);
    // The parser has checked that a length is digits.
    const bool hasLength = !lengthText.empty();
    // A length of zeros only means no body, so a GET with "Content-Length: 0" passes.
    const bool hasBody =
        chunked || (hasLength && lengthText.find_first_not_of('0') != std::string::npos);
    if (!post && hasBody) {
        return refuse(400, "only a POST request carries a body");
    }
    // Even a POST with nothing to send must say so, with "Content-Length: 0".
    if (post && !chunked && !hasLength) {
        return refuse(411, StatusMessage(411));
    }
    // The digit count is tested first: at most eight digits reach std::stoull, so the conversion
    // cannot overflow or throw.
    if (hasLength && (lengthText.size() > 8 || std::stoull(lengthText) > kMaxBodyBytes)) {
        return refuse(413, StatusMessage(413));
    }
    const auto expect = head.find(http::field::expect);
    if (expect != head.end() && !iequals(trim(std::string(expect->value())), "100-continue")) {
        return refuse(417, StatusMessage(417));
    }
    return Admission();
}

}  // namespace

// Cuts the query off before decoding, so an escaped "%3F" becomes a "?" within the path instead of
// starting a query. Decoding happens once: "%252F" gives "%2F", not "/". A "%" that starts no
// valid escape is kept as it is.
std::string TargetPath(const std::string& target) {
    const std::string raw = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const int escaped = text::PercentEscapedByte(raw, i);
        if (escaped >= 0) {
            path += static_cast<char>(escaped);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    return path;
}

std::string TargetQuery(const std::string& target) {
    const size_t question = target.find('?');
    return question == std::string::npos ? "" : target.substr(question + 1);
}

// The slash belongs to the prefix: "/api/x" is protected, "/apix" is a page path. The path must be
// decoded already.
bool IsProtectedPath(const std::string& path) {
    return path == "/api" || path.compare(0, 5, "/api/") == 0 || path.compare(0, 6, "/host/") == 0;
}

// Drops the port before comparing: "localhost:8080" becomes "localhost", and "[::1]:8080" becomes
// "::1". The brackets are handled first because an IPv6 address has colons of its own.
bool IsLoopbackHost(const std::string& hostHeader) {
    std::string host = trim(hostHeader);
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            host.resize(colon);
        }
    }
    return lower(host) == "localhost" || IsLoopbackAddress(host);
}

// A request with neither header passes, as programs other than browsers usually send none; those
// are held by the token or the client header in Admit. Values such as "same-origin" and "none"
// pass the first test.
bool FromOwnOrigin(const RequestHead& head) {
    const auto sites = head.equal_range("Sec-Fetch-Site");
    for (auto site = sites.first; site != sites.second; ++site) {
        const std::string value = lower(trim(std::string(site->value())));
        if (value == "cross-site" || value == "same-site") {
            return false;
        }
    }
    const size_t origins = head.count(http::field::origin);
    if (origins == 0) {
        return true;
    }
    const std::string host = trim(field(head, http::field::host));
    return origins == 1 && !host.empty() &&
           lower(trim(field(head, http::field::origin))) == "http://" + lower(host);
}

bool BearerMatches(const RequestHead& head, const std::string& token) {
    // A repeated header is refused outright, so there is no question of which one counts.
    if (head.count(http::field::authorization) != 1) {
        return false;
    }
    const std::string value = trim(field(head, http::field::authorization));
    // "bearer " has seven characters; the size test makes sure a token follows it.
    return value.size() > 7 && iequals(value.substr(0, 7), "bearer ") &&
           TokensEqual(trim(value.substr(7)), token);
}

Admission Admit(const RequestHead& head, const AdmissionRules& rules) {
    const std::string target(head.target());
    if (target.size() > kMaxTargetBytes) {
        return refuse(414, StatusMessage(414));
    }
    if (target.empty() || target[0] != '/') {
        return refuse(400, StatusMessage(400));
    }
    const http::verb method = head.method();
    if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
        return refuse(405, StatusMessage(405), "GET, HEAD, POST");
    }
    const Admission framing = checkFraming(head);
    if (!framing.Admitted()) {
        return framing;
    }
    // The checks below see the decoded path, so "/%61pi/x" is protected just as "/api/x" is.
    const std::string path = TargetPath(target);
    if (!IsProtectedPath(path)) {
        if (method == http::verb::post) {
            return refuse(405, StatusMessage(405), "GET, HEAD");
        }
        return Admission();
    }
    // Without a token the Host header is what keeps pages of other sites,
    // which a rebound DNS name may point here, from calling the API.
    if (rules.noAuth && !IsLoopbackHost(field(head, http::field::host))) {
        return refuse(403, "the Host header does not name this machine");
    }
    if (!FromOwnOrigin(head)) {
        return refuse(403, "requests from pages of other origins are refused");
    }
    if (!rules.noAuth && !BearerMatches(head, rules.token)) {
        return refuse(401, StatusMessage(401));
    }
    // A header that is present but blank counts as missing.
    if (rules.noAuth && trim(field(head, kClientHeader)).empty()) {
        return refuse(
            403, std::string("a call without access token needs the ") + kClientHeader + " header");
    }
    // HEAD never runs a method or reads the store.
    if (method == http::verb::head) {
        return refuse(405, StatusMessage(405), "GET, POST");
    }
    std::string api;
    int version = 0;
    std::string name;
    // Methods that change data need POST, so that following a link cannot trigger them; the others
    // take GET or POST. A protected path that names no method, such as "/host/events", takes GET
    // only.
    if (ParseApiPath(path, &api, &version, &name)) {
        if (ChangesState(api, name) && method != http::verb::post) {
            return refuse(405, "this method changes data and is taken by POST only", "POST");
        }
    } else if (method == http::verb::post) {
        return refuse(405, StatusMessage(405), "GET");
    }
    return Admission();
}

}  // namespace program
}  // namespace zirk
