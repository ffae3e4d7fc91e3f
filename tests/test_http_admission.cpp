// What the server decides from a request's head alone, without sockets:
// framing, methods, the token, the Host and the origin.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/program/http_admission.h"

namespace zirk {
namespace testing {
namespace {

namespace http = boost::beast::http;
using program::Admission;
using program::AdmissionRules;
using program::RequestHead;

const char kToken[] = "0123456789abcdef0123456789abcdef";
// The complete Authorization value. The scheme word is matched without regard to case, as the row
// with "bearer" shows.
const std::string kBearer = std::string("Bearer ") + kToken;

// Builds a parsed request head in memory, so a case can hold combinations of fields without a
// connection or a parser in between.
RequestHead Head(http::verb method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
    RequestHead head;
    head.method(method);
    head.target(target);
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    head.version(11);
    for (const auto& field : fields) {
        // insert keeps fields of the same name side by side, where set would replace the earlier
        // one. The rows with the token twice and with two lengths depend on that.
        head.insert(field.first, field.second);
    }
    return head;
}

TEST(HttpAdmissionTest, HeadsAreAdmittedOrRefusedByRule) {
    // A status of 0 stands for an admitted request, any other is the HTTP status of the refusal.
    // The allow member is the list of methods expected with a 405 and is empty in all other rows.
    struct AdmissionCase {
        const char* name;
        bool noAuth;
        http::verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        const char* allow;
    };
    const std::string get = "/api/ZIRK.Core.Quota/1/get?name=alice";
    const std::string set = "/api/ZIRK.Core.Quota/1/set";
    const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", kBearer}};
    // Puts the token ahead of a row's own fields, so a row about framing or origin is not refused
    // with 401 before its rule is reached. It takes the list by value and can therefore extend it
    // in place.
    const auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.begin(), token.begin(), token.end());
        return more;
    };
    // Some rows also pin which rule wins: OPTIONS without a token gives 405, not 401. The allowed
    // methods depend on the target, with POST alone for set but GET and POST for get. Origin must
    // match Host including the port, so 9999 against 8080 is 403. The limits are tested at their
    // edges or just past them: 1048576 bytes is exactly 1 MiB and passes, 1048577 is 413, and the
    // slash plus 8200 letters makes 8201 bytes, over the 8192 of 8 KiB. Two lengths are refused
    // even when equal.
    const AdmissionCase cases[] = {
        {"a get with the token", false, http::verb::get, get, token, 0, ""},
        {"a set by POST with a length", false, http::verb::post, set,
         with({{"Content-Length", "2"}}), 0, ""},
        {"a set by POST, chunked", false, http::verb::post, set,
         with({{"Transfer-Encoding", "chunked"}}), 0, ""},
        {"a page file without token", false, http::verb::get, "/app.js", {}, 0, ""},
        {"HEAD of a page file", false, http::verb::head, "/", {}, 0, ""},
        {"no token", false, http::verb::get, get, {}, 401, ""},
        {"the token in a cookie",
         false,
         http::verb::get,
         get,
         {{"Cookie", std::string("zirk_webapi_token=") + kToken}},
         401,
         ""},
        {"the token twice", false, http::verb::get, get, with({{"Authorization", kBearer}}), 401,
         ""},
        {"lower-case scheme",
         false,
         http::verb::get,
         "/host/events",
         {{"Authorization", std::string("bearer ") + kToken}},
         0,
         ""},
        {"set by GET", false, http::verb::get, set + "?name=alice", token, 405, "POST"},
        {"HEAD of a method", false, http::verb::head, get, token, 405, "GET, POST"},
        {"POST to a host endpoint", false, http::verb::post, "/host/accounts",
         with({{"Content-Length", "0"}}), 405, "GET"},
        {"POST to a page file",
         false,
         http::verb::post,
         "/index.html",
         {{"Content-Length", "0"}},
         405,
         "GET, HEAD"},
        {"DELETE", false, http::verb::delete_, get, token, 405, "GET, HEAD, POST"},
        {"OPTIONS, a preflight", false, http::verb::options, set, {}, 405, "GET, HEAD, POST"},
        {"Origin of another port", false, http::verb::post, set,
         with({{"Host", "127.0.0.1:8080"},
               {"Origin", "http://127.0.0.1:9999"},
               {"Content-Length", "2"}}),
         403, ""},
        {"Origin of this server", false, http::verb::post, set,
         with({{"Host", "127.0.0.1:8080"},
               {"Origin", "http://127.0.0.1:8080"},
               {"Content-Length", "2"}}),
         0, ""},
        {"Origin null", false, http::verb::get, get,
         with({{"Host", "127.0.0.1"}, {"Origin", "null"}}), 403, ""},
        {"Sec-Fetch-Site same-site", false, http::verb::get, get,
         with({{"Sec-Fetch-Site", "same-site"}}), 403, ""},
        {"Sec-Fetch-Site cross-site", false, http::verb::get, get,
         with({{"Sec-Fetch-Site", "cross-site"}}), 403, ""},
        {"Sec-Fetch-Site same-origin", false, http::verb::get, get,
         with({{"Sec-Fetch-Site", "same-origin"}}), 0, ""},
        {"Sec-Fetch-Site none, the address typed", false, http::verb::get, get,
         with({{"Sec-Fetch-Site", "none"}}), 0, ""},
        {"without token: the header",
         true,
         http::verb::get,
         get,
         {{"Host", "127.0.0.1:8080"}, {"X-Requested-With", "x"}},
         0,
         ""},
        {"without token: no header",
         true,
         http::verb::get,
         get,
         {{"Host", "127.0.0.1:8080"}},
         403,
         ""},
        {"without token: a form post",
         true,
         http::verb::post,
         set,
         {{"Host", "127.0.0.1:8080"},
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", "9"}},
         403,
         ""},
        {"without token: a rebound host name",
         true,
         http::verb::get,
         get,
         {{"Host", "evil.example:8080"}, {"X-Requested-With", "x"}},
         403,
         ""},
        {"without token: page files", true, http::verb::get, "/", {}, 0, ""},
        {"a compressed body", false, http::verb::post, set,
         with({{"Content-Length", "2"}, {"Content-Encoding", "gzip"}}), 415, ""},
        {"two lengths", false, http::verb::post, set,
         with({{"Content-Length", "2"}, {"Content-Length", "2"}}), 400, ""},
        {"gzip then chunked", false, http::verb::post, set,
         with({{"Transfer-Encoding", "gzip, chunked"}}), 501, ""},
        {"a POST without length or chunking", false, http::verb::post, set, token, 411, ""},
        {"a GET with a body", false, http::verb::get, get, with({{"Content-Length", "5"}}), 400,
         ""},
        {"a length over 1 MiB", false, http::verb::post, set, with({{"Content-Length", "1048577"}}),
         413, ""},
        {"a length of 1 MiB", false, http::verb::post, set, with({{"Content-Length", "1048576"}}),
         0, ""},
        {"an unknown expectation", false, http::verb::post, set,
         with({{"Content-Length", "2"}, {"Expect", "202-accepted"}}), 417, ""},
        {"a target over 8 KiB", false, http::verb::get, "/" + std::string(8200, 'a'), {}, 414, ""},
        {"a target not a path", false, http::verb::get, "http://127.0.0.1/api", token, 400, ""},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionRules rules;
        rules.noAuth = c.noAuth;
        // Without authentication there is no token to compare. The rows then show protected paths
        // resting on a loopback Host and the X-Requested-With header, while page files need
        // neither.
        rules.token = c.noAuth ? "" : kToken;
        const Admission admission = program::Admit(Head(c.method, c.target, c.fields), rules);
        // The message is printed on a mismatch, as it tells which rule refused the head.
        EXPECT_EQ(admission.status, c.status) << admission.message;
        EXPECT_EQ(admission.allow, c.allow);
        // Admitted must agree with the status in every row, so callers may test either one.
        EXPECT_EQ(admission.Admitted(), c.status == 0);
        if (c.status != 0) {
            // A refusal has to carry some text; its wording is left open here.
            EXPECT_FALSE(admission.message.empty());
        }
    }
}

TEST(HttpAdmissionTest, PathsQueriesAndHosts) {
    // The path ends before the question mark and is percent-decoded, so %2e becomes a dot.
    EXPECT_EQ(program::TargetPath("/api/ZIRK%2eCore/1/get?name=a%20b"), "/api/ZIRK.Core/1/get");
    // Decoding leaves a plus sign alone, turns %2F into a slash, and keeps malformed escapes as
    // written: %zz has no hex digits and %4 is cut short.
    EXPECT_EQ(program::TargetPath("/a+b%2Fc%zz%4"), "/a+b/c%zz%4");
    // Unlike the path, the query comes back still encoded, so whoever reads it has to split it
    // first and decode afterwards.
    EXPECT_EQ(program::TargetQuery("/x?name=a%20b&c"), "name=a%20b&c");
    EXPECT_EQ(program::TargetQuery("/x"), "");
    // The match is on whole segments: /api counts with or without its slash, but /apis does not.
    // /host differs, being protected only once the slash follows, which leaves /hostile.js and
    // /host itself open as page paths.
    for (const char* path : {"/api", "/api/", "/api/X/1/get", "/host/accounts", "/host/"}) {
        EXPECT_TRUE(program::IsProtectedPath(path)) << path;
    }
    for (const char* path : {"/", "/index.html", "/apis", "/hostile.js", "/host"}) {
        EXPECT_FALSE(program::IsProtectedPath(path)) << path;
    }
    // The port is ignored, letter case does not matter, an IPv6 address stands in brackets, and
    // all of 127.x.x.x counts, such as 127.9.9.9.
    for (const char* host :
         {"127.0.0.1", "127.0.0.1:80", "LOCALHOST:1", "[::1]:8080", "127.9.9.9"}) {
        EXPECT_TRUE(program::IsLoopbackHost(host)) << host;
    }
    for (const char* host : {"", "evil.example", "127.0.0.1.evil.example", "[::1", "10.0.0.1"}) {
        EXPECT_FALSE(program::IsLoopbackHost(host)) << host;
    }
}

}  // namespace
}  // namespace testing
}  // namespace zirk
