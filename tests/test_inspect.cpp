// Method inspect through the dispatcher, where a golden case cannot say it:
// the refused requests, and the walk's logging statements shared with get.
// The answers, log lines and calls of the report are golden cases
// (tests/golden/inspect_*, report_*).
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "host/traced_call.h"
#include "tests/harness/module_test.h"
#include "tests/report_support.h"

namespace zirk {
namespace testing {
namespace {

class InspectTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioFile("report_mix.json");
    }

    host::CallOutcome Inspect(const std::string& params) { return Request("inspect", params); }
};

TEST_F(InspectTest, RefusedRequestsReachNoService) {
    const char* const requests[] = {
        R"({})",
        R"({"volumes": [], "support_share_quota": true})",
        // Empty: refused by the method itself, before any lookup.
        R"({"groups": []})",
        R"({"groups": [], "volumes": ["/volume1"], "support_share_quota": true})",
        R"({"groups": "staff"})",
        R"({"groups": null})",
        R"({"groups": {"name": "staff"}})",
        R"({"groups": ["staff"], "volumes": "/volume1"})",
        R"({"groups": ["staff"], "volumes": null})",
        R"({"groups": ["staff"], "support_share_quota": "true"})",
        R"({"groups": ["staff"], "support_share_quota": 0})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        ExpectRefusedBeforeAnyCall(Inspect(request));
    }
}

TEST_F(InspectTest, GetAndInspectShareTheWalksLoggingStatements) {
    // Photo is found by neither lookup, /volume5's shares cannot be
    // enumerated, two volumes are not mounted: both methods write the same
    // five lines from the same five statements, only the readers differ.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"]},
                             {"op": "ZIRKShareEnumByMntPathAndEnumType", "nth": 2,
                              "result": -1}])"));
    const std::string photo = std::string("Failed to get photo ") + kInjectedError;
    const std::vector<LogLineOf> log{{kShareFailed, photo},
                                     {kShareFailed, photo},
                                     NotMounted("/volume3"),
                                     NotMounted("/volume4"),
                                     {kEnumFailed, "Failed to enum share in volume(/volume5)"}};
    const host::CallOutcome inspect =
        Inspect(R"({"groups": ["staff", "admins"], "support_share_quota": true})");
    ASSERT_TRUE(inspect.envelope["success"].asBool()) << Compact(inspect.envelope);
    const std::vector<int> inspectLines = ExpectLog(inspect, log);

    for (const char* params : {R"({"name": "alice", "support_share_quota": true})",
                               R"({"name": "staff", "subject_type": "group",
                                   "support_share_quota": true})"}) {
        SCOPED_TRACE(params);
        const host::CallOutcome get = Request("get", params);
        ASSERT_TRUE(get.envelope["success"].asBool()) << Compact(get.envelope);
        const std::vector<int> getLines = ExpectLog(get, log);
        EXPECT_EQ(inspectLines, getLines);
    }
    ASSERT_EQ(5u, inspectLines.size());
    EXPECT_NE(inspectLines[0], inspectLines[1]);
    EXPECT_EQ(inspectLines[2], inspectLines[3]);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
