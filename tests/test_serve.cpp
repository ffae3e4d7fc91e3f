// The HTTP server in process, on the demo scenario, over real connections on
// loopback: the three methods by GET and POST, the access token, the page's
// files and the host's own endpoints.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/answer_text.h"
#include "host/program/demo_store.h"
#include "host/program/http_server.h"
#include "host/program/listen_rules.h"
#include "services/store_control.h"
#include "tests/harness/http_client.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

using program::HttpServer;
using program::ServerOptions;

// The token has 64 characters, and the token cases lean on that length: they cut it to 63, append
// one more, and shift it by one place at the full length. Every request that needs access sends it
// as a bearer value, by way of Bearer() or the raw request builders.
const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A method's path has the form /api/NAME/VERSION/METHOD.
// WrongParameterKindsReachTheModuleAndChangeNothing takes the text after the last slash as the
// method name for a direct call, so the method must stay the last part.
const char kGetPath[] = "/api/ZIRK.Core.Quota/1/get";
const char kSetPath[] = "/api/ZIRK.Core.Quota/1/set";
const char kInspectPath[] = "/api/ZIRK.Core.Quota/1/inspect";

// The same value after a trip through JSON text, as a client sees it.
Json::Value AsSent(const Json::Value& value) {
    // jsoncpp compares the stored type before the number, so a signed 5 and an unsigned 5 are
    // unequal. Printing and parsing again gives the expected value the number types that the
    // parser picks, as the received body has them.
    return ParseJson(CompactUtf8(value));
}

// The text of one parameter as a query or form field: a string as it is,
// anything else as its JSON.
std::string FieldText(const Json::Value& value) {
    // This loses the kind of a string that looks like a literal: the string true and the boolean
    // true both become the text true. A test that needs such a string must put JSON quotes around
    // it itself, as the digits test does with its quoted name.
    return value.isString() ? value.asString() : CompactUtf8(value);
}

// The result starts with a question mark, so it can only be added to a path that has no query yet;
// an empty object gives an empty string. For instance {"name": "alice", "support_share_quota":
// true} becomes ?name=alice&support_share_quota=true. Names and values are encoded separately, so
// an ampersand or an equals sign inside a value cannot split a field.
std::string QueryOf(const Json::Value& params) {
    std::string query;
    for (const std::string& name : params.getMemberNames()) {
        query += (query.empty() ? "?" : "&") + PercentEncode(name) + "=" +
                 PercentEncode(FieldText(params[name]));
    }
    return query;
}

// Outcome of one request in a form that tests can read without checking for a lost connection
// first. A status of -1 means that no answer came, and body stays null unless the answer was JSON,
// while text holds the body in each case where an answer came.
struct Answer {
    int status = -1;
    Json::Value body;
    std::string text;
    Headers headers;
};

// A request without an answer is recorded as a failure here, but the function still returns, with
// status -1. The caller's own status check then fails too, and the loop it is in goes on to its
// next case.
Answer FromResult(const HttpResult& result) {
    Answer answer;
    if (!result) {
        ADD_FAILURE() << "no answer";
        return answer;
    }
    answer.status = result->status;
    answer.text = result->body;
    answer.headers = result->headers;
    // Matching only the start of the header accepts a type with a charset after it. Page files and
    // plain text are left out of body, because parsing them as JSON would make no sense.
    if (result->Header("Content-Type").find("application/json") == 0) {
        answer.body = ParseJson(result->body);
    }
    return answer;
}

// An absent header and one with an empty value both give the empty string. Tests that must prove a
// header absent, such as those for Set-Cookie, therefore count the entries in headers instead of
// calling this.
std::string HeaderOf(const Answer& answer, const std::string& name) {
    const auto found = answer.headers.find(name);
    return found == answer.headers.end() ? "" : found->second;
}

Headers Bearer(const std::string& token = kToken) {
    return {{"Authorization", "Bearer " + token}};
}

// The ways a client can hand over parameters. kQuery goes out as GET and the other two as POST, so
// the choice also decides whether a method that changes data is accepted.
enum class Transport { kQuery, kJsonBody, kFormBody };

const char* TransportName(Transport transport) {
    switch (transport) {
        case Transport::kQuery:
            return "GET with a query";
        case Transport::kJsonBody:
            return "POST with a JSON body";
        case Transport::kFormBody:
            return "POST with form fields";
    }
    return "";
}

// The server runs inside the test process, on the same module and store that the test reads.
// Stored(), Direct() and the services' event log therefore show at once what an HTTP request did
// or did not change. Each test starts from the demo scenario, with a running server and an empty
// web folder of its own.
class ServeTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        Json::Value demo;
        std::string error;
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a store that was not loaded.
        ASSERT_TRUE(program::ReadScenarioFile(program::DemoScenarioPath(), &demo, &error)) << error;
        LoadScenario(demo);
        ServerOptions options;
        // Port 0 lets the system choose a free port, so tests can run side by side without
        // fighting over a number. StartServer reads the chosen one back.
        options.port = 0;
        options.token = kToken;
        options.workers = 4;
        // The folder is still empty when the server starts. Tests write their page files
        // afterwards and expect them to be served, so the server may not rely on a listing taken
        // at start.
        options.webDir = web_.path();
        StartServer(options);
    }

    void TearDown() override {
        // The server was built on Module(), so it has to end before the base class takes its own
        // part down. Otherwise a worker could still be using the module.
        server_.reset();
        ModuleTest::TearDown();
    }

    void StartServer(ServerOptions options) {
        // The server from SetUp ends before its successor is built, so a test never has two of
        // them on one store. The options passed here stand alone: a test that calls this again
        // must set the token, port and web folder it needs, as nothing is carried over from SetUp.
        server_.reset();
        server_ = std::make_unique<HttpServer>(Module(), options);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        // The port is known only once the server is listening, since the options ask for port 0.
        // An ASSERT leaves just this function, which is why it returns void and hands the port
        // over in a member.
        port_ = server_->Port();
        ASSERT_GT(port_, 0);
    }

    // Each call makes a new client, so a request does not depend on a connection that an earlier
    // refusal has closed.
    HttpClient Client() const { return HttpClient(port_); }

    // Sends the right token unless other headers are given. Passing {} replaces the default as a
    // whole and so sends a request without a token.
    Answer Get(const std::string& path, const Headers& headers = Bearer()) const {
        return FromResult(Client().Get(path, headers));
    }

    // The body is taken as text rather than as a value, so a test can choose its exact spelling,
    // and headers replaces the default token in the same way as in Get.
    Answer PostJson(const std::string& path, const std::string& body,
                    const Headers& headers = Bearer()) const {
        return FromResult(Client().Post(path, headers, body, "application/json"));
    }

    // One call of a method with its parameters carried the way given.
    Answer CallOver(Transport transport, const std::string& path, const Json::Value& params) {
        // A JSON body keeps the kind of every value, whereas a query and a form carry plain text,
        // from which the server has to work out the kind again. Comparing the answers of the three
        // transports therefore tests that reading as well.
        std::vector<std::pair<std::string, std::string>> fields;
        for (const std::string& name : params.getMemberNames()) {
            fields.emplace_back(name, FieldText(params[name]));
        }
        switch (transport) {
            case Transport::kQuery:
                return Get(path + QueryOf(params));
            case Transport::kJsonBody:
                return PostJson(path, CompactUtf8(params));
            case Transport::kFormBody:
                return FromResult(Client().PostForm(path, Bearer(), fields));
        }
        return Answer();
    }

    // The server still answers a good request.
    void ExpectServing() {
        // Called after each refusal in the longer tests, to show that the refused request took no
        // worker or store state down with it. It uses EXPECT, so one failure does not hide the
        // cases that follow.
        const Answer answer = Get(std::string(kGetPath) + "?name=alice");
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["success"], true) << answer.text;
    }

    // Runs a method without HTTP and parses its envelope, which gives the expected body for the
    // same call over the network. Unlike the HTTP path it skips the token and the rule that set
    // needs POST, so the tests use it for get and inspect, which leave the store as it was.
    Json::Value Direct(const std::string& method, const Json::Value& params) {
        return host::ParseEnvelope(
            Module().Dispatch("ZIRK.Core.Quota", 1, method, params).envelopeText);
    }

    // alice's stored quota on a volume or share, -1 if none is stored.
    double StoredUserQuota(const std::string& user, const std::string& key,
                           const std::string& target) {
        // The local copy keeps the entries alive while the loop refers into it. Being const, it
        // also gives null for a member that an entry lacks, instead of adding one. A quota on a
        // share without a volume member thus simply fails to match when key is volume. The first
        // match wins.
        const Json::Value stored = Stored();
        for (const Json::Value& quota : stored["user_quotas"]) {
            if (quota["user"] == user && quota[key] == target) {
                return quota["quota"].asDouble();
            }
        }
        return -1;
    }

    // Declared before server_, so it is destroyed after it and the folder outlives the server that
    // serves from it.
    TempFolder web_{"serve_web"};
    std::unique_ptr<HttpServer> server_;
    int port_ = -1;
};

// Builds the request byte for byte, which lets a test send targets and headers that a client
// library would encode, reorder or refuse. The target must already be percent-encoded, and each
// line in extraHeaders needs its own CRLF. An empty token leaves the Authorization line out.
// HTTP/1.1 keeps a connection open by default, so tests that wait for its end add Connection:
// close or send something that is refused.
std::string RawGet(const std::string& target, const std::string& extraHeaders = "",
                   const std::string& token = kToken) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + extraHeaders + "\r\n";
}

// Content-Length is worked out from the body and is always sent. A case that adds another one, or
// a Transfer-Encoding, through extraHeaders therefore produces a request with conflicting framing
// on purpose. A case that needs a false or absent length has to spell out its whole request.
std::string RawPost(const std::string& target, const std::string& type, const std::string& body,
                    const std::string& extraHeaders = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

// Sends the body in pieces of at most chunk bytes, each led by its size in hexadecimal. The body
// {} with a chunk of 2 becomes 2, CRLF, {}, CRLF, followed by the closing 0 and two CRLFs. The
// chunk size must be above zero, or the loop would never advance.
std::string RawChunked(const std::string& method, const std::string& target,
                       const std::string& body, size_t chunk) {
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        // The buffer is ample: 16 hexadecimal digits for a 64-bit size, CRLF and the terminator
        // make 19 bytes. A full piece of 60000 bytes is announced as ea60.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        request += size + piece + "\r\n";
    }
    // A chunk of size zero and an empty line end the body. An empty body consists of these alone.
    return request + "0\r\n\r\n";
}

// Each method, with its parameters carried four ways, answers as the
// dispatcher does when called directly on the same store.
TEST_F(ServeTest, EachMethodOverGetAndPost) {
    struct ReadCase {
        const char* method;
        const char* path;
        const char* params;
    };
    // The cases mix plain lookups, the optional parameters of each kind and a name that is not
    // among the demo's users. HTTP status 200 is expected for all of them, because an error that
    // the module itself reports travels in the envelope and not in the status.
    const ReadCase cases[] = {
        {"get", kGetPath, R"({"name": "alice"})"},
        {"get", kGetPath, R"({"name": "alice", "support_share_quota": true})"},
        {"get", kGetPath, R"({"name": "staff", "subject_type": "group", "volumes": ["/volume1"]})"},
        {"get", kGetPath, R"({"name": "nobody"})"},
        {"inspect", kInspectPath, R"({"groups": ["staff", "dev"], "support_share_quota": true})"},
        {"inspect", kInspectPath, R"({"groups": ["photographers"], "volumes": ["/volume2"]})"},
    };
    for (const ReadCase& c : cases) {
        const Json::Value params = ParseJson(c.params);
        // Worked out once and compared with all three transports, which holds because get and
        // inspect leave the store unchanged between the calls.
        const Json::Value expected = Direct(c.method, params);
        for (Transport transport :
             {Transport::kQuery, Transport::kJsonBody, Transport::kFormBody}) {
            SCOPED_TRACE(std::string(c.method) + " " + c.params + " " + TransportName(transport));
            const Answer answer = CallOver(transport, c.path, params);
            EXPECT_EQ(answer.status, 200) << answer.text;
            EXPECT_EQ(answer.body, expected);
        }
    }
    // What the direct calls answered is the demo's content, not an error.
    const Json::Value alice = Direct("get", ParseJson(R"({"name": "alice"})"));
    // Fatal, because the lines below index into data, which an error envelope does not have.
    ASSERT_EQ(alice["success"], true);
    EXPECT_EQ(alice["data"]["user_quota"][0]["volume"], "/volume1");
    EXPECT_EQ(alice["data"]["user_quota"][0]["quota"].asDouble(), 10240);
    const Json::Value limits = Direct("inspect", ParseJson(R"({"groups": ["photographers"]})"));
    ASSERT_EQ(limits["success"], true);

    // Each way of sending a set by POST changes alice's quota and logs one
    // entry each; by GET it runs not at all.
    Json::Int64 quota = 3000;
    for (Transport transport : {Transport::kQuery, Transport::kJsonBody, Transport::kFormBody}) {
        SCOPED_TRACE(TransportName(transport));
        // A new number for each transport proves which call wrote the stored value. The GET tries
        // 3001 and must leave no trace, the JSON body stores 3002 for the volume and 3102 for the
        // share, and the form stores 3003 and 3103.
        quota += 1;
        // Taken before the call, so that EventLog(before) holds just the entries this call added,
        // whatever the earlier rounds logged.
        const long long before = services::LastEventId();
        Json::Value params = ParseJson(R"({"name": "alice", "user_quota": [
            {"volume": "/volume1", "quota": 0}, {"share": "docs", "quota": 0}]})");
        params["user_quota"][0]["quota"] = quota;
        params["user_quota"][1]["quota"] = quota + 100;
        const Answer answer = CallOver(transport, kSetPath, params);
        if (transport == Transport::kQuery) {
            // The refusal has to come before the module runs. A 405 alone would not prove that, so
            // the event log is checked too, and the Allow header must tell the client which method
            // to use.
            EXPECT_EQ(answer.status, 405) << answer.text;
            EXPECT_EQ(HeaderOf(answer, "Allow"), "POST");
            EXPECT_EQ(services::EventLog(before).size(), 0u);
            continue;
        }
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["success"], true) << answer.text;
        EXPECT_EQ(StoredUserQuota("alice", "volume", "/volume1"), static_cast<double>(quota));
        EXPECT_EQ(StoredUserQuota("alice", "share", "docs"), static_cast<double>(quota + 100));
        EXPECT_EQ(services::EventLog(before).size(), 2u);
    }
}

// A name of digits, or one that reads as a JSON literal when quoted,
// reaches the module as text whichever way it is sent.
TEST_F(ServeTest, DigitsOnlyUserNameReachesTheModuleAsText) {
    for (Transport transport : {Transport::kQuery, Transport::kJsonBody, Transport::kFormBody}) {
        SCOPED_TRACE(TransportName(transport));
        // In a query or a form the name travels as the bare digits 1001. If the server read them
        // as a number, the module would refuse the name as being of the wrong kind. The quota of
        // 100 shows that the lookup found the demo's user.
        const Answer answer = CallOver(transport, kGetPath, ParseJson(R"({"name": "1001"})"));
        ASSERT_EQ(answer.status, 200) << answer.text;
        ASSERT_EQ(answer.body["success"], true) << answer.text;
        EXPECT_EQ(answer.body["data"]["user_quota"][0]["quota"].asDouble(), 100);
    }
    // A field quoted as a JSON string is that string: no user "true" exists,
    // so the module looks the name up and fails (5401), where a boolean name
    // would have failed its check (5403).
    const Answer quoted = Get(std::string(kGetPath) + "?name=" + PercentEncode("\"true\""));
    EXPECT_EQ(quoted.body["error"]["code"], 5401) << quoted.text;
    // The bare word true is read as the JSON literal and reaches the module as a boolean, while
    // the bare digits above stayed text. A client that means a string of that spelling has to send
    // it with quotes.
    const Answer literal = Get(std::string(kGetPath) + "?name=true");
    EXPECT_EQ(literal.body["error"]["code"], 5403) << literal.text;

    const long long before = services::LastEventId();
    // Both readings meet in one form: the digits in name must stay text, while the text in
    // user_quota must be parsed into an array. The stored 777 and the account in the event show
    // that each was read in its own way.
    const Answer set = FromResult(Client().PostForm(
        kSetPath, Bearer(),
        {{"name", "1001"}, {"user_quota", R"([{"volume": "/volume1", "quota": 777}])"}}));
    EXPECT_EQ(set.body["success"], true) << set.text;
    EXPECT_EQ(StoredUserQuota("1001", "volume", "/volume1"), 777);
    const Json::Value events = services::EventLog(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["account"], "1001");
}

// Without the right token the API and the host's endpoints answer nothing
// but 401, and nothing in the store changes. The token counts only in the
// Authorization header: a cookie or a query field carrying it is nothing.
TEST_F(ServeTest, MissingOrWrongTokenIs401AndChangesNothing) {
    // Taken before the refused calls, among them a set that would lower alice's quota to 1.
    // Comparing the whole store at the end also catches a change anywhere else in it.
    const Json::Value before = Stored();
    const long long lastEvent = services::LastEventId();
    const std::string set =
        R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 1}]})";
    struct TokenCase {
        const char* name;
        Headers headers;
    };
    // All but the last of the 64 characters. With an f in front it has the right length again but
    // every character is shifted by one place and differs. Alone it is one too short, so that a
    // comparison which stops at the end of the shorter text would be caught.
    const std::string prefix = std::string(kToken).substr(0, 63);
    // Each set of headers replaces the default one, so the right token is never sent alongside by
    // accident. In the case with two Authorization headers the first is right, and the request
    // must still be refused, since the server cannot know which one was meant.
    const TokenCase cases[] = {
        {"no token", {}},
        {"wrong bearer", Bearer("f" + prefix)},
        {"bearer one character short", Bearer(prefix)},
        {"bearer with one more", Bearer(std::string(kToken) + "0")},
        {"empty bearer", {{"Authorization", "Bearer "}}},
        {"basic scheme", {{"Authorization", std::string("Basic ") + kToken}}},
        {"token without a scheme", {{"Authorization", kToken}}},
        {"two Authorization headers",
         {{"Authorization", std::string("Bearer ") + kToken}, {"Authorization", "Bearer x"}}},
        {"the token as the old cookie", {{"Cookie", std::string("zirk_webapi_token=") + kToken}}},
        {"the token under another cookie", {{"Cookie", std::string("other=") + kToken}}},
        {"token as a header of its own", {{"X-Token", kToken}}},
    };
    // These GET requests include the set path, which answers 405 to a GET with the right token,
    // and an endpoint name that no other test uses. Expecting 401 for all of them fixes the order
    // of the checks: the token comes before the path and the method.
    const std::vector<std::string> paths = {
        kSetPath,        "/api",         "/api/",         "/host/accounts",
        "/host/volumes", "/host/events", "/host/nothing",
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer posted = PostJson(kSetPath, set, c.headers);
        EXPECT_EQ(posted.status, 401) << posted.text;
        EXPECT_EQ(posted.body["error"]["message"], "the access token is missing or wrong");
        EXPECT_EQ(HeaderOf(posted, "WWW-Authenticate"), "Bearer");
        for (const std::string& path : paths) {
            EXPECT_EQ(Get(path, c.headers).status, 401) << path;
        }
    }
    // A token in the query of an API call is not a token.
    EXPECT_EQ(Get(std::string(kGetPath) + "?name=alice&token=" + kToken, {}).status, 401);
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(services::LastEventId(), lastEvent);

    // The right token as bearer, the scheme in any case.
    for (const Headers& headers :
         {Bearer(), Headers{{"Authorization", std::string("bearer ") + kToken}}}) {
        // The body is the one that was refused above, so its success shows that the refusals came
        // from the token and not from the request. The second round changes only the case of the
        // scheme.
        const Answer answer = PostJson(kSetPath, set, headers);
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["success"], true);
    }
    EXPECT_EQ(StoredUserQuota("alice", "volume", "/volume1"), 1);
}

// The page's files hold no secret and need no token, so the page can load
// and ask for one; nothing the server answers sets a cookie, and the old
// /login is no more.
TEST_F(ServeTest, PageFilesNeedNoTokenAndNothingSetsACookie) {
    // Written after the server has started, and fetched below with no headers at all.
    WriteFile(web_ / "index.html", "<!doctype html><title>page</title>");
    WriteFile(web_ / "app.js", "export const a = 1;");
    for (const char* path : {"/", "/index.html", "/app.js"}) {
        SCOPED_TRACE(path);
        const Answer answer = Get(path, {});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);
    }
    for (const std::string& target :
         {std::string("/login?token=") + kToken, std::string("/login")}) {
        SCOPED_TRACE(target);
        const Answer answer = Get(target, {});
        // With no token this is 404 and not 401: a path outside /api and /host is looked up as a
        // page file, and no such file exists. Even with the right token in the query it is treated
        // the same way.
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.headers.count("Set-Cookie"), 0u);
    }
    EXPECT_EQ(Get("/nothing.js", {}).status, 404);
}

// The hostile requests: each gets a clear error of its own, and the server
// answers a good request afterwards.
TEST_F(ServeTest, HostileRequestsAreRefusedAndTheServerGoesOn) {
    const Json::Value before = Stored();
    const long long lastEvent = services::LastEventId();
    const std::string get = kGetPath;
    std::string thousandFields;
    Json::Value thousandMembers(Json::objectValue);
    // Despite the names, 5000 fields are built. The form and JSON cases send all of them, while
    // the query case sends the first 7000 bytes: still hundreds of fields, but short enough that
    // the limit on parameters answers and not the one on the length of the request line.
    for (int i = 0; i < 5000; ++i) {
        thousandFields += (i ? "&p" : "p") + std::to_string(i) + "=1";
        thousandMembers["p" + std::to_string(i)] = i;
    }
    std::string headerFlood;
    // Each line is between 54 and 58 bytes long, so 20000 of them make about 1.1 MB of headers,
    // far over the limit of 64 KiB.
    for (int i = 0; i < 20000; ++i) {
        headerFlood += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'y') + "\r\n";
    }
    // The quotes, braces and name add 12 bytes to the 1048576 of the value, so the body has
    // 1048588 bytes and passes 1 MiB by just those 12. In chunks of 60000 that is 17 full pieces
    // and one of 28588.
    const std::string bigJson = R"({"name": ")" + std::string(1024 * 1024, 'a') + R"("})";
    std::string paddedChunks = "POST " + get +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                               "\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                               "chunked\r\n\r\n";
    // Each chunk carries one space as its data but takes 1011 bytes on the wire. The 9000 chunks
    // thus send about 9.1 MB for a body of 9000 bytes, which a limit on the body alone would let
    // through. That is why the expected answer is 400 for a body that could not be read and not
    // 413.
    for (int i = 0; i < 9000; ++i) {
        paddedChunks += "1;pad=" + std::string(1000, 'p') + "\r\n \r\n";
    }
    paddedChunks += "0\r\n\r\n";
    const std::string setJson =
        R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 1}]})";
    const std::string setForm =
        "name=alice&user_quota=" + PercentEncode(R"([{"volume": "/volume1", "quota": 1}])");
    std::string lfFlood =
        "GET /api HTTP/1.1\nHost: 127.0.0.1\nAuthorization: Bearer " + std::string(kToken) + "\n";
    // About 70000 lines of 111 bytes each, all ended by a bare LF. A limit that counts only lines
    // ended by CRLF would not see them.
    while (lfFlood.size() < 7800000) {
        lfFlood += "X-Filler: " + std::string(100, 'x') + "\n";
    }
    lfFlood += "\n";
    std::string sixtyFiveFields;
    // Fields p0 to p64 are one more than the 64 allowed, which pins the limit exactly where the
    // cases with thousands of fields only show that there is one.
    for (int i = 0; i < 65; ++i) {
        sixtyFiveFields += (i ? "&p" : "?p") + std::to_string(i) + "=x";
    }
    struct HostileCase {
        const char* name;
        std::string request;
        int status;
        const char* message;  // "" when only the status is checked
    };
    // Several cases sit right at a limit. A JSON body counts its own object as a level, so
    // Nested(32) inside it is 33 deep, while a query value is parsed alone and needs Nested(33).
    // The length of 5000000000 does not fit in 32 bits and is followed by a single byte, so the
    // refusal must come from the head. Cases that spell a request out do so because the builders
    // would put in a correct length or token.
    const HostileCase cases[] = {
        {"body over 1 MiB with its length", RawPost(get, "application/json", bigJson), 413,
         "the request body is larger than 1 MiB"},
        {"length over 1 MiB, body never sent",
         "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Type: application/json\r\nContent-Length: 5000000000\r\n\r\n{",
         413, "the request body is larger than 1 MiB"},
        {"chunked body over 1 MiB", RawChunked("POST", get, bigJson, 60000), 413,
         "the request body is larger than 1 MiB"},
        {"chunked body over 1 MiB in tiny chunks", RawChunked("POST", get, bigJson, 1), 413,
         "the request body is larger than 1 MiB"},
        // Chunk extensions are framing: they count towards what a request
        // may send, though they add nothing to the body.
        {"chunks padded with extensions", paddedChunks, 400, "the request body could not be read"},
        {"chunked body to a GET", RawChunked("GET", get, "{}", 2), 400,
         "only a POST request carries a body"},
        {"chunked body to another path", RawChunked("POST", "/host/events", bigJson, 60000), 405,
         ""},
        {"other transfer encoding",
         "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             "2\r\n{}\r\n0\r\n\r\n",
         501, ""},
        {"compressed body", RawPost(get, "application/json", "{}", "Content-Encoding: gzip\r\n"),
         415, "compressed request bodies are not accepted"},
        {"two lengths", RawPost(get, "application/json", "{}", "Content-Length: 2\r\n"), 400, ""},
        {"length not a number",
         "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Length: 12abc\r\n\r\n",
         400, "the Content-Length is not a number"},
        {"header flood", RawGet(get + "?name=alice", headerFlood), 431,
         "the request line and headers are larger than 64 KiB"},
        {"request line too long", RawGet(get + "?name=" + std::string(10000, 'a')), 414, ""},
        {"thousands of query fields", RawGet(get + "?" + thousandFields.substr(0, 7000)), 400,
         "more than 64 parameters"},
        {"65 query fields", RawGet(get + sixtyFiveFields), 400, "more than 64 parameters"},
        {"thousands of form fields",
         RawPost(get, "application/x-www-form-urlencoded", thousandFields), 400,
         "more than 64 parameters"},
        {"thousands of JSON members",
         RawPost(get, "application/json", CompactUtf8(thousandMembers)), 400,
         "more than 64 parameters"},
        {"a field given twice", RawGet(get + "?name=alice&name=bob"), 400,
         "parameter \"name\" is given twice"},
        {"a field in query and body",
         RawPost(get + "?name=alice", "application/json", R"({"name": "bob"})"), 400,
         "parameter \"name\" is given twice"},
        {"JSON body nested 33 deep",
         RawPost(get, "application/json", R"({"name": "alice", "volumes": )" + Nested(32) + "}"),
         400, "JSON nested deeper than 32 levels"},
        {"JSON body nested 100000 deep",
         RawPost(get, "application/json", R"({"volumes": )" + Nested(100000) + "}"), 400,
         "JSON nested deeper than 32 levels"},
        {"query field nested 33 deep", RawGet(get + "?name=alice&volumes=" + Nested(33)), 400,
         "JSON nested deeper than 32 levels"},
        {"form field nested 50000 deep",
         RawPost(get, "application/x-www-form-urlencoded", "name=alice&volumes=" + Nested(50000)),
         400, "JSON nested deeper than 32 levels"},
        {"invalid UTF-8 in a JSON body",
         RawPost(get, "application/json", "{\"name\": \"al\xFFice\"}"), 400,
         "the request body is not valid UTF-8"},
        {"lone surrogate escape in a JSON body",
         RawPost(get, "application/json", R"({"name": "\udc00"})"), 400,
         "a parameter is not valid UTF-8 text"},
        {"NUL escape in a JSON body", RawPost(get, "application/json", R"({"name": "a\u0000b"})"),
         400, "a parameter is not valid UTF-8 text"},
        {"invalid UTF-8 in a query value", RawGet(get + "?name=al%FFice"), 400,
         "a parameter value is not valid UTF-8 text"},
        {"overlong UTF-8 in a query value", RawGet(get + "?name=%C0%AF"), 400,
         "a parameter value is not valid UTF-8 text"},
        {"invalid UTF-8 inside a JSON field", RawGet(get + "?name=alice&volumes=[%22%ED%A0%80%22]"),
         400, "a parameter value is not valid UTF-8 text"},
        {"invalid UTF-8 in a form field name",
         RawPost(get, "application/x-www-form-urlencoded", "na%FEme=alice"), 400,
         "a parameter name is not valid UTF-8 text"},
        {"invalid UTF-8 in the API name", RawGet("/api/ZIRK%FF/1/get?name=alice"), 400,
         "the path is not valid UTF-8 text"},
        {"body not JSON", RawPost(get, "application/json", "{name: alice}"), 400,
         "the request body is not valid JSON"},
        {"JSON body with a key twice",
         RawPost(get, "application/json", R"({"name": "a", "name": "b"})"), 400,
         "the request body is not valid JSON"},
        {"JSON body not an object", RawPost(get, "application/json", R"(["alice"])"), 400,
         "the request body is not a JSON object"},
        {"body of another kind", RawPost(get, "text/plain", "name=alice"), 415,
         "the request body is neither JSON nor form fields"},
        {"unknown path", RawGet("/nothing/here"), 404, "no such path"},
        {"version not a number", RawGet("/api/ZIRK.Core.Quota/one/get"), 404, "no such path"},
        {"path under /api of another shape", RawGet("/api/ZIRK.Core.Quota/1/get/more"), 404,
         "no such path"},
        {"no token", RawGet(get + "?name=alice", "", ""), 401,
         "the access token is missing or wrong"},
        {"wrong token", RawGet(get + "?name=alice", "", std::string(64, 'a')), 401,
         "the access token is missing or wrong"},
        {"request line not HTTP", "HELLO\r\n\r\n", 400, ""},
        {"DELETE of a method",
         "DELETE " + get +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
             "Bearer " +
             kToken + "\r\n\r\n",
         405, "the method is not allowed here"},
        {"PUT with a body",
         "PUT " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Length: 2\r\n\r\n{}",
         405, "the method is not allowed here"},
        // A browser keeps cookies per host, not per port, so a cookie would
        // reach every other server of 127.0.0.1: only the header counts.
        {"the token in a cookie",
         "GET /host/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zirk_webapi_token=" +
             std::string(kToken) + "\r\n\r\n",
         401, "the access token is missing or wrong"},
        // Pages of another port of this machine are same-site: their form
        // posts, images and no-cors fetches are refused by origin.
        {"a form post from a page of another port",
         RawPost(kSetPath, "application/x-www-form-urlencoded", setForm,
                 "Origin: http://127.0.0.1:1\r\n"),
         403, "requests from pages of other origins are refused"},
        {"a no-cors fetch from a page of another port",
         RawPost(kSetPath, "text/plain", setJson,
                 "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n"),
         403, "requests from pages of other origins are refused"},
        {"a request of another site", RawGet("/host/accounts", "Sec-Fetch-Site: cross-site\r\n"),
         403, "requests from pages of other origins are refused"},
        {"an opaque origin", RawGet("/host/events", "Origin: null\r\n"), 403, ""},
        {"an origin of another host name", RawGet("/api", "Origin: http://evil.example\r\n"), 403,
         ""},
        {"set by GET, as an image would", RawGet(std::string(kSetPath) + "?" + setForm), 405,
         "this method changes data and is taken by POST only"},
        // Limits that the parser holds, whatever ends the lines.
        {"LF-only header lines, megabytes of them", lfFlood, 400, ""},
        {"one header line over 64 KiB",
         RawGet("/api", "X-Long: " + std::string(70000, 'z') + "\r\n"), 431,
         "the request line and headers are larger than 64 KiB"},
        // Framing that is not exactly one request ends the connection after
        // one answer: what follows is never read as requests of its own.
        {"a bad request line with a request after it",
         "GET /api HTTP/1.1 extra\r\nHost: 127.0.0.1\r\n\r\n" + RawGet("/api"), 400, ""},
        {"a malformed chunk with a request after it",
         "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "zz\r\n{}\r\n0\r\n\r\n" +
             RawGet("/api"),
         400, "the request body could not be read"},
        {"a space before the colon of Transfer-Encoding",
         RawPost(get, "application/json", "{}", "Transfer-Encoding : chunked\r\n"), 400, ""},
        {"both Content-Length and chunked",
         RawPost(get, "application/json", "{}", "Transfer-Encoding: chunked\r\n"), 400,
         "the request's Content-Length and Transfer-Encoding headers conflict"},
        {"a POST with neither length nor chunking",
         "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Type: application/json\r\n\r\n{\"name\": \"alice\"}",
         411, "the request body needs a length"},
        {"a folded header line", RawGet(get + "?name=alice", "X-Folded: one\r\n two\r\n"), 400,
         "folded header lines are not accepted"},
        {"an Expect the server does not know",
         RawPost(get, "application/json", "{}", "Expect: 200-ok\r\n"), 417, ""},
    };
    // Every refusal ends the connection after its one answer, so that what
    // follows is never read as requests of its own.
    const auto endsConnection = [](const HostileCase& c) { return c.status != 0; };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = RawRequest(port_, c.request, 30, endsConnection(c));
        if (c.status != 0) {
            EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
            // Even what the parser refuses, such as a line that is not HTTP, must be answered with
            // the JSON envelope, and its error code has to equal the HTTP status.
            const Json::Value body = ParseJson(answer.body);
            EXPECT_EQ(body["success"], false) << answer.body;
            EXPECT_EQ(body["error"]["code"], c.status) << answer.body;
            if (*c.message) {
                EXPECT_EQ(body["error"]["message"], c.message);
            }
            if (endsConnection(c)) {
                EXPECT_TRUE(answer.closed);
                // Some cases carry a complete second request after the broken one. A count of two
                // would mean that the server had read on after losing track of where the first
                // request ended.
                EXPECT_EQ(answer.answers, 1) << answer.head << "\n" << answer.body;
            }
        } else {
            // Cut off on the connection: either an error answer or none.
            EXPECT_NE(answer.status, 200) << answer.head;
        }
        // Run inside the loop and under the same trace, so that a server broken by one case is
        // reported with that case's name.
        ExpectServing();
    }
    // Many refused requests name a set that would be valid by itself. Comparing the store and the
    // last event after the whole table proves that none of them ran.
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(services::LastEventId(), lastEvent);
}

// Requests the host passes on but the module refuses or answers in its own
// way: wrong kinds for every parameter, non-string array elements, and
// names of APIs, versions and methods that are not served.
TEST_F(ServeTest, WrongParameterKindsReachTheModuleAndChangeNothing) {
    const Json::Value before = Stored();
    const long long lastEvent = services::LastEventId();
    struct KindCase {
        const char* path;
        const char* params;
    };
    // Sent as JSON bodies, because only there does the kind arrive exactly as written: the number
    // 1001 is refused as a name here, while the same digits in a query would be text. The table
    // also covers absent parameters, empty arrays, a quota that is a fraction or a string, and
    // unknown values of subject_type.
    const KindCase refused[] = {
        {kGetPath, R"({})"},
        {kGetPath, R"({"name": 1001})"},
        {kGetPath, R"({"name": ["alice"]})"},
        {kGetPath, R"({"name": null})"},
        {kGetPath, R"({"name": {"first": "alice"}})"},
        {kGetPath, R"({"name": "alice", "volumes": "/volume1"})"},
        {kGetPath, R"({"name": "alice", "volumes": {"0": "/volume1"}})"},
        {kGetPath, R"({"name": "alice", "support_share_quota": "true"})"},
        {kGetPath, R"({"name": "alice", "support_share_quota": 1})"},
        {kGetPath, R"({"name": "alice", "subject_type": 1})"},
        {kGetPath, R"({"name": "alice", "subject_type": "everyone"})"},
        {kSetPath, R"({"name": "alice"})"},
        {kSetPath, R"({"name": 1, "user_quota": [{"volume": "/volume1", "quota": 5}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": "/volume1"})"},
        {kSetPath, R"({"name": "alice", "user_quota": {"volume": "/volume1", "quota": 5}})"},
        {kSetPath, R"({"name": "alice", "user_quota": [5]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [{"volume": 1, "quota": 5}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [{"share": ["docs"], "quota": 5}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": "5"}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 1.5}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [{"volume": "/volume1"}]})"},
        {kSetPath, R"({"name": "alice", "user_quota": [], "group_quota": []})"},
        {kSetPath, R"({"name": "staff", "group_quota": 5})"},
        {kInspectPath, R"({})"},
        {kInspectPath, R"({"groups": "staff"})"},
        {kInspectPath, R"({"groups": {"0": "staff"}})"},
        {kInspectPath, R"({"groups": []})"},
        {kInspectPath, R"({"groups": ["staff"], "volumes": "/volume1"})"},
        {kInspectPath, R"({"groups": ["staff"], "support_share_quota": "yes"})"},
    };
    for (const KindCase& c : refused) {
        SCOPED_TRACE(std::string(c.path) + " " + c.params);
        const Answer answer = PostJson(c.path, c.params);
        // The host has done its part once the module has answered, so a refusal by the module
        // keeps status 200. The next check compares the whole envelope, so any added detail would
        // fail it too.
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body, ParseJson(R"({"success": false, "error": {"code": 5403}})"));
        ExpectServing();
    }
    // The module decides what an element that is not a string means; the
    // host hands it on as it came.
    const KindCase elements[] = {
        {kGetPath, R"({"name": "alice", "volumes": [1, null, true, {"v": 1}, [2]]})"},
        {kGetPath, R"({"name": "alice", "volumes": ["/volume1", 1]})"},
        {kInspectPath, R"({"groups": [1, true, null]})"},
        {kInspectPath, R"({"groups": ["staff", {"name": "dev"}], "volumes": [["/volume1"]]})"},
    };
    for (const KindCase& c : elements) {
        SCOPED_TRACE(std::string(c.path) + " " + c.params);
        const Answer answer = PostJson(c.path, c.params);
        EXPECT_EQ(answer.status, 200) << answer.text;
        // Cuts the method name out of the path, so that /api/ZIRK.Core.Quota/1/get gives get,
        // which is what the direct call takes.
        const std::string method = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
        EXPECT_EQ(answer.body, Direct(method, ParseJson(c.params)));
        // Equal bodies could also be two equal errors. This shows that the odd elements were
        // accepted by the module.
        EXPECT_EQ(answer.body["success"], true);
        ExpectServing();
    }
    struct UnknownCase {
        const char* path;
        int code;
    };
    // The codes tell which part of the path was not found: 101 for the API, 102 for its version
    // and 103 for the method. The last entry fixes that method names are case-sensitive. Here the
    // status is 404, unlike for the refusals above, because no method was found to run.
    const UnknownCase unknown[] = {
        {"/api/ZIRK.Core.Nothing/1/get", 101}, {"/api/ZIRK.Core.Quota/2/get", 102},
        {"/api/ZIRK.Core.Quota/0/get", 102},   {"/api/ZIRK.Core.Quota/1/delete", 103},
        {"/api/ZIRK.Core.Quota/1/GET", 103},
    };
    for (const UnknownCase& c : unknown) {
        SCOPED_TRACE(c.path);
        // Both requests are sent while the list is built, so the two answers exist before the
        // first check. The answer must not depend on the HTTP method.
        for (const Answer& answer :
             {Get(std::string(c.path) + "?name=alice"), PostJson(c.path, R"({"name": "alice"})")}) {
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body["success"], false);
            EXPECT_EQ(answer.body["error"]["code"], c.code);
        }
        ExpectServing();
    }
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(services::LastEventId(), lastEvent);
}

// A client that stops sending midway through its head is let go once the
// head's deadline has passed.
TEST_F(ServeTest, StalledClientIsLetGo) {
    ServerOptions options;
    options.port = 0;
    options.token = kToken;
    // With a single worker, the good request at the end could not be answered if the stalled
    // connection still held it.
    options.workers = 1;
    options.headSeconds = 1;
    StartServer(options);
    // The head lacks the empty line that would end it, so the server keeps waiting for more. The
    // test waits up to 20 seconds for a deadline of one, which leaves room for a slow machine
    // while still telling a close from a held connection.
    const RawAnswer stalled =
        RawRequest(port_, "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n", 20, true);
    EXPECT_TRUE(stalled.closed) << "the connection was held for 20 s";
    ExpectServing();
}

// Whether the server has closed a connection that the test keeps: data or
// a hang-up waiting on it.
bool ClosedByServer(int sock) {
    // A timeout of zero makes poll report the present state and return at once. The kernel reports
    // a hang-up or an error even though only POLLIN is asked for. A connection whose head is
    // incomplete should have nothing to read, so any report means that the server has answered or
    // closed it; a failed poll counts as still open.
    pollfd entry = {sock, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// 64 connections that drip their heads a byte a second hold no worker: with
// two workers, a normal request is answered while all of them are still
// connected and dripping.
TEST_F(ServeTest, SlowClientsHoldNoWorker) {
    ServerOptions options;
    options.port = 0;
    options.token = kToken;
    options.workers = 2;
    // Longer than the ten seconds the drip can last, so the server's head deadline cannot be what
    // frees a worker in this test.
    options.headSeconds = 30;
    StartServer(options);
    // Ten bytes at most are sent from this, GET /api H, so none of the slow connections ever
    // completes its head.
    const std::string head = RawGet("/api");
    std::vector<int> drippers;
    for (int i = 0; i < 64; ++i) {
        // All connections are opened before the thread starts. A fatal check here can therefore
        // leave the test without a running thread behind it; past that point the test uses only
        // EXPECT, since destroying a thread that was not joined ends the process.
        drippers.push_back(ConnectLoopback(port_));
        ASSERT_GE(drippers.back(), 0);
    }
    // Guards rounds and done, which the two threads share: the dripping thread advances rounds and
    // the test sets done. Both signal through the same condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    bool done = false;
    std::thread drip([&] {
        for (size_t i = 0; i < 10; ++i) {
            for (int sock : drippers) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the process. The result is not looked at, because
                // closed connections are counted later.
                send(sock, &head[i], 1, MSG_NOSIGNAL);
            }
            // Locked only after the sends, so rounds counts finished rounds and the test thread is
            // not held up while bytes go out. The wait further down releases the lock again.
            std::unique_lock<std::mutex> lock(mutex);
            ++rounds;
            changed.notify_all();
            // The pace of the drip, not a wait for the server: one byte a
            // second, ended early once the test is done.
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return done; });
            if (done) {
                return;
            }
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // After two rounds each of the 64 connections has been given two bytes, so all of them are
        // in the middle of a head when the normal request is sent. The condition is also checked
        // before waiting, so rounds that finished earlier are not missed.
        changed.wait(lock, [&] { return rounds >= 2; });
    }
    const Answer answer = FromResult(HttpClient(port_, 10).Get("/api", Bearer()));
    EXPECT_EQ(answer.status, 200) << answer.text;
    int open = 0;
    // Counted while the dripping thread is still running, because the claim is that the answer
    // came with all 64 connections still open.
    for (int sock : drippers) {
        open += ClosedByServer(sock) ? 0 : 1;
    }
    EXPECT_EQ(open, 64) << "drippers were let go before the normal request was answered";
    {
        // The inner block releases the lock before join. Holding it there would deadlock, since
        // the thread needs it to wake and see done. Fewer than ten rounds shows that the normal
        // request was answered before the drip ended by itself.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LT(rounds, 10) << "the normal request waited for the drippers";
        done = true;
        changed.notify_all();
    }
    // Joined before the sockets are closed, as the thread might otherwise send on a descriptor
    // number that has been given to something else by then.
    drip.join();
    for (int sock : drippers) {
        close(sock);
    }
}

// Beyond its connections the server answers 503 and closes; once they end
// it serves again.
TEST_F(ServeTest, ConnectionsBeyondTheCapAre503) {
    ServerOptions options;
    options.port = 0;
    options.token = kToken;
    // The two idle connections opened below take both places without sending a byte, so the cap
    // counts connections and not requests.
    options.maxConnections = 2;
    StartServer(options);
    const int first = ConnectLoopback(port_);
    const int second = ConnectLoopback(port_);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The third connection sends a good request with the right token and is refused all the same,
    // with the usual JSON envelope.
    const RawAnswer refused = RawRequest(port_, RawGet("/api"), 30, true);
    EXPECT_EQ(refused.status, 503) << refused.head;
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(ParseJson(refused.body)["error"]["code"], 503) << refused.body;
    close(first);
    close(second);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // The server notices the two closed connections at a moment the test cannot know, so it tries
    // again until it gets a 200 or 20 seconds have passed. Each try asks for the connection to be
    // closed, so that it gives its own place back.
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        status = RawRequest(port_, RawGet("/api", "Connection: close\r\n"), 10, true).status;
    }
    EXPECT_EQ(status, 200);
}

// HEAD answers a page file's head, never runs a method or an endpoint.
TEST_F(ServeTest, HeadNeverRunsAMethod) {
    WriteFile(web_ / "index.html", "<!doctype html><title>page</title>");
    const Json::Value before = Stored();
    const auto head = [&](const std::string& target) {
        return RawRequest(port_,
                          "HEAD " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                              "\r\nConnection: close\r\n\r\n",
                          30, true);
    };
    const RawAnswer page = head("/index.html");
    EXPECT_EQ(page.status, 200) << page.head;
    // The page text is 34 bytes long, so the head must announce the length that a GET would send
    // although no body follows. A change to the text above changes this number.
    EXPECT_NE(page.head.find("Content-Length: 34"), std::string::npos) << page.head;
    EXPECT_EQ(page.body, "");
    for (const std::string& target : {std::string(kGetPath) + "?name=alice",
                                      std::string(kSetPath) + "?name=alice&user_quota=" +
                                          PercentEncode(R"([{"volume": "/volume1", "quota": 1}])"),
                                      std::string("/host/events"), std::string("/api")}) {
        SCOPED_TRACE(target);
        const RawAnswer answer = head(target);
        // Among the targets are a get, the event list and the index, which a GET would be allowed
        // to fetch. HEAD is refused for each of them, and the refusal itself has no body either.
        EXPECT_EQ(answer.status, 405) << answer.head;
        EXPECT_EQ(answer.body, "");
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_EQ(Stored(), before);
}

// Every answer, refusals and page files included, forbids framing and type
// guessing and carries no Referer on; none may be cached.
TEST_F(ServeTest, EveryAnswerCarriesTheSecurityHeaders) {
    WriteFile(web_ / "index.html", "<!doctype html><title>page</title>");
    // One request for each way an answer can come about: a page file, a method call, no token, no
    // such file, a foreign origin and a request line that is not HTTP. The last two carry no
    // Connection: close, because a refusal ends the connection anyway.
    const std::string requests[] = {
        RawGet("/", "Connection: close\r\n", ""),
        RawGet(std::string(kGetPath) + "?name=alice", "Connection: close\r\n"),
        RawGet("/host/accounts", "Connection: close\r\n", ""),
        RawGet("/missing.js", "Connection: close\r\n"),
        RawGet("/api", "Origin: http://127.0.0.1:1\r\n"),
        "HELLO\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        const RawAnswer answer = RawRequest(port_, request, 30, true);
        ASSERT_GT(answer.status, 0) << answer.head;
        for (const char* header :
             {"Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n",
              "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n",
              "Cache-Control: no-store\r\n"}) {
            // The added CRLF lets the last header match as well if the head is handed over without
            // its final line end. Searching with the line end included also makes sure that
            // nothing follows the expected value.
            EXPECT_NE((answer.head + "\r\n").find(header), std::string::npos)
                << header << answer.head;
        }
    }
}

// Running without a token is accepted on loopback alone, and there the Host, the origin and a
// custom header take over what the token does elsewhere. The first loop checks the refusal to
// bind, the later ones check those three conditions on a running server.
TEST_F(ServeTest, NoAuthOnlyOnLoopback) {
    for (const char* address : {"0.0.0.0", "::", "192.0.2.7", "::ffff:10.0.0.1"}) {
        SCOPED_TRACE(address);
        ServerOptions options;
        options.address = address;
        options.port = 0;
        options.noAuth = true;
        HttpServer server(Module(), options);
        std::string error;
        // The refusal must come from Bind with a message that names the reason, and the port stays
        // at -1. The addresses cover the wildcards of both families, an ordinary address and an
        // IPv4 address written in IPv6 form.
        EXPECT_FALSE(server.Bind(&error));
        EXPECT_NE(error.find("loopback"), std::string::npos) << error;
        EXPECT_EQ(server.Port(), -1);
    }
    ServerOptions options;
    options.port = 0;
    options.noAuth = true;
    StartServer(options);
    // No address is set in these options, so this also checks that the default is a loopback
    // address, as any other would have been refused.
    EXPECT_EQ(Get(std::string(kGetPath) + "?name=alice", {{"X-Requested-With", "test"}}).status,
              200);
    const std::string port = std::to_string(port_);
    // Without a token, only a Host that names this machine is served, so
    // that a page of another site reached through a rebound name is not.
    struct HostCase {
        std::string host;
        int status;
    };
    // The port may be left out and the case of a name does not matter. The name that begins with
    // the loopback address but continues with another domain must be refused, which a comparison
    // of the beginning alone would get wrong.
    const HostCase hosts[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"LocalHost", 200},
        {"evil.example:" + port, 403},
        {"127.0.0.1.evil.example", 403},
        {"", 403},
    };
    for (const HostCase& c : hosts) {
        SCOPED_TRACE(c.host);
        const RawAnswer answer =
            RawRequest(port_, "GET /api HTTP/1.1\r\nHost: " + c.host +
                                  "\r\nX-Requested-With: test\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status, c.status) << answer.head;
    }
    // Without a token, a call must also carry a header that no form or image
    // of another site can send, and come from this server's own origin.
    const Json::Value before = Stored();
    const std::string own = "http://127.0.0.1:" + port;
    const std::string setForm =
        "name=alice&user_quota=" + PercentEncode(R"([{"volume": "/volume1", "quota": 1}])");
    // Builds a set that would succeed if it were let through, with only the headers under test
    // differing. It sends no token, and each line passed in must end with CRLF.
    const auto post = [&](const std::string& headers) {
        return "POST " + std::string(kSetPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(setForm.size()) + "\r\n" + headers + "\r\n" + setForm;
    };
    struct OriginCase {
        const char* name;
        std::string request;
        int status;
    };
    // The cases show that both conditions are needed: a post from this server's own origin fails
    // without X-Requested-With, and one with that header fails when the browser marks it as coming
    // from another port. The page's files are exempt, since a browser sends no such header when it
    // opens a page.
    const OriginCase origins[] = {
        {"a form post of another port", post("Origin: http://127.0.0.1:1\r\n"), 403},
        {"a form post of this origin without the header", post("Origin: " + own + "\r\n"), 403},
        {"a form post of any site", post("Origin: http://evil.example\r\n"), 403},
        {"the header, but another port's page",
         post("X-Requested-With: x\r\nSec-Fetch-Site: same-site\r\n"), 403},
        {"an image of another port",
         "GET " + std::string(kGetPath) + "?name=alice HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nSec-Fetch-Site: same-site\r\n\r\n",
         403},
        {"the page's own fetch",
         "GET /host/accounts HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nX-Requested-With: zirk-webapi\r\nSec-Fetch-Site: same-origin\r\nOrigin: " + own +
             "\r\nConnection: close\r\n\r\n",
         200},
        {"the page's files need no header",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n", 200},
    };
    for (const OriginCase& c : origins) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = RawRequest(port_, c.request, 30, c.status != 200);
        EXPECT_EQ(answer.status, c.status) << answer.head;
    }
    EXPECT_EQ(Stored(), before);
}

TEST(ServeAddressTest, ListenAddressesAndLoopback) {
    struct ListenCase {
        const char* text;
        bool ok;
        const char* address;
        int port;
        bool loopback;
    };
    // The address has to be numeric and the port is required, with 0 to 65535 as its range. IPv6
    // needs brackets, because in a text such as ::1:80 the last group could be part of the
    // address. Names are refused, localhost included. Loopback covers the whole 127 block and its
    // IPv6-mapped form, while a wildcard address is not loopback.
    const ListenCase cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.1.2.3:0", true, "127.1.2.3", 0, true},
        {"[::1]:65535", true, "::1", 65535, true},
        {"[::ffff:127.0.0.1]:80", true, "::ffff:127.0.0.1", 80, true},
        {"0.0.0.0:80", true, "0.0.0.0", 80, false},
        {"[::]:80", true, "::", 80, false},
        {"10.1.2.3:80", true, "10.1.2.3", 80, false},
        {"localhost:80", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:8o", false, "", 0, false},
        {"::1:80", false, "", 0, false},
        {"[::1]80", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address;
        int port = -1;
        std::string error;
        EXPECT_EQ(program::ParseListenAddress(c.text, &address, &port, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(program::IsLoopbackAddress(address), c.loopback);
        } else {
            // A refusal must explain itself, as this text is all the caller gets besides the false
            // result.
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(ServeTest, MethodIndexAtApi) {
    const Answer answer = Get("/api");
    ASSERT_EQ(answer.status, 200);
    // Arrays are equal only in the same order, so this fixes the order of the methods in the index
    // as well as their paths.
    EXPECT_EQ(answer.body, ParseJson(R"({"success": true, "data": {"methods": [
        {"api": "ZIRK.Core.Quota", "version": 1, "method": "get",
         "path": "/api/ZIRK.Core.Quota/1/get"},
        {"api": "ZIRK.Core.Quota", "version": 1, "method": "set",
         "path": "/api/ZIRK.Core.Quota/1/set"},
        {"api": "ZIRK.Core.Quota", "version": 1, "method": "inspect",
         "path": "/api/ZIRK.Core.Quota/1/inspect"}]}})"));
}

// The page's files: only plain, visible, regular files of the folder, of
// the kinds a page is made of.
TEST_F(ServeTest, PageFilesFromTheWebFolderOnly) {
    TempFolder outside("serve_outside");
    WriteFile(outside / "secret.js", "outside");
    WriteFile(web_ / "index.html", "<!doctype html><title>page</title>");
    WriteFile(web_ / "app.js", "export const a = 1;");
    WriteFile(web_ / "style.css", "body {}");
    WriteFile(web_ / "icon.svg", "<svg/>");
    // The length is given because the bytes include NULs, at which a string built from the literal
    // alone would stop. It must equal the ten bytes written here.
    WriteFile(web_ / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    WriteFile(web_ / "data.json", "{}");
    WriteFile(web_ / "notes.txt", "text");
    WriteFile(web_ / ".hidden.js", "hidden");
    std::filesystem::create_directories(web_ / "lib");
    WriteFile(web_ / "lib/part.js", "export const b = 2;");
    std::filesystem::create_directories(web_ / ".git");
    WriteFile(web_ / ".git/config.js", "hidden too");
    // Two links lead out of the folder, one to a file and one to a directory, and must not be
    // followed. The third stays inside and is served like any file, so it is the place a link
    // leads to that counts and not its being a link.
    std::filesystem::create_symlink(outside / "secret.js", web_ / "leak.js");
    std::filesystem::create_symlink(outside.path(), web_ / "out");
    std::filesystem::create_symlink(web_ / "app.js", web_ / "alias.js");
    // Opening a FIFO for reading normally blocks until somebody writes to it. A server that opened
    // it like a regular file would hang on that request instead of answering 404.
    ASSERT_EQ(mkfifo((web_ / "pipe.js").c_str(), 0600), 0);

    struct FileCase {
        std::string target;
        int status;
        const char* type;
        std::string body;
    };
    // The paths with two dots are refused even where they would lead back to a file inside the
    // folder, as /lib/../app.js does, and the percent-encoded spellings fare no better. A
    // directory is not listed, and a file whose extension has no known type is treated as absent.
    const FileCase cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"/app.js", 200, "text/javascript; charset=utf-8", "export const a = 1;"},
        {"/style.css", 200, "text/css; charset=utf-8", "body {}"},
        {"/icon.svg", 200, "image/svg+xml", "<svg/>"},
        {"/logo.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"/data.json", 200, "application/json", "{}"},
        {"/lib/part.js", 200, "text/javascript; charset=utf-8", "export const b = 2;"},
        {"/alias.js", 200, "text/javascript; charset=utf-8", "export const a = 1;"},
        {"/notes.txt", 404, "", ""},
        {"/.hidden.js", 404, "", ""},
        {"/.git/config.js", 404, "", ""},
        {"/leak.js", 404, "", ""},
        {"/out/secret.js", 404, "", ""},
        {"/pipe.js", 404, "", ""},
        {"/lib", 404, "", ""},
        {"/lib/", 404, "", ""},
        {"/../" + std::filesystem::path(outside.path()).filename().string() + "/secret.js", 404, "",
         ""},
        {"/lib/../app.js", 404, "", ""},
        {"/%2e%2e/etc/passwd.json", 404, "", ""},
        {"/lib%2f..%2fapp.js", 404, "", ""},
        {"/app.js%00.png", 404, "", ""},
        {"//etc/passwd.json", 404, "", ""},
        {"/missing.js", 404, "", ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.target);
        // The target goes out exactly as written in the table. A client library might resolve the
        // dots or encode the path before the server sees it.
        const RawAnswer answer = RawRequest(port_, RawGet(c.target, "Connection: close\r\n"));
        EXPECT_EQ(answer.status, c.status) << answer.head;
        if (c.status == 200) {
            EXPECT_NE(answer.head.find(std::string("Content-Type: ") + c.type + "\r\n"),
                      std::string::npos)
                << answer.head;
            EXPECT_EQ(answer.body, c.body);
        } else {
            // Whatever a refusal says, it must not contain the text of the file outside the
            // folder.
            EXPECT_EQ(answer.body.find("outside"), std::string::npos);
        }
    }
}

// Without the page, / still tells a person where the API is.
TEST_F(ServeTest, WithoutThePageRootNamesTheApiPaths) {
    for (bool folderExists : {true, false}) {
        SCOPED_TRACE(folderExists ? "folder without index.html" : "no folder");
        ServerOptions options;
        options.port = 0;
        options.token = kToken;
        // The first round has a folder that holds app.js but no index.html, the second a path that
        // does not exist. The server must start in both, since StartServer checks that.
        options.webDir = folderExists ? web_.path() : web_ / "missing";
        WriteFile(web_ / "app.js", "export const a = 1;");
        StartServer(options);
        const Answer root = Get("/");
        EXPECT_EQ(root.status, 200);
        const auto type = root.headers.find("Content-Type");
        ASSERT_NE(type, root.headers.end());
        EXPECT_EQ(type->second, "text/plain; charset=utf-8");
        // The space after /api makes the first entry match the index itself. Without it, any of
        // the longer method paths would satisfy the search.
        for (const char* path : {"/api ", kGetPath, kSetPath, kInspectPath, "/host/accounts",
                                 "/host/volumes", "/host/events"}) {
            EXPECT_NE(root.text.find(path), std::string::npos) << path << "\n" << root.text;
        }
        // The text at the root stands in for index.html there alone: other files are still served
        // when the folder exists, and /index.html stays a 404 in both rounds.
        EXPECT_EQ(Get("/app.js").status, folderExists ? 200 : 404);
        EXPECT_EQ(Get("/index.html").status, 404);
    }
}

TEST_F(ServeTest, AccountsListsTheStoreNamesSorted) {
    const Answer answer = Get("/host/accounts");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, ParseJson(R"({"success": true, "data": {
        "users": ["1001", "alice", "bob", "carol", "dave"],
        "groups": ["dev", "guests", "photographers", "staff"]}})"));
    // This scenario lists zed before Ann, so the answer shows that the names are sorted and not
    // given in stored order. The server is not restarted, so it must read the store on each
    // request. With no groups the list is an empty array and not null.
    LoadScenarioText(R"({"users": [{"name": "zed", "uid": 2000, "groups": []},
                                   {"name": "Ann", "uid": 2001, "groups": []}],
                         "groups": []})");
    EXPECT_EQ(Get("/host/accounts").body,
              ParseJson(R"({"success": true, "data": {"users": ["Ann", "zed"], "groups": []}})"));
}

// The page marks unmounted volumes and volumes without quotas from this list,
// in the services' enumeration order.
TEST_F(ServeTest, VolumesSayWhichAreMountedAndTakeQuotas) {
    const Answer answer = Get("/host/volumes");
    ASSERT_EQ(answer.status, 200);
    // The USB volume stands before /volume4, which sorting by name would turn round, so the order
    // is the one the services give. Being mounted and taking quotas are separate facts: one volume
    // is unmounted but takes quotas, another is the reverse.
    EXPECT_EQ(answer.body, ParseJson(R"({"success": true, "data": {"volumes": [
        {"mount_path": "/volume1", "mounted": true, "quota": true, "kind": 0},
        {"mount_path": "/volume2", "mounted": true, "quota": false, "kind": 0},
        {"mount_path": "/volumeUSB1", "mounted": false, "quota": true, "kind": 0},
        {"mount_path": "/volume4", "mounted": true, "quota": true, "kind": 3}]}})"));
}

TEST_F(ServeTest, EventsNewestLastWithinAfterAndLimit) {
    // Before any set the list is an empty array with a total of 0, so the page can read the same
    // members whether or not there are events.
    EXPECT_EQ(Get("/host/events").body,
              ParseJson(R"({"success": true, "data": {"events": [], "total": 0, "more": false}})"));
    // The quotas run from 1024 to 5120 in steps of 1024. The fifth set thus replaces 4096 with
    // 5120, which the last event shows as 4GB and 5GB.
    for (int quota = 1; quota <= 5; ++quota) {
        const Answer set = PostJson(kSetPath, R"({"name": "bob", "user_quota": [{"volume":
            "/volume1", "quota": )" + std::to_string(quota * 1024) +
                                                  "}]}");
        ASSERT_EQ(set.body["success"], true) << set.text;
    }
    // Each entry of a volume also names its mount path, as the page does.
    Json::Value all = services::EventLog();
    ASSERT_EQ(all.size(), 5u);
    for (Json::Value& entry : all) {
        // The log of the services has no such member in this form; the endpoint adds it, so the
        // expected entries need it before they can be compared.
        entry["volume"] = "/volume1";
    }
    const Answer every = Get("/host/events");
    ASSERT_EQ(every.status, 200);
    EXPECT_EQ(every.body["data"]["events"], AsSent(all));
    const Json::Value& last = every.body["data"]["events"][4];
    for (const char* field :
         {"id", "time", "category", "level", "event_id", "account", "old", "new", "target"}) {
        EXPECT_TRUE(last.isMember(field)) << field;
    }
    EXPECT_EQ(last["account"], "bob");
    EXPECT_EQ(last["old"], "4GB");
    EXPECT_EQ(last["new"], "5GB");
    EXPECT_EQ(last["event_id"].asUInt(), 0x11800E0Eu);

    // The windows below are given relative to this id, because the numbering need not start at a
    // fixed value. They count on the five entries having consecutive ids.
    const long long first = all[0]["id"].asInt64();
    struct WindowCase {
        std::string query;
        std::vector<int> indexes;  // into the five entries, oldest first
    };
    // after excludes the id it names: the first id plus 3 leaves only the fifth entry. limit keeps
    // the newest entries but leaves them oldest first, so a limit of 2 gives indexes 3 and 4, also
    // when after would allow four.
    const WindowCase windows[] = {
        {"?after=" + std::to_string(first), {1, 2, 3, 4}},
        {"?after=" + std::to_string(first + 3), {4}},
        {"?after=" + std::to_string(first + 4), {}},
        {"?after=999999999", {}},
        {"?limit=2", {3, 4}},
        {"?limit=1000", {0, 1, 2, 3, 4}},
        {"?after=" + std::to_string(first) + "&limit=2", {3, 4}},
        {"?after=0&limit=5", {0, 1, 2, 3, 4}},
    };
    for (const WindowCase& c : windows) {
        SCOPED_TRACE(c.query);
        Json::Value expected(Json::arrayValue);
        for (int index : c.indexes) {
            expected.append(all[index]);
        }
        const Answer answer = Get("/host/events" + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["data"]["events"], AsSent(expected));
    }
    // The limit runs from 1 to 1000, and 1000 itself is accepted above. The long number of nines
    // does not fit in 64 bits and must be refused instead of being cut down to some valid id. An
    // empty value, a repeated field and an unknown one are errors as well.
    for (const char* query : {"?after=-1", "?after=x", "?after=", "?limit=0", "?limit=1001",
                              "?limit=2.5", "?limit=1&limit=2", "?after=99999999999999999999",
                              "?before=x", "?account=a&account=b", "?nothing=1"}) {
        SCOPED_TRACE(query);
        const Answer answer = Get(std::string("/host/events") + query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body["success"], false);
        EXPECT_FALSE(answer.body["error"]["message"].asString().empty());
    }
}

// The report's adapter: the query's fields reach the report, and a field the
// report does not take is refused before any get runs.
TEST_F(ServeTest, ReportOfEveryAccount) {
    const Answer answer = Get("/host/report?sort=percent&page_size=2&over=25");
    ASSERT_EQ(answer.status, 200) << answer.text;
    const Json::Value& data = answer.body["data"];
    // The totals count all five users of the demo, although the page itself holds two rows.
    EXPECT_EQ(data["totals"]["accounts"].asUInt(), 5u);
    EXPECT_EQ(data["pages"].asUInt(), 3u);
    // Fatal, since the next lines read both rows by index.
    ASSERT_EQ(data["rows"].size(), 2u);
    EXPECT_EQ(data["rows"][0]["account"], "bob");
    EXPECT_EQ(data["rows"][0]["share"], "music");
    EXPECT_EQ(data["rows"][1]["account"], "alice");
    EXPECT_EQ(data["rows"][1]["share"], "photo");
    const Answer groups = Get("/host/report?subject_type=group&volume=/volume1");
    ASSERT_EQ(groups.status, 200);
    EXPECT_EQ(groups.body["data"]["rows"].size(), 4u);
    // A name is refused because the report covers all accounts and takes no such field, and a
    // volume given twice is refused instead of one of the two being picked. The message must not
    // be empty, so that the page has something to show.
    for (const char* query : {"?subject_type=everyone", "?page=0", "?page_size=5000", "?sort=name",
                              "?over=x", "?volume=/volume1&volume=/volume2", "?name=alice"}) {
        SCOPED_TRACE(query);
        const Answer refused = Get(std::string("/host/report") + query);
        EXPECT_EQ(refused.status, 400);
        EXPECT_FALSE(refused.body["error"]["message"].asString().empty());
    }
}

}  // namespace
}  // namespace testing
}  // namespace zirk
