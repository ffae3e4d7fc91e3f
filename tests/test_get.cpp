// Method get through the dispatcher, where a golden case cannot say it: the
// refused requests, the two share lookups told apart by their logging
// statements, and a walk over thousands of generated shared folders. The
// answers, log lines and calls of the report itself are golden cases
// (tests/golden/get_*, report_*).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/traced_call.h"
#include "tests/harness/module_test.h"
#include "tests/report_support.h"

namespace zirk {
namespace testing {
namespace {

class GetTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioFile("report_mix.json");
    }

    host::CallOutcome Get(const std::string& params) { return Request("get", params); }
};

TEST_F(GetTest, RefusedRequestsReachNoService) {
    const char* const requests[] = {
        // The subject type is compared whole and case-sensitively.
        R"({"name": "alice", "subject_type": "User"})",
        R"({"name": "staff", "subject_type": "GROUP"})",
        R"({"name": "alice", "subject_type": ""})",
        R"({"name": "alice", "subject_type": "users"})",
        R"({"name": "alice", "subject_type": " user"})",
        R"({"name": "staff", "subject_type": "group "})",
        // The parameter checker's refusals.
        R"({"subject_type": "user"})",
        R"({})",
        R"({"name": 5})",
        R"({"name": null})",
        R"({"name": ["alice"]})",
        R"({"name": "alice", "volumes": "/volume1"})",
        R"({"name": "alice", "volumes": {"path": "/volume1"}})",
        R"({"name": "alice", "volumes": null})",
        R"({"name": "alice", "support_share_quota": "true"})",
        R"({"name": "alice", "support_share_quota": 1})",
        R"({"name": "alice", "subject_type": 1})",
        R"({"name": "alice", "subject_type": null})",
        R"({"name": "alice", "subject_type": ["user"]})",
        R"({"volumes": [], "subject_type": "Group"})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        ExpectRefusedBeforeAnyCall(Get(request));
    }
}

TEST_F(GetTest, ValueLookupAndDescriptionLookupLogFromDifferentStatements) {
    // The first photo lookup fails in one call, the second in another: the
    // line number tells which lookup failed.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": 1}])"));
    const host::CallOutcome first =
        Get(R"({"name": "alice", "support_share_quota": true, "volumes": ["/volume2"]})");
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": 2}])"));
    const host::CallOutcome second =
        Get(R"({"name": "alice", "support_share_quota": true, "volumes": ["/volume2"]})");
    const std::string failed = std::string("Failed to get photo ") + kInjectedError;
    const std::vector<int> valueLine = ExpectLog(first, {{kShareFailed, failed}});
    const std::vector<int> descriptionLine = ExpectLog(second, {{kShareFailed, failed}});
    ASSERT_EQ(1u, valueLine.size());
    ASSERT_EQ(1u, descriptionLine.size());
    EXPECT_NE(valueLine[0], descriptionLine[0]);
}

TEST_F(ReportTest, GetOverThousandsOfSharedFolders) {
    // 3000 shared folders outgrow the 512 entries the working list starts
    // with: the enumeration hands back a larger list, which the walk keeps
    // using, empties for the next volume and finally releases.
    const int kShares = 3000;
    Json::Value scenario = ParseJson(R"({
      "users": [{"name": "alice", "uid": 1026}],
      "volumes": [{"kind": 3, "mount_path": "/volume1"}, {"kind": 3, "mount_path": "/volume2"}],
      "shares": [{"name": "zz-last", "description": "on 2", "volume": "/volume2"}]
    })");
    for (int i = 0; i < kShares; ++i) {
        char name[16];
        snprintf(name, sizeof name, "s%04d", i);
        Json::Value share;
        share["name"] = name;
        share["description"] = std::string("folder ") + name;
        share["volume"] = "/volume1";
        scenario["shares"].append(share);
        if (i % 7 == 0) {
            Json::Value quota;
            quota["user"] = "alice";
            quota["share"] = name;
            quota["quota"] = i + 1;
            quota["usage"] = 2097152;
            scenario["user_quotas"].append(quota);
        }
    }
    LoadScenario(scenario);
    const host::CallOutcome outcome =
        Request("get", R"({"name": "alice", "support_share_quota": true})");
    ASSERT_TRUE(outcome.envelope["success"].asBool()) << Compact(outcome.envelope);
    const Json::Value& report = outcome.envelope["data"]["user_quota"];
    ASSERT_EQ(2u, report.size());
    const Json::Value& shares = report[0]["shares"];
    ASSERT_EQ(static_cast<Json::ArrayIndex>(kShares), shares.size());
    for (int i = 0; i < kShares; ++i) {
        char name[16];
        snprintf(name, sizeof name, "s%04d", i);
        Json::Value expected;
        expected["name"] = name;
        expected["description"] = std::string("folder ") + name;
        expected["quota"] = i % 7 == 0 ? static_cast<double>(i + 1) : 0.0;
        expected["used"] = i % 7 == 0 ? 2.0 : 0.0;
        expected["group_limit"] = 0;
        ASSERT_TRUE(SameJson(expected, shares[static_cast<Json::ArrayIndex>(i)])) << name;
    }
    EXPECT_TRUE(SameJson(R"({"volume": "/volume2", "support_share_quota": true, "shares": [
        {"name": "zz-last", "quota": 0.0, "used": 0.0, "group_limit": 0, "description": "on 2"}]})",
                         report[1]));
    ExpectLog(outcome, {});
    EXPECT_EQ(1u, CallsOf(outcome, "TALIXSzListAlloc").size());
    EXPECT_EQ(2u, CallsOf(outcome, "TALIXSzListRemoveAll").size());
    const std::vector<Json::Value> frees = CallsOf(outcome, "TALIXSzListFree");
    ASSERT_EQ(1u, frees.size());
    EXPECT_EQ("list(1)", frees[0]["args"][0].asString());
}

}  // namespace
}  // namespace testing
}  // namespace zirk
