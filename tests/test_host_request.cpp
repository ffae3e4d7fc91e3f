/*
 * Exercises the host's side of the module interface directly: how a request hands out and checks
 * its parameters, how a response keeps answers, how texts are looked up, and in which order a
 * form's steps run. Tables carry the cases where one call has many kinds of input, and each row
 * builds its own request or response. The checks passed to the request are plain functions, so
 * what they saw travels through the variable seenByCheck. A test that reads it must set it first,
 * since it outlives the test.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/webapi.h"
#include "tests/harness/json_text.h"

namespace {

using zirk::testing::ParseJson;

// An array, null, a string and a number must all end up as an empty object. The array is the
// telling case: its element 0 must not become reachable as a parameter named "0".
TEST(APIRequestTest, NonObjectParamsMeanNoParams) {
    for (const char* text : {"[1, 2]", "null", "\"name\"", "3"}) {
        SCOPED_TRACE(text);
        ZIRK::APIRequest request(ParseJson(text));
        EXPECT_TRUE(request.Params().isObject());
        EXPECT_EQ(request.Params().size(), 0u);
        EXPECT_FALSE(request.HasParam("0"));
    }
}

TEST(APIRequestTest, GetParamGivesCopiesAndDefaults) {
    // Three states are covered: name has a value, nothing is present with null, and absent is not
    // there at all.
    ZIRK::APIRequest request(ParseJson(R"({"name": "ann", "list": [1, 2], "nothing": null})"));
    EXPECT_TRUE(request.HasParam("name"));
    EXPECT_TRUE(request.HasParam("nothing"));
    EXPECT_FALSE(request.HasParam("absent"));

    Json::Value list = request.GetParam("list", Json::Value());
    // Appending to the returned value must not reach the request: the list obtained here grows to
    // three elements, while a second GetParam still gives two.
    list.append(3);
    EXPECT_EQ(request.GetParam("list", Json::Value()).size(), 2u) << "GetParam handed out the "
                                                                     "request's own value";

    EXPECT_EQ(request.GetParam("absent", "user"), Json::Value("user"));
    EXPECT_EQ(request.GetParam("absent", false), Json::Value(false));
    // With a null default an absent parameter looks the same as one present with null, so only
    // HasParam tells the two apart.
    EXPECT_TRUE(request.GetParam("absent", Json::Value()).isNull());
    // Present but null is present: the default does not apply.
    EXPECT_TRUE(request.GetParam("nothing", "user").isNull());
    EXPECT_EQ(request.GetParam("name", "user"), Json::Value("ann"));
}

// Paired with "ann", a string that passes without a check, so the refusal in that row is the
// check's alone.
bool rejectAll(const std::string&) {
    return false;
}
// Tells an empty string from a missing one: "" is valid with no check and becomes invalid only
// through this one.
bool nonEmpty(const std::string& text) {
    return !text.empty();
}

// A null check means that the kind of the value alone decides. The value member is compared only
// when invalid is false, so its "" in the invalid rows is a filler.
struct StringCase {
    const char* params;
    ZIRK::PARAM_NECESSITY necessity;
    bool (*check)(const std::string&);
    bool invalid;
    const char* value;
};

// Necessity matters only for a missing parameter: {} is invalid when required, whereas {"other":
// "a"} gives a valid empty string when optional. A value of the wrong kind, such as 5, is invalid
// either way, and numbers and booleans are not turned into text.
TEST(APIRequestTest, GetAndCheckStringTable) {
    // clang-format off
    const StringCase cases[] = {
        {R"({"name": "ann"})",  ZIRK::PARAM_REQUIRED, nullptr,   false, "ann"},
        {R"({"name": ""})",     ZIRK::PARAM_REQUIRED, nullptr,   false, ""},
        {R"({"name": "ann"})",  ZIRK::PARAM_REQUIRED, nonEmpty,  false, "ann"},
        {R"({"name": ""})",     ZIRK::PARAM_REQUIRED, nonEmpty,  true,  ""},
        {R"({"name": "ann"})",  ZIRK::PARAM_REQUIRED, rejectAll, true,  ""},
        {R"({})",               ZIRK::PARAM_REQUIRED, nullptr,   true,  ""},
        {R"({"name": 5})",      ZIRK::PARAM_REQUIRED, nullptr,   true,  ""},
        {R"({"name": true})",   ZIRK::PARAM_REQUIRED, nullptr,   true,  ""},
        {R"({"name": null})",   ZIRK::PARAM_REQUIRED, nullptr,   true,  ""},
        {R"({"name": ["a"]})",  ZIRK::PARAM_REQUIRED, nullptr,   true,  ""},
        {R"({"other": "a"})",   ZIRK::PARAM_OPTIONAL, nullptr,   false, ""},
        {R"({"name": 5})",      ZIRK::PARAM_OPTIONAL, nullptr,   true,  ""},
    };
    // clang-format on
    for (const StringCase& c : cases) {
        // The necessity is printed as its number because {"name": 5} stands in the table once as
        // required and once as optional.
        SCOPED_TRACE(std::string(c.params) + " necessity " + std::to_string(c.necessity));
        ZIRK::APIRequest request(ParseJson(c.params));
        const ZIRK::APIParameter<std::string> name =
            request.GetAndCheckString("name", c.necessity, c.check);
        EXPECT_EQ(name.IsInvalid(), c.invalid);
        if (!c.invalid) {
            EXPECT_EQ(name.Get(), c.value);
        }
    }
}

// What the array checks below saw, so a test can tell that the check got the
// whole array and not an element.
Json::Value seenByCheck;
// The check parameter is a bare function pointer and cannot capture anything, so the copy goes
// into a variable of the namespace. Accepting every value keeps the result of the call dependent
// on the kind alone.
bool recordAndAccept(const Json::Value& value) {
    seenByCheck = value;
    return true;
}
// Counts the elements of the array it gets, so [1, 2] passes and [1, 2, 3] is refused.
bool atMostTwo(const Json::Value& value) {
    return value.size() <= 2;
}

// Only a real array passes: an object, null, 0 and the text "[1]" are refused without any
// conversion. An empty array is valid, so a caller that needs at least one element has to ask for
// it through a check.
TEST(APIRequestTest, GetAndCheckArrayTable) {
    struct ArrayCase {
        const char* params;
        bool (*check)(const Json::Value&);
        bool invalid;
    };
    // clang-format off
    const ArrayCase cases[] = {
        {R"({"user_quota": []})",                nullptr,   false},
        {R"({"user_quota": [1, 2]})",            atMostTwo, false},
        {R"({"user_quota": [1, 2, 3]})",         atMostTwo, true},
        {R"({})",                                nullptr,   true},
        {R"({"user_quota": {"volume": "v"}})",   nullptr,   true},
        {R"({"user_quota": "[1]"})",             nullptr,   true},
        {R"({"user_quota": null})",              nullptr,   true},
        {R"({"user_quota": 0})",                 nullptr,   true},
    };
    // clang-format on
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.params);
        ZIRK::APIRequest request(ParseJson(c.params));
        const ZIRK::APIParameter<Json::Value> quota =
            request.GetAndCheckArray("user_quota", ZIRK::PARAM_REQUIRED, c.check);
        EXPECT_EQ(quota.IsInvalid(), c.invalid);
        if (!c.invalid) {
            // The expected value is read back from the request itself, which spares the table a
            // column and shows that checking did not alter the array.
            EXPECT_EQ(quota.Get(), request.GetParam("user_quota", Json::Value()));
        }
    }
}

TEST(APIRequestTest, ArrayCheckGetsTheWholeArray) {
    // The two elements differ on purpose: a check called once per element would leave only the
    // last one, {"share": "s", "quota": 0}, in seenByCheck, and the comparison below would fail.
    ZIRK::APIRequest request(ParseJson(
        R"({"group_quota": [{"volume": "/v1", "quota": 5}, {"share": "s", "quota": 0}]})"));
    // Clears what an earlier test may have left, so that an array found here was recorded by this
    // call.
    seenByCheck = Json::Value();
    const ZIRK::APIParameter<Json::Value> quota =
        request.GetAndCheckArray("group_quota", ZIRK::PARAM_REQUIRED, recordAndAccept);
    // Stops the test on an invalid result, because the lines below compare its value.
    ASSERT_FALSE(quota.IsInvalid());
    EXPECT_EQ(seenByCheck, request.GetParam("group_quota", Json::Value()));
    EXPECT_EQ(quota.Get().size(), 2u);
}

// A check is not asked about a value of the wrong kind.
TEST(APIRequestTest, CheckNotCalledForWrongKind) {
    // An object with the key "0" resembles an array of one element and must still count as the
    // wrong kind.
    ZIRK::APIRequest request(ParseJson(R"({"group_quota": {"0": 1}})"));
    // A marker that no call here could record; starting from null would not tell a check that was
    // never called from one that was given null.
    seenByCheck = Json::Value("untouched");
    EXPECT_TRUE(
        request.GetAndCheckArray("group_quota", ZIRK::PARAM_REQUIRED, recordAndAccept).IsInvalid());
    EXPECT_EQ(seenByCheck, Json::Value("untouched"));
}

// Each row replays its answers in order on one response. The first fixes success, code and data,
// while the count covers the ignored ones too: errors 1, 2 and 3 leave code 1 and a count of 3.
TEST(APIResponseTest, KeepsTheFirstAnswerAndCountsTheRest) {
    struct Answer {
        bool success;
        int code;
        const char* data;
    };
    // The row without answers pins the starting state: not successful, code 0, null data. Code 0
    // alone therefore does not mean success.
    struct ResponseCase {
        const char* name;
        std::vector<Answer> answers;
        bool success;
        int code;
        const char* data;
    };
    const ResponseCase cases[] = {
        {"none", {}, false, 0, "null"},
        {"one success", {{true, 0, R"({"a": 1})"}}, true, 0, R"({"a": 1})"},
        {"one error", {{false, 5403, "null"}}, false, 5403, "null"},
        {"success then error", {{true, 0, "[1]"}, {false, 5401, "null"}}, true, 0, "[1]"},
        {"error then success", {{false, 5401, "null"}, {true, 0, "[1]"}}, false, 5401, "null"},
        {"three errors",
         {{false, 1, "null"}, {false, 2, "null"}, {false, 3, "null"}},
         false,
         1,
         "null"},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh response per row is essential, as the first answer sticks and would decide all
        // later rows.
        ZIRK::APIResponse response;
        for (const Answer& answer : c.answers) {
            if (answer.success) {
                response.SetSuccess(ParseJson(answer.data));
            } else {
                response.SetError(answer.code, ParseJson(answer.data));
            }
        }
        EXPECT_EQ(response.AnswerCount(), static_cast<int>(c.answers.size()));
        EXPECT_EQ(response.IsSuccess(), c.success);
        EXPECT_EQ(response.ErrorCode(), c.code);
        EXPECT_EQ(response.Data(), ParseJson(c.data));
    }
}

// The response keeps its own copy: the module's value dies with its stack.
TEST(APIResponseTest, DataIsACopy) {
    ZIRK::APIResponse response;
    {
        Json::Value data(Json::objectValue);
        data["user_quota"].append(1);
        response.SetSuccess(data);
        // Changes the caller's value after it was handed over; the response must still hold one
        // element once data is gone.
        data["user_quota"].append(2);
    }
    EXPECT_EQ(response.Data()["user_quota"].size(), 1u);
}

TEST(StringBundleTest, UserBundleTexts) {
    StringBundle user("user", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(user.Text("user_quota_nolimit", ""), "No Limit");
    // EXPECT_EQ on C strings compares addresses, so the lines below require the very pointer
    // passed as fallback to come back, not merely equal text. The named array gives that pointer a
    // fixed identity.
    const char fallback[] = "fallback";
    EXPECT_EQ(user.Text("no_such_key", fallback), fallback);
    EXPECT_EQ(user.Text(nullptr, fallback), fallback);

    // The same key finds nothing under another bundle name or under a null one, so the first
    // constructor argument selects the texts.
    StringBundle other("share", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(other.Text("user_quota_nolimit", fallback), fallback);
    StringBundle none(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(none.Text("user_quota_nolimit", fallback), fallback);
}

// A form of the host's own: records which steps its life cycle ran.
class RecordingForm : public ServerFormHandler {
  public:
    // The form borrows the steps string and writes to it through the pointer, so the string must
    // outlive the form; the test declares it first for that reason.
    RecordingForm(bool authenticated, std::string* steps)
        : ServerFormHandler("recording"), authenticated_(authenticated), steps_(steps) {}
    // Notes the step before answering, so a refused form still leaves "auth " behind.
    bool Authenticate() override {
        *steps_ += "auth ";
        return authenticated_;
    }
    bool ShLock() override {
        *steps_ += "shlock ";
        return true;
    }
    bool ExLock() override {
        *steps_ += "exlock ";
        return true;
    }
    void HandleLoadAction() override { *steps_ += "load "; }
    void HandleApplyAction() override { *steps_ += "apply "; }

  private:
    bool authenticated_;
    std::string* steps_;
};

// Pins the order: authentication first, the shared lock before loading, the exclusive lock before
// applying. When authentication fails, Process returns -1 and neither a lock nor an action is
// reached.
TEST(ServerFormHandlerTest, ProcessRunsTheLifeCycle) {
    std::string steps;
    RecordingForm form(true, &steps);
    EXPECT_EQ(form.Process(), 0);
    EXPECT_EQ(steps, "auth shlock load exlock apply ");

    // Both forms write to the same string, so the first run's steps have to go before the second
    // is judged.
    steps.clear();
    RecordingForm refused(false, &steps);
    EXPECT_EQ(refused.Process(), -1);
    EXPECT_EQ(steps, "auth ");
}

// A form that overrides nothing, made without a name, must still run through Process to the end
// and give 0.
TEST(ServerFormHandlerTest, BaseDefaultsAllowEverything) {
    ServerFormHandler form(nullptr);
    EXPECT_TRUE(form.Authenticate());
    EXPECT_TRUE(form.ShLock());
    EXPECT_TRUE(form.ExLock());
    EXPECT_EQ(form.Process(), 0);
}

}  // namespace
