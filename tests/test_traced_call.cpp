/*
 * Runs TracedCall on two fake modules and checks the record it returns: the answer, log lines,
 * stored events, traced calls, unreleased count, problems and the contract flag. The store is
 * reached through free functions, not held by the fixture, so SetUp opens it before a test calls a
 * module and TearDown closes it for the next one. Tests go through call(), which parses the
 * parameters and passes the fixture's dispatcher on.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "host/log_capture.h"
#include "host/traced_call.h"
#include "include/quota.h"
#include "services/store_control.h"
#include "tests/harness/module_test.h"

namespace {

using zirk::host::CallOutcome;
using zirk::host::TracedCall;
using zirk::testing::ParseJson;

class TracedCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zirk::host::SetLogForwarding(false, false);
        std::string error;
        // SQLite's in-memory name leaves no file, so a test starts with no events from another. If
        // this assertion fails, gtest skips the test body but still runs TearDown.
        ASSERT_TRUE(zirk::services::OpenStore(":memory:", &error)) << error;
        for (const char* name : {"fake_module.so", "fake_services.so"}) {
            ASSERT_TRUE(
                dispatcher_.LoadModule(std::string(ZIRK_FAKE_MODULE_DIR) + "/" + name, &error))
                << error;
        }
    }
    void TearDown() override { zirk::services::CloseStore(); }

    CallOutcome call(const char* api, const char* method, const char* params, bool trace) {
        return TracedCall(dispatcher_, api, 1, method, ParseJson(params), trace);
    }

    // gtest builds a new fixture for each test, so the modules are loaded anew; the dispatcher is
    // destroyed only after TearDown has closed the store.
    zirk::host::Dispatcher dispatcher_;
};

TEST_F(TracedCallTest, CollectsWhatTheCallDid) {
    const CallOutcome first = call("Fake.Services", "event", R"({"account": "ann"})", true);
    EXPECT_EQ(first.envelope, ParseJson(R"({"success": true, "data": null})"));
    ASSERT_EQ(first.log.size(), 1u);
    EXPECT_EQ(first.log[0].text, "fake:31 logging for ann");
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0]["account"], "ann");
    EXPECT_EQ(first.events[0]["event_id"].asUInt(), kUserQuotaChangeEvent);
    EXPECT_GE(first.calls.size(), 1u);
    EXPECT_EQ(first.unreleased, 0);
    EXPECT_TRUE(first.problems.empty());
    EXPECT_FALSE(first.contractBroken);

    // Only the entries of this call, not those before it.
    const CallOutcome second = call("Fake.Services", "event", R"({"account": "bob"})", true);
    // Ann's event is still in the open store, so a record of everything stored would hold two
    // here.
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0]["account"], "bob");
    EXPECT_GT(second.events[0]["id"].asInt64(), first.events[0]["id"].asInt64());
}

TEST_F(TracedCallTest, NoTraceMeansNoCalls) {
    const CallOutcome outcome = call("Fake.Services", "clean", "{}", false);
    EXPECT_EQ(outcome.envelope["data"], "clean");
    // The size alone would not do: JsonCpp also gives 0 for a null value.
    EXPECT_TRUE(outcome.calls.isArray());
    EXPECT_EQ(outcome.calls.size(), 0u);
    const CallOutcome traced = call("Fake.Services", "clean", "{}", true);
    EXPECT_GE(traced.calls.size(), 2u) << "an allocation and a free";
}

TEST_F(TracedCallTest, AccountingAndContract) {
    struct Case {
        const char* api;
        const char* method;
        int unreleased;
        bool problems;
        bool contractBroken;
    };
    // The outcomes are independent: free_twice ends with 0 unreleased yet reports a problem, while
    // silent and twice break the contract with no problem reported.
    const Case cases[] = {
        {"Fake.Services", "keep", 1, true, false},
        {"Fake.Services", "free_twice", 0, true, false},
        {"Fake.Services", "clean", 0, false, false},
        {"Fake.Services", "silent", 0, false, true},
        {"Fake.API", "twice", 0, false, true},
        {"Fake.API", "answer_throw", 0, false, false},
        {"Fake.API", "nothing", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const CallOutcome outcome = call(c.api, c.method, "{}", true);
        EXPECT_EQ(outcome.unreleased, c.unreleased);
        EXPECT_EQ(!outcome.problems.empty(), c.problems) << outcome.problems.toStyledString();
        EXPECT_EQ(outcome.contractBroken, c.contractBroken);
    }
}

TEST_F(TracedCallTest, ToJsonShape) {
    const CallOutcome outcome = call("Fake.Services", "event", "{}", true);
    const Json::Value json = outcome.ToJson();
    // JsonCpp gives member names in sorted order, hence the alphabetical list. Equality also
    // proves that problems and contractBroken stay out of the JSON.
    EXPECT_EQ(json.getMemberNames(),
              (std::vector<std::string>{"calls", "events", "log", "response", "unreleased"}));
    EXPECT_EQ(json["response"], outcome.envelope);
    // Each log entry becomes its bare text. The call named no account, so alice comes from the
    // module's side.
    EXPECT_EQ(json["log"], ParseJson(R"(["fake:31 logging for alice"])"));
    EXPECT_EQ(json["events"], outcome.events);
    EXPECT_EQ(json["calls"], outcome.calls);
    EXPECT_EQ(json["unreleased"], 0);
}

}  // namespace
