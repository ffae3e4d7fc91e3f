// Method inspect through the dispatcher: the request checks, the group names
// turned into one id list, the walk it shares with get, the limits read for
// the whole list, every failure's log line, and the release of every record.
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

const char kConstraintFailed[] = "Failed to get group constraint on %s";
const char kGidFailed[] = "Failed to get gid of %s, skip it";

// The entries of report_mix.json for groups staff and admins together: on
// each target the smaller limit that either sets.
const char kBoth1[] = R"({"volume": "/volume1", "support_share_quota": false,
    "group_limit": 256})";
const char kBoth2[] = R"({"volume": "/volume2", "support_share_quota": true, "shares": [
    {"name": "docs", "group_limit": 64, "description": "Documents"},
    {"name": "photo", "group_limit": 4096, "description": "Family photos"}]})";
const char kBoth3[] = R"({"volume": "/volume3", "support_share_quota": false,
    "group_limit": 0})";
const char kBoth4[] = R"({"volume": "/volume4", "support_share_quota": false,
    "group_limit": 0})";
const char kBoth5[] = R"({"volume": "/volume5", "support_share_quota": true, "shares": []})";
const char kBoth6[] = R"({"volume": "/volume6", "support_share_quota": true, "shares": [
    {"name": "video", "group_limit": 0, "description": "Videos"}]})";

const char kBoth[] = R"("groups": ["staff", "admins"])";

std::string Report(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& entry : entries) {
        list += (list.empty() ? "" : ", ") + entry;
    }
    return "{\"quota\": [" + list + "]}";
}

std::vector<std::string> Mix() {
    return {kBoth1, kBoth2, kBoth3, kBoth4, kBoth5, kBoth6};
}

// The mix with entry i (0-based) replaced, or left out when replacement is "".
std::vector<std::string> MixWith(size_t i, const std::string& entry) {
    std::vector<std::string> entries = Mix();
    if (entry.empty()) {
        entries.erase(entries.begin() + static_cast<long>(i));
    } else {
        entries[i] = entry;
    }
    return entries;
}

// The group id lists that the limit reads were given, one per read.
std::vector<std::string> GidsRead(const host::CallOutcome& outcome) {
    std::vector<std::string> lists;
    for (const Json::Value& read : CallsOf(outcome, "ZIRKQuotaGrpQuotaGet")) {
        lists.push_back(Compact(read["args"][1]));
    }
    return lists;
}

class InspectTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioFile("report_mix.json");
    }

    host::CallOutcome Inspect(const std::string& params) { return Request("inspect", params); }
};

TEST_F(InspectTest, ReportCoversEveryKindOfVolume) {
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, Report(Mix()));
    ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
    // One id list, built once, for every read: volume1, docs, photo, video.
    EXPECT_EQ(2u, CallsOf(outcome, "ZIRKGroupGetGID").size());
    EXPECT_EQ(std::vector<std::string>(4, "[100,101]"), GidsRead(outcome));
    for (const Json::Value& lookup : CallsOf(outcome, "ZIRKGroupGetGID")) {
        // The id is preset to all bits set.
        EXPECT_EQ(4294967295u, lookup["args"][1].asUInt()) << Compact(lookup);
    }
}

TEST_F(InspectTest, PerShareVolumesAreLeftOutUnlessAsked) {
    struct Case {
        const char* more;
        std::vector<std::string> entries;
        std::vector<std::string> unmounted;
    };
    const Case cases[] = {
        {"", {kBoth1, kBoth3}, {"/volume3"}},
        {R"(, "support_share_quota": false)", {kBoth1, kBoth3}, {"/volume3"}},
        {R"(, "volumes": ["/volume2", "/volume4", "/volume6"])", {}, {}},
        // Not mounted, a per-share volume is reported like an ordinary one.
        {R"(, "support_share_quota": true, "volumes": ["/volume4"])", {kBoth4}, {"/volume4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        const host::CallOutcome outcome = Inspect(std::string("{") + kBoth + c.more + "}");
        ExpectSuccess(outcome, Report(c.entries));
        ExpectLog(outcome, NotMounted(c.unmounted));
        EXPECT_FALSE(Called(outcome, "ZIRKShareEnumByMntPathAndEnumType"));
        EXPECT_FALSE(Called(outcome, "ZIRKShareGet"));
    }
}

TEST_F(InspectTest, VolumesFilterSelectsByWholeMountPath) {
    struct Case {
        const char* volumes;
        std::vector<std::string> entries;
        std::vector<std::string> unmounted;
        size_t reads;
    };
    const Case cases[] = {
        {"[]", Mix(), {"/volume3", "/volume4"}, 4},
        {R"(["/nowhere"])", {}, {}, 0},
        {R"(["/volume3", "/volume1"])", {kBoth1, kBoth3}, {"/volume3"}, 1},
        {R"(["/volume2", "/volume2"])", {kBoth2}, {}, 2},
        {R"(["/VOLUME1", "/volume1 ", "/volume"])", {}, {}, 0},
        {R"([0, false, null, ["/volume1"], {"volume": "/volume1"}, "/volume6"])", {kBoth6}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volumes);
        const host::CallOutcome outcome =
            Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true, "volumes": )" +
                    c.volumes + "}");
        ExpectSuccess(outcome, Report(c.entries));
        ExpectLog(outcome, NotMounted(c.unmounted));
        EXPECT_EQ(c.reads, CallsOf(outcome, "ZIRKQuotaGrpQuotaGet").size());
    }
}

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

TEST_F(InspectTest, GroupNamesBecomeOneIdListInRequestOrder) {
    struct Case {
        const char* groups;
        std::vector<std::string> lookups;  // the names looked up, in order
        std::vector<std::string> unknown;  // the names logged
        const char* gids;
        std::vector<std::string> entries;  // with support_share_quota, /volume1 and /volume2
    };
    const Case cases[] = {
        // The report is built all the same, for an empty list.
        {R"(["nobody"])",
         {"nobody"},
         {"nobody"},
         "[]",
         {R"({"volume": "/volume1", "support_share_quota": false, "group_limit": 0})",
          R"({"volume": "/volume2", "support_share_quota": true, "shares": [
              {"name": "docs", "group_limit": 0, "description": "Documents"},
              {"name": "photo", "group_limit": 0, "description": "Family photos"}]})"}},
        {R"(["nobody", "admins", "ghost"])",
         {"nobody", "admins", "ghost"},
         {"nobody", "ghost"},
         "[101]",
         {R"({"volume": "/volume1", "support_share_quota": false, "group_limit": 256})",
          R"({"volume": "/volume2", "support_share_quota": true, "shares": [
              {"name": "docs", "group_limit": 64, "description": "Documents"},
              {"name": "photo", "group_limit": 8192, "description": "Family photos"}]})"}},
        // Names are neither merged nor sorted.
        {R"(["staff", "staff"])",
         {"staff", "staff"},
         {},
         "[100,100]",
         {R"({"volume": "/volume1", "support_share_quota": false, "group_limit": 512})",
          R"({"volume": "/volume2", "support_share_quota": true, "shares": [
              {"name": "docs", "group_limit": 0, "description": "Documents"},
              {"name": "photo", "group_limit": 4096, "description": "Family photos"}]})"}},
        {R"(["admins", "staff", "admins"])",
         {"admins", "staff", "admins"},
         {},
         "[101,100,101]",
         {kBoth1, kBoth2}},
        // Only a text names a group: anything else costs no lookup and no
        // log line, and adds no id.
        {R"([5, null, true, {"name": "staff"}, ["staff"], "admins", 1.5])",
         {"admins"},
         {},
         "[101]",
         {R"({"volume": "/volume1", "support_share_quota": false, "group_limit": 256})",
          R"({"volume": "/volume2", "support_share_quota": true, "shares": [
              {"name": "docs", "group_limit": 64, "description": "Documents"},
              {"name": "photo", "group_limit": 8192, "description": "Family photos"}]})"}},
        {R"([7])",
         {},
         {},
         "[]",
         {R"({"volume": "/volume1", "support_share_quota": false, "group_limit": 0})",
          R"({"volume": "/volume2", "support_share_quota": true, "shares": [
              {"name": "docs", "group_limit": 0, "description": "Documents"},
              {"name": "photo", "group_limit": 0, "description": "Family photos"}]})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        const host::CallOutcome outcome =
            Inspect(std::string(R"({"groups": )") + c.groups +
                    R"(, "support_share_quota": true, "volumes": ["/volume1", "/volume2"]})");
        ExpectSuccess(outcome, Report(c.entries));
        std::vector<LogLineOf> log;
        for (const std::string& name : c.unknown) {
            log.push_back(
                {kGidFailed, "Failed to get gid of " + name + ", skip it " + kNotFoundError});
        }
        ExpectLog(outcome, log);
        std::vector<std::string> lookups;
        for (const Json::Value& lookup : CallsOf(outcome, "ZIRKGroupGetGID")) {
            lookups.push_back(lookup["args"][0].asString());
        }
        EXPECT_EQ(c.lookups, lookups);
        EXPECT_EQ(std::vector<std::string>(3, c.gids), GidsRead(outcome));
        // Every name is resolved before the first volume is looked at.
        std::vector<std::string> ops;
        for (const std::string& op : OpsOf(outcome)) {
            if (op.compare(0, 8, "TALIXErr") != 0) {
                ops.push_back(op);
            }
        }
        ASSERT_LT(c.lookups.size(), ops.size());
        for (size_t i = 0; i < c.lookups.size(); ++i) {
            EXPECT_EQ("ZIRKGroupGetGID", ops[i]);
        }
        EXPECT_EQ("TALIXSzListAlloc", ops[c.lookups.size()]);
    }
}

TEST_F(InspectTest, FailedVolumeReadKeepsIntegerZero) {
    for (int result : {-1, 1}) {
        SCOPED_TRACE(result);
        SetFaults(ParseJson(
            std::string(R"([{"op": "ZIRKQuotaGrpQuotaGet", "args": ["/volume1"], "result": )") +
            std::to_string(result) + "}]"));
        const host::CallOutcome outcome =
            Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
        ExpectSuccess(outcome, Report(MixWith(0, R"({"volume": "/volume1",
            "support_share_quota": false, "group_limit": 0})")));
        ExpectLog(outcome,
                  {{kConstraintFailed,
                    std::string("Failed to get group constraint on volume_1 ") + kInjectedError},
                   NotMounted("/volume3"),
                   NotMounted("/volume4")});
    }
}

TEST_F(InspectTest, FailedShareReadKeepsIntegerZeroAndTheShare) {
    SetFaults(ParseJson(R"([{"op": "ZIRKQuotaGrpQuotaGet", "args": ["share:photo"], "result": -1,
                             "error": 61441}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, Report(MixWith(1, R"({"volume": "/volume2", "support_share_quota": true,
        "shares": [{"name": "docs", "group_limit": 64, "description": "Documents"},
                   {"name": "photo", "group_limit": 0, "description": "Family photos"}]})")));
    ExpectLog(outcome, {{kConstraintFailed,
                         "Failed to get group constraint on photo [0xF001 "
                         "runtime.cpp:*]"},
                        NotMounted("/volume3"),
                        NotMounted("/volume4")});
}

TEST_F(InspectTest, ShareLookupFailuresAreLoggedFromTheirOwnStatements) {
    struct Case {
        const char* nth;  // which of photo's two lookups fail
        const char* volume2;
        size_t lines;
        size_t photoReads;
    };
    const Case cases[] = {
        // The value lookup failed, the description lookup still lists it.
        {"[1]", R"({"volume": "/volume2", "support_share_quota": true, "shares": [
             {"name": "docs", "group_limit": 64, "description": "Documents"},
             {"name": "photo", "group_limit": 0, "description": "Family photos"}]})",
         1, 0},
        {"[2]", R"({"volume": "/volume2", "support_share_quota": true, "shares": [
             {"name": "docs", "group_limit": 64, "description": "Documents"}]})",
         1, 1},
        // Neither lookup finds it: two lines, from two statements.
        {"[1, 2]", R"({"volume": "/volume2", "support_share_quota": true, "shares": [
             {"name": "docs", "group_limit": 64, "description": "Documents"}]})",
         2, 0},
    };
    std::vector<int> single;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        SetFaults(ParseJson(std::string(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": )") +
                            c.nth + "}]"));
        const host::CallOutcome outcome =
            Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
        ExpectSuccess(outcome, Report(MixWith(1, c.volume2)));
        std::vector<LogLineOf> log(
            c.lines, {kShareFailed, std::string("Failed to get photo ") + kInjectedError});
        log.push_back(NotMounted("/volume3"));
        log.push_back(NotMounted("/volume4"));
        const std::vector<int> lines = ExpectLog(outcome, log);
        if (c.lines == 1 && !lines.empty()) {
            single.push_back(lines[0]);
        } else if (lines.size() == 4) {
            EXPECT_NE(lines[0], lines[1]);
            EXPECT_EQ(single, std::vector<int>({lines[0], lines[1]}));
        }
        size_t photoReads = 0;
        for (const Json::Value& read : CallsOf(outcome, "ZIRKQuotaGrpQuotaGet")) {
            photoReads += read["args"][0].asString() == "share:photo" ? 1u : 0u;
        }
        EXPECT_EQ(c.photoReads, photoReads);
    }
}

TEST_F(InspectTest, ListEntryWithoutNameGetsNoLookupAndIsLeftOut) {
    SetFaults(ParseJson(R"([{"op": "TALIXSzListGet", "nth": 1, "effect": "null"}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, Report(MixWith(1, R"({"volume": "/volume2", "support_share_quota": true,
        "shares": [{"name": "photo", "group_limit": 4096, "description": "Family photos"}]})")));
    ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
    std::vector<std::string> looked;
    for (const Json::Value& lookup : CallsOf(outcome, "ZIRKShareGet")) {
        looked.push_back(lookup["args"][0].isString() ? lookup["args"][0].asString() : "null");
    }
    EXPECT_EQ(std::vector<std::string>({"photo", "photo", "video", "video"}), looked);
}

TEST_F(InspectTest, ShareLookupWithoutRecordReadsNothingAndListsNothing) {
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "effect": "no_record"}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, Report(MixWith(1, R"({"volume": "/volume2", "support_share_quota": true,
        "shares": [{"name": "docs", "group_limit": 64, "description": "Documents"}]})")));
    ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
    EXPECT_EQ(std::vector<std::string>(3, "[100,101]"), GidsRead(outcome));
}

TEST_F(InspectTest, FailedShareEnumerationLeavesTheVolumeOut) {
    SetFaults(
        ParseJson(R"([{"op": "ZIRKShareEnumByMntPathAndEnumType", "nth": 3, "result": -1}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, Report(MixWith(5, "")));
    ExpectLog(outcome, {NotMounted("/volume3"),
                        NotMounted("/volume4"),
                        {kEnumFailed, "Failed to enum share in volume(/volume6)"}});
    EXPECT_EQ(3u, CallsOf(outcome, "TALIXSzListRemoveAll").size());
}

TEST_F(InspectTest, FailedWorkingListAllocationIsAnErrorWithoutLogLine) {
    SetFaults(ParseJson(R"([{"op": "TALIXSzListAlloc", "effect": "null"}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectError(outcome, 5401);
    ExpectLog(outcome, {});
    EXPECT_EQ(std::vector<std::string>({"ZIRKGroupGetGID", "ZIRKGroupGetGID", "TALIXSzListAlloc",
                                        "ZIRKMountVolInfoFree", "TALIXSzListFree"}),
              OpsOf(outcome));
    EXPECT_TRUE(SameJson("[null]", CallsOf(outcome, "ZIRKMountVolInfoFree").at(0)["args"]));
    EXPECT_TRUE(SameJson("[null]", CallsOf(outcome, "TALIXSzListFree").at(0)["args"]));
}

TEST_F(InspectTest, NoVolumeGivesAnEmptyList) {
    SetFaults(ParseJson(R"([{"op": "ZIRKMountVolInfoEnum", "effect": "null"}])"));
    const host::CallOutcome outcome =
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(outcome, R"({"quota": []})");
    ExpectLog(outcome, {});
    EXPECT_EQ(1u, CallsOf(outcome, "TALIXSzListFree").size());
}

TEST_F(ReportTest, InspectReportsUnsigned64BitLimitsUnchanged) {
    LoadScenarioFile("report_values.json");
    const host::CallOutcome huge =
        Request("inspect", R"({"groups": ["huge"], "support_share_quota": true})");
    ExpectSuccess(huge, R"({"quota": [
        {"volume": "/volume1", "support_share_quota": false,
         "group_limit": 18446744073709551615},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "archive", "group_limit": 9223372036854775808, "description": ""}]}]})");
    EXPECT_EQ(18446744073709551615ull, huge.envelope["data"]["quota"][0]["group_limit"].asUInt64());
    const host::CallOutcome both =
        Request("inspect", R"({"groups": ["huge", "small"], "volumes": ["/volume1"]})");
    ExpectSuccess(both, R"({"quota": [
        {"volume": "/volume1", "support_share_quota": false, "group_limit": 5}]})");
}

TEST_F(ReportTest, InspectCallsThePlatformInOrder) {
    LoadScenarioText(R"({
      "groups": [{"name": "staff", "gid": 100}],
      "volumes": [
        {"text": "volume_1", "mount_path": "/volume1"},
        {"kind": 3, "text": "volume_2", "mount_path": "/volume2"}],
      "shares": [{"name": "photo", "description": "Family photos", "volume": "/volume2"}],
      "group_quotas": [{"group": "staff", "volume": "/volume1", "quota": 70},
                       {"group": "staff", "share": "photo", "quota": 50}]
    })");
    const host::CallOutcome outcome =
        Request("inspect", R"({"groups": ["staff"], "support_share_quota": true})");
    ExpectSuccess(outcome, R"({"quota": [
        {"volume": "/volume1", "support_share_quota": false, "group_limit": 70},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "photo", "group_limit": 50, "description": "Family photos"}]}]})");
    EXPECT_TRUE(SameJson(R"json([
      {"op": "ZIRKGroupGetGID", "args": ["staff", 4294967295], "result": 0},
      {"op": "TALIXSzListAlloc", "args": [512], "result": true},
      {"op": "ZIRKMountVolInfoEnum", "args": [0, 0], "result": true},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["/volume1", [100], 0], "result": 0},
      {"op": "TALIXSzListRemoveAll", "args": ["list(0)"], "result": null
},
      {"op": "ZIRKShareEnumByMntPathAndEnumType", "args": ["list(0)", "/volume2", 775],
       "result": 0},
      {"op": "TALIXSzListGet", "args": ["list(1)", 0], "result": true},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["share:photo", [100], 0], "result": 0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKMountVolInfoFree", "args": [["/volume1", "/volume2"]], "result": null},
      {"op": "TALIXSzListFree", "args": ["list(1)"], "result": null}
    ])json",
                         outcome.calls));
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
        Inspect(std::string("{") + kBoth + R"(, "support_share_quota": true})");
    ExpectSuccess(inspect, Report({kBoth1, R"({"volume": "/volume2", "support_share_quota": true,
        "shares": [{"name": "docs", "group_limit": 64, "description": "Documents"}]})",
                                   kBoth3, kBoth4, kBoth6}));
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
