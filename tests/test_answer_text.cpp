// The text of an answer: what the response keeps of the module's data, the
// envelope put together around it, and the server sending it as it is. The
// reference everywhere is the JSON library's own writing of the whole
// envelope as a tree, one line with UTF-8 text as it is; non-finite reals,
// which that writer gives as 1e+9999, are the one exception.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/answer_text.h"
#include "host/program/http_server.h"
#include "platform/webapi.h"
#include "tests/harness/http_client.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"
#include "text/json_text.h"

namespace zirk {
namespace testing {
namespace {

Json::Value successTree(const Json::Value& data) {
    Json::Value envelope(Json::objectValue);
    envelope["success"] = true;
    envelope["data"] = data;
    return envelope;
}

Json::Value manyElements() {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 40; ++i) {
        Json::Value element(Json::objectValue);
        element["name"] = "share" + std::to_string(i);
        element["quota"] = Json::UInt64(1) << (i + 23);
        list.append(element);
    }
    return list;
}

struct DataCase {
    const char* name;
    Json::Value data;
};

// Values whose text is easy to get wrong: number kinds at their limits,
// floats as the module widens them, text that needs escapes or stays
// UTF-8, members whose order the writer decides, and arrays long enough for
// the writer's other layout.
std::vector<DataCase> dataCases() {
    Json::Value members(Json::objectValue);
    members["zeta"] = 1;
    members["alpha"] = Json::Value(Json::arrayValue);
    members["mid"] = Json::Value(Json::objectValue);
    members["data"] = "a member named as the envelope's";
    Json::Value numbers(Json::arrayValue);
    numbers.append(std::numeric_limits<Json::UInt64>::max());
    numbers.append(Json::UInt64(1) << 63);
    numbers.append(Json::UInt64(5));
    numbers.append(std::numeric_limits<Json::Int64>::min());
    numbers.append(-1);
    numbers.append(0.0);
    numbers.append(123456792.0);
    numbers.append(2.86102294921875e-06);
    numbers.append(117.73757171630859375);
    numbers.append(-0.0);
    numbers.append(1e300);
    numbers.append(-4.9e-324);
    Json::Value texts(Json::arrayValue);
    texts.append("");
    texts.append("Grüße, 共有, \xF0\x9F\x93\x81");
    texts.append("quote \" backslash \\ slash /");
    texts.append("tab\tline\ncontrol\x01\x1F del\x7F");
    texts.append(std::string("nul\0inside", 10));
    std::string everyByte;
    for (int byte = 1; byte < 256; ++byte) {
        everyByte.push_back(static_cast<char>(byte));
    }
    texts.append(everyByte);
    Json::Value names(Json::objectValue);
    names["quote\"name"] = 1;
    names["Größe"] = 2;
    names[std::string("nul\0name", 8)] = 3;
    names[""] = 4;
    texts.append(names);
    // Elements never assigned are in the array's size all the same.
    Json::Value holes(Json::arrayValue);
    holes[2] = "third";
    holes[5][1] = true;
    Json::Value nested(Json::objectValue);
    nested["user_quota"] = manyElements();
    nested["fail"] = Json::Value(Json::arrayValue);
    return {
        {"null", Json::Value()},
        {"true", true},
        {"text", "clean"},
        {"empty object", Json::Value(Json::objectValue)},
        {"empty array", Json::Value(Json::arrayValue)},
        {"member order", members},
        {"numbers", numbers},
        {"texts", texts},
        {"skipped elements", holes},
        {"many elements", nested},
    };
}

TEST(AnswerTextTest, EnvelopeTextIsTheWriterOfTheWholeEnvelope) {
    for (const DataCase& c : dataCases()) {
        SCOPED_TRACE(c.name);
        ZIRK::APIResponse response;
        response.SetSuccess(c.data);
        const std::string text = host::SuccessEnvelopeText(response.DataText());
        EXPECT_EQ(text, CompactUtf8(successTree(c.data)));
        // Read back and written again, the envelope is the same text.
        Json::Value parsed;
        ASSERT_TRUE(text::ReadJson(text, &parsed)) << text;
        EXPECT_EQ(text::WriteJson(parsed), text);
        EXPECT_EQ(host::ParseEnvelope(text), parsed);
        EXPECT_EQ(CompactUtf8(response.Data()), CompactUtf8(c.data));
    }
}

// JSON has no number for them: NaN and both infinities are null wherever
// they are, in the compact and the pretty form, and read back as null.
TEST(AnswerTextTest, NonFiniteRealsAreNull) {
    const double infinity = std::numeric_limits<double>::infinity();
    Json::Value data(Json::objectValue);
    data["nan"] = std::numeric_limits<double>::quiet_NaN();
    data["list"].append(infinity);
    data["list"].append(-infinity);
    data["list"].append(1.5);
    data["1e+9999"] = "1e+9999";
    const std::string expected = R"({"1e+9999":"1e+9999","list":[null,null,1.5],"nan":null})";
    EXPECT_EQ(text::WriteJson(data), expected);
    ZIRK::APIResponse response;
    response.SetSuccess(data);
    EXPECT_EQ(response.DataText(), expected);
    EXPECT_EQ(CompactUtf8(response.Data()), CompactUtf8(ParseJson(expected)));
    EXPECT_EQ(CompactUtf8(ParseJson(text::WritePrettyJson(data))),
              CompactUtf8(ParseJson(expected)));
    EXPECT_EQ(text::WritePrettyJson(Json::Value(-infinity)), "null");
}

// The response writes the data when it is given: what the module does to
// its value afterwards, or a second answer, changes nothing.
TEST(AnswerTextTest, ResponseKeepsTheFirstAnswersText) {
    ZIRK::APIResponse response;
    {
        Json::Value data = manyElements();
        response.SetSuccess(data);
        data[0]["name"] = "changed";
        data.append(1);
    }
    response.SetError(5401, "second");
    EXPECT_EQ(response.DataText(), CompactUtf8(manyElements()));
    EXPECT_EQ(response.AnswerCount(), 2);
    EXPECT_TRUE(response.IsSuccess());

    ZIRK::APIResponse refused;
    refused.SetError(5403, Json::Value());
    EXPECT_EQ(refused.DataText(), "null");
    EXPECT_EQ(refused.ErrorCode(), 5403);

    // Before any answer the data is null, as text and as a value.
    const ZIRK::APIResponse silent;
    EXPECT_EQ(silent.DataText(), "null");
    EXPECT_TRUE(silent.Data().isNull());
}

// A whole number below 2^63 comes back from the text as a signed integer;
// beyond that as unsigned. Either way the client reads the same digits.
TEST(AnswerTextTest, NumbersReadBackByRange) {
    struct NumberCase {
        Json::Value written;
        Json::ValueType readBack;
        const char* digits;
    };
    const NumberCase cases[] = {
        {Json::UInt64(5), Json::intValue, "5"},
        {(Json::UInt64(1) << 63) - 1, Json::intValue, "9223372036854775807"},
        {Json::UInt64(1) << 63, Json::uintValue, "9223372036854775808"},
        {std::numeric_limits<Json::UInt64>::max(), Json::uintValue, "18446744073709551615"},
        {Json::Int64(-3), Json::intValue, "-3"},
        {123456792.0, Json::realValue, "123456792.0"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.digits);
        ZIRK::APIResponse response;
        response.SetSuccess(c.written);
        EXPECT_EQ(response.DataText(), c.digits);
        EXPECT_EQ(response.Data().type(), c.readBack);
        EXPECT_EQ(response.Data().asString(), c.written.asString());
    }
}

// The module's real answers, and the dispatcher's own refusals, through both
// forms of the dispatcher.
class DispatchTextTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        LoadScenarioFile("report_values.json");
    }

    struct CallCase {
        const char* name;
        const char* api;
        int version;
        const char* method;
        const char* params;
        bool success;
        int code;
        int status;  // over HTTP
    };

    static std::vector<CallCase> callCases() {
        return {
            {"get of a user", "ZIRK.Core.Quota", 1, "get",
             R"({"name": "carol", "support_share_quota": true})", true, 0, 200},
            {"get of a group beyond the signed range", "ZIRK.Core.Quota", 1, "get",
             R"({"name": "huge", "subject_type": "group", "support_share_quota": true})", true, 0,
             200},
            {"inspect", "ZIRK.Core.Quota", 1, "inspect",
             R"({"groups": ["huge", "small"], "support_share_quota": true})", true, 0, 200},
            {"set", "ZIRK.Core.Quota", 1, "set",
             R"({"name": "carol", "user_quota": [{"volume": "/volume1", "quota": 7},
                 {"share": "nowhere", "quota": 1}]})",
             true, 0, 200},
            {"the module refuses", "ZIRK.Core.Quota", 1, "get", R"({})", false, 5403, 200},
            {"unknown method", "ZIRK.Core.Quota", 1, "nothing", R"({})", false,
             host::kUnknownMethod, 404},
            {"unknown version", "ZIRK.Core.Quota", 9, "get", R"({})", false, host::kUnknownVersion,
             404},
            {"unknown api", "ZIRK.Core.Other", 1, "get", R"({})", false, host::kUnknownApi, 404},
            {"parameters not an object", "ZIRK.Core.Quota", 1, "get", R"([1])", false,
             host::kBadParameters, -1},
        };
    }
};

TEST_F(DispatchTextTest, TextIsTheEnvelopeAndTheTreeIsReadFromIt) {
    for (const CallCase& c : callCases()) {
        SCOPED_TRACE(c.name);
        const Json::Value params = ParseJson(c.params);
        const host::DispatchResult sent = Module().Dispatch(c.api, c.version, c.method, params);
        EXPECT_EQ(sent.success, c.success) << sent.envelopeText;
        EXPECT_EQ(sent.errorCode, c.code) << sent.envelopeText;
        const Json::Value parsed = host::ParseEnvelope(sent.envelopeText);
        ASSERT_TRUE(parsed.isObject()) << sent.envelopeText;
        EXPECT_EQ(CompactUtf8(parsed), sent.envelopeText);
        EXPECT_EQ(parsed["success"].asBool(), sent.success);
        if (!sent.success) {
            EXPECT_EQ(parsed["error"]["code"].asInt(), sent.errorCode);
            EXPECT_EQ(parsed.getMemberNames(), (std::vector<std::string>{"error", "success"}));
        }

        // The traced call, the one caller of the dispatcher that keeps a
        // tree, reads the same envelope (a set repeated answers the same).
        const host::CallOutcome traced =
            host::TracedCall(Module(), c.api, c.version, c.method, params, false);
        EXPECT_EQ(traced.envelope, parsed);
    }
}

// An answer with member values beyond the signed range keeps its digits in
// the text, where a tree read back may hold them as another integer kind.
TEST_F(DispatchTextTest, LargeLimitsKeepTheirDigits) {
    const host::DispatchResult sent = Module().Dispatch(
        "ZIRK.Core.Quota", 1, "get",
        ParseJson(R"({"name": "huge", "subject_type": "group", "support_share_quota": true})"));
    ASSERT_TRUE(sent.success) << sent.envelopeText;
    EXPECT_NE(sent.envelopeText.find("\"quota\":18446744073709551615"), std::string::npos)
        << sent.envelopeText;
    EXPECT_NE(sent.envelopeText.find("\"quota\":9223372036854775808"), std::string::npos)
        << sent.envelopeText;
}

const char kToken[] = "answer-text-test-token";

// The accepted sockets of a server of this process on port: connected
// sockets whose own end is the server's port.
std::vector<int> acceptedSockets(int port) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage own;
        sockaddr_storage peer;
        socklen_t ownLength = sizeof own;
        socklen_t peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
            own.ss_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        if (ntohs(reinterpret_cast<const sockaddr_in*>(&own)->sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

class ServedTextTest : public DispatchTextTest {
  protected:
    void SetUp() override {
        DispatchTextTest::SetUp();
        program::ServerOptions options;
        options.port = 0;
        options.token = kToken;
        options.workers = 2;
        server_ = std::make_unique<program::HttpServer>(Module(), options);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    void TearDown() override {
        server_.reset();
        DispatchTextTest::TearDown();
    }

    std::unique_ptr<program::HttpServer> server_;
};

// The server sends the dispatcher's text as it is, with a line end.
TEST_F(ServedTextTest, BodyIsTheEnvelopeTextAndALineEnd) {
    const HttpClient client(server_->Port());
    const Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    for (const CallCase& c : callCases()) {
        if (c.status < 0) {
            continue;  // no HTTP request carries parameters that are not an object
        }
        SCOPED_TRACE(c.name);
        const std::string path =
            "/api/" + std::string(c.api) + "/" + std::to_string(c.version) + "/" + c.method;
        const HttpResult answer = client.Post(path, headers, c.params, "application/json");
        ASSERT_TRUE(answer);
        const host::DispatchResult expected =
            Module().Dispatch(c.api, c.version, c.method, ParseJson(c.params));
        // A set repeated finds its quotas in force; its answer is the same.
        EXPECT_EQ(answer->body, expected.envelopeText + "\n");
        EXPECT_EQ(answer->Header("Content-Type"), "application/json");
        EXPECT_EQ(answer->status, c.status);
    }
}

// Where headers and body leave in two sends, on a connection kept alive the
// body would otherwise wait for the client's delayed acknowledgement.
TEST_F(ServedTextTest, AcceptedConnectionsSendWithoutDelay) {
    const int sock = ConnectLoopback(server_->Port());
    ASSERT_GE(sock, 0);
    const std::string request =
        std::string("GET /api/ZIRK.Core.Quota/1/get?name=carol HTTP/1.1\r\n") +
        "Host: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    ASSERT_EQ(send(sock, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string received;
    ASSERT_TRUE(ReadUntil(sock, "\"success\":true", &received)) << received;
    ASSERT_EQ(received.find("HTTP/1.1 200 "), 0u) << received;
    // The connection stays open for the next request, so its server end is
    // still there to look at.
    const std::vector<int> accepted = acceptedSockets(server_->Port());
    ASSERT_FALSE(accepted.empty());
    for (int fd : accepted) {
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "socket " << fd;
    }
    close(sock);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
