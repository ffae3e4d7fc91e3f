// Method get through the dispatcher: the request checks, the account lookup,
// the walk over ordinary, unmounted and per-share volumes, the exact forms of
// the answer's values, every failure's log line, and the release of every
// record the call obtained.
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

const char kQuotaFailed[] = "Failed to get quota of %s on %s";

// The entries of report_mix.json for user alice (in group staff) and for
// group staff, each as the walk reports it when everything can be read.
const char kAlice1[] = R"({"volume": "/volume1", "support_share_quota": false,
    "quota": 1024.0, "used": 500.0, "group_limit": 512})";
const char kAlice2[] = R"({"volume": "/volume2", "support_share_quota": true, "shares": [
    {"name": "docs", "quota": 0.0, "used": 0.0, "group_limit": 0, "description": "Documents"},
    {"name": "photo", "quota": 2048.0, "used": 1.5, "group_limit": 4096,
     "description": "Family photos"}]})";
const char kAlice3[] = R"({"volume": "/volume3", "support_share_quota": false,
    "quota": 0, "used": 0, "group_limit": 0})";
const char kAlice4[] = R"({"volume": "/volume4", "support_share_quota": false,
    "quota": 0, "used": 0, "group_limit": 0})";
const char kAlice5[] = R"({"volume": "/volume5", "support_share_quota": true, "shares": []})";
const char kAlice6[] = R"({"volume": "/volume6", "support_share_quota": true, "shares": [
    {"name": "video", "quota": 10.0, "used": 0.0, "group_limit": 0, "description": "Videos"}]})";

const char kStaff1[] = R"({"volume": "/volume1", "support_share_quota": false, "quota": 512})";
const char kStaff2[] = R"({"volume": "/volume2", "support_share_quota": true, "shares": [
    {"name": "docs", "quota": 0, "description": "Documents"},
    {"name": "photo", "quota": 4096, "description": "Family photos"}]})";
const char kStaff3[] = R"({"volume": "/volume3", "support_share_quota": false, "quota": 0})";
const char kStaff4[] = R"({"volume": "/volume4", "support_share_quota": false, "quota": 0})";
const char kStaff5[] = R"({"volume": "/volume5", "support_share_quota": true, "shares": []})";
const char kStaff6[] = R"({"volume": "/volume6", "support_share_quota": true, "shares": [
    {"name": "video", "quota": 0, "description": "Videos"}]})";

// {"KEY": [ENTRY, ...]}
std::string Report(const std::string& key, const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& entry : entries) {
        list += (list.empty() ? "" : ", ") + entry;
    }
    return "{\"" + key + "\": [" + list + "]}";
}

std::string UserReport(const std::vector<std::string>& entries) {
    return Report("user_quota", entries);
}

std::string GroupReport(const std::vector<std::string>& entries) {
    return Report("group_quota", entries);
}

// The two kinds of account, with what differs between their reports.
struct Account {
    const char* params;  // the request's account members
    const char* name;
    const char* quotaRead;
    std::vector<std::string> mix;  // the whole report of report_mix.json
};

const Account& User() {
    static const Account account{R"("name": "alice")",
                                 "alice",
                                 "ZIRKQuotaUsrQuotaGet",
                                 {kAlice1, kAlice2, kAlice3, kAlice4, kAlice5, kAlice6}};
    return account;
}

const Account& Group() {
    static const Account account{R"("name": "staff", "subject_type": "group")",
                                 "staff",
                                 "ZIRKQuotaGrpQuotaGet",
                                 {kStaff1, kStaff2, kStaff3, kStaff4, kStaff5, kStaff6}};
    return account;
}

std::string ReportOf(const Account& account, const std::vector<std::string>& entries) {
    return &account == &User() ? UserReport(entries) : GroupReport(entries);
}

// The mix with entry i (0-based) replaced, or left out when replacement is "".
std::vector<std::string> MixWith(const Account& account, size_t i, const std::string& entry) {
    std::vector<std::string> entries;
    for (size_t k = 0; k < account.mix.size(); ++k) {
        if (k != i) {
            entries.push_back(account.mix[k]);
        } else if (!entry.empty()) {
            entries.push_back(entry);
        }
    }
    return entries;
}

class GetTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioFile("report_mix.json");
    }

    host::CallOutcome Get(const std::string& params) { return Request("get", params); }

    // A request for the account, with further members.
    host::CallOutcome GetFor(const Account& account, const std::string& more) {
        return Get("{" + std::string(account.params) + (more.empty() ? "" : ", " + more) + "}");
    }
};

TEST_F(GetTest, UserReportCoversEveryKindOfVolume) {
    const host::CallOutcome outcome = GetFor(User(), R"("support_share_quota": true)");
    ExpectSuccess(outcome, UserReport(User().mix));
    const std::vector<int> lines =
        ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
    // A per-share volume that is not mounted takes the ordinary volume's road.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0], lines[1]);
}

TEST_F(GetTest, GroupReportCarriesOnlyTheGroupsOwnQuota) {
    const host::CallOutcome outcome = GetFor(Group(), R"("support_share_quota": true)");
    ExpectSuccess(outcome, GroupReport(Group().mix));
    ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
    EXPECT_FALSE(Called(outcome, "ZIRKQuotaUsrQuotaGet"));
    EXPECT_FALSE(Called(outcome, "ZIRKUnitTrans"));
    for (const Json::Value& read : CallsOf(outcome, "ZIRKQuotaGrpQuotaGet")) {
        EXPECT_EQ(100, read["args"][1].asInt()) << Compact(read);
    }
}

TEST_F(GetTest, PerShareVolumesAreLeftOutUnlessAsked) {
    struct Case {
        const char* more;
        std::vector<size_t> entries;
        std::vector<std::string> unmounted;
    };
    // Left out before the mounted test: the unmounted per-share /volume4
    // gets no log line either, and a filter naming it does not bring it in.
    const Case cases[] = {
        {"", {0, 2}, {"/volume3"}},
        {R"("support_share_quota": false)", {0, 2}, {"/volume3"}},
        {R"("support_share_quota": false, "volumes": ["/volume2", "/volume4", "/volume1"])",
         {0},
         {}},
    };
    for (const Account* account : {&User(), &Group()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(account->name) + " " + c.more);
            const host::CallOutcome outcome = GetFor(*account, c.more);
            std::vector<std::string> entries;
            for (size_t i : c.entries) {
                entries.push_back(account->mix[i]);
            }
            ExpectSuccess(outcome, ReportOf(*account, entries));
            ExpectLog(outcome, NotMounted(c.unmounted));
            EXPECT_FALSE(Called(outcome, "ZIRKShareEnumByMntPathAndEnumType"));
            EXPECT_FALSE(Called(outcome, "ZIRKShareGet"));
        }
    }
}

TEST_F(GetTest, VolumesFilterSelectsByWholeMountPath) {
    struct Case {
        const char* volumes;  // "" for absent
        std::vector<size_t> entries;
        std::vector<std::string> unmounted;
        size_t reads;  // quota reads of the account
    };
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4, 5}, {"/volume3", "/volume4"}, 4},
        {"[]", {0, 1, 2, 3, 4, 5}, {"/volume3", "/volume4"}, 4},
        {R"(["/nowhere"])", {}, {}, 0},
        // Entries follow the enumeration, not the filter.
        {R"(["/volume3", "/volume1"])", {0, 2}, {"/volume3"}, 1},
        {R"(["/volume6", "/volume2", "/volume6"])", {1, 5}, {}, 3},
        {R"(["/volume1", "/volume1", "/volume1"])", {0}, {}, 1},
        {R"(["/Volume1", "/volume", "/volume1/", " /volume1", "volume1"])", {}, {}, 0},
        // Only a string names a path; nothing else matches or throws.
        {R"([1, null, true, 1.5, {"volume": "/volume1"}, ["/volume1"], "/volume4"])",
         {3},
         {"/volume4"},
         0},
        {R"([{"volume": "/volume1"}])", {}, {}, 0},
    };
    for (const Account* account : {&User(), &Group()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(account->name) + " " + c.volumes);
            std::string more = R"("support_share_quota": true)";
            if (*c.volumes != '\0') {
                more += std::string(R"(, "volumes": )") + c.volumes;
            }
            const host::CallOutcome outcome = GetFor(*account, more);
            std::vector<std::string> entries;
            for (size_t i : c.entries) {
                entries.push_back(account->mix[i]);
            }
            ExpectSuccess(outcome, ReportOf(*account, entries));
            ExpectLog(outcome, NotMounted(c.unmounted));
            EXPECT_EQ(c.reads, CallsOf(outcome, account->quotaRead).size());
        }
    }
}

TEST_F(GetTest, SubjectTypeDecidesTheAccountKind) {
    struct Case {
        const char* params;
        const char* lookup;
        const char* key;
    };
    const Case cases[] = {
        {R"({"name": "alice"})", "ZIRKUserGet", "user_quota"},
        {R"({"name": "alice", "subject_type": "user"})", "ZIRKUserGet", "user_quota"},
        {R"({"name": "staff", "subject_type": "group"})", "ZIRKGroupGet", "group_quota"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const host::CallOutcome outcome = Get(c.params);
        ASSERT_TRUE(outcome.envelope["success"].asBool()) << Compact(outcome.envelope);
        EXPECT_EQ(std::vector<std::string>{c.key}, outcome.envelope["data"].getMemberNames());
        EXPECT_EQ(1u, CallsOf(outcome, c.lookup).size());
        EXPECT_EQ(1u,
                  CallsOf(outcome, "ZIRKUserGet").size() + CallsOf(outcome, "ZIRKGroupGet").size());
    }
}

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

TEST_F(GetTest, UnknownAccountIsOneLogLineAndNoWalk) {
    struct Case {
        const char* params;
        const char* format;
        const char* text;
    };
    const Case cases[] = {
        {R"({"name": "nobody"})", "ZIRKUserGet failed: %s.", "ZIRKUserGet failed: nobody."},
        // A group's name is no user's.
        {R"({"name": "staff", "subject_type": "user"})", "ZIRKUserGet failed: %s.",
         "ZIRKUserGet failed: staff."},
        // The requested name is printed as it came, never read as a format.
        {R"({"name": "50%s off%n"})", "ZIRKUserGet failed: %s.", "ZIRKUserGet failed: 50%s off%n."},
        {R"({"name": "nobody", "subject_type": "group"})", "ZIRKGroupGet failed: %s.",
         "ZIRKGroupGet failed: nobody."},
        {R"({"name": "alice", "subject_type": "group", "support_share_quota": true})",
         "ZIRKGroupGet failed: %s.", "ZIRKGroupGet failed: alice."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const host::CallOutcome outcome = Get(c.params);
        ExpectError(outcome, 5401);
        ExpectLog(outcome, {{c.format, std::string(c.text) + " " + kNotFoundError}});
        EXPECT_FALSE(Called(outcome, "TALIXSzListAlloc"));
        EXPECT_FALSE(Called(outcome, "ZIRKMountVolInfoEnum"));
        EXPECT_FALSE(Called(outcome, "ZIRKQuotaUsrQuotaGet"));
        EXPECT_FALSE(Called(outcome, "ZIRKQuotaGrpQuotaGet"));
    }
}

TEST_F(GetTest, EmptyNameReportsForABlankRecord) {
    const host::CallOutcome user = Get(R"({"name": ""})");
    ExpectSuccess(user, UserReport({R"({"volume": "/volume1", "support_share_quota": false,
                                        "quota": 0.0, "used": 0.0, "group_limit": 0})",
                                    kAlice3}));
    ExpectLog(user, {NotMounted("/volume3")});
    EXPECT_FALSE(Called(user, "ZIRKUserGet"));
    const std::vector<Json::Value> userAlloc = CallsOf(user, "ZIRKUserAlloc");
    ASSERT_EQ(1u, userAlloc.size());
    EXPECT_TRUE(
        SameJson(R"([null, "", 4294967295, 4294967295, "", "", "", ""])", userAlloc[0]["args"]));
    const std::vector<Json::Value> userReads = CallsOf(user, "ZIRKQuotaUsrQuotaGet");
    ASSERT_EQ(1u, userReads.size());
    EXPECT_EQ(4294967295u, userReads[0]["args"][1].asUInt());
    EXPECT_TRUE(SameJson(R"(["user:"])", CallsOf(user, "ZIRKUserFree").at(0)["args"]));

    const host::CallOutcome group = Get(R"({"name": "", "subject_type": "group"})");
    ExpectSuccess(group, GroupReport({R"({"volume": "/volume1", "support_share_quota": false,
                                          "quota": 0})",
                                      kStaff3}));
    ExpectLog(group, {NotMounted("/volume3")});
    EXPECT_FALSE(Called(group, "ZIRKGroupGet"));
    const std::vector<Json::Value> groupAlloc = CallsOf(group, "ZIRKGroupAlloc");
    ASSERT_EQ(1u, groupAlloc.size());
    EXPECT_TRUE(SameJson(R"([null, "", 4294967295, null])", groupAlloc[0]["args"]));
    const std::vector<Json::Value> groupReads = CallsOf(group, "ZIRKQuotaGrpQuotaGet");
    ASSERT_EQ(1u, groupReads.size());
    EXPECT_EQ(4294967295u, groupReads[0]["args"][1].asUInt());
    EXPECT_TRUE(SameJson(R"(["group:"])", CallsOf(group, "ZIRKGroupFree").at(0)["args"]));
}

TEST_F(GetTest, FailedBlankRecordAllocationIsAnError) {
    struct Case {
        const char* params;
        const char* op;
        const char* format;
    };
    const Case cases[] = {
        {R"({"name": ""})", "ZIRKUserAlloc", "ZIRKUserAlloc failed."},
        {R"({"name": "", "subject_type": "group"})", "ZIRKGroupAlloc", "ZIRKGroupAlloc failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        SetFaults(ParseJson(std::string(R"([{"op": ")") + c.op + R"(", "result": -1}])"));
        const host::CallOutcome outcome = Get(c.params);
        ExpectError(outcome, 5401);
        ExpectLog(outcome, {{c.format, std::string(c.format) + " " + kInjectedError}});
        EXPECT_FALSE(Called(outcome, "TALIXSzListAlloc"));
        EXPECT_FALSE(Called(outcome, "ZIRKMountVolInfoEnum"));
    }
}

TEST_F(GetTest, FailedWorkingListAllocationIsAnErrorWithoutLogLine) {
    SetFaults(ParseJson(R"([{"op": "TALIXSzListAlloc", "effect": "null"}])"));
    struct Case {
        const char* params;
        const char* lookup;
        const char* free;
        const char* record;
    };
    const Case cases[] = {
        {R"({"name": "alice", "support_share_quota": true})", "ZIRKUserGet", "ZIRKUserFree",
         "user:alice"},
        {R"({"name": "staff", "subject_type": "group"})", "ZIRKGroupGet", "ZIRKGroupFree",
         "group:staff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const host::CallOutcome outcome = Get(c.params);
        ExpectError(outcome, 5401);
        ExpectLog(outcome, {});
        // No enumeration; both list slots go back empty, then the account.
        const std::vector<std::string> ops{c.lookup, "TALIXSzListAlloc", "ZIRKMountVolInfoFree",
                                           "TALIXSzListFree", c.free};
        EXPECT_EQ(ops, OpsOf(outcome));
        EXPECT_TRUE(SameJson("[512]", CallsOf(outcome, "TALIXSzListAlloc").at(0)["args"]));
        EXPECT_TRUE(SameJson("[null]", CallsOf(outcome, "ZIRKMountVolInfoFree").at(0)["args"]));
        EXPECT_TRUE(SameJson("[null]", CallsOf(outcome, "TALIXSzListFree").at(0)["args"]));
        EXPECT_EQ(c.record, CallsOf(outcome, c.free).at(0)["args"][0].asString());
    }
}

TEST_F(GetTest, NoVolumeGivesAnEmptyList) {
    for (bool emptyStore : {true, false}) {
        SCOPED_TRACE(emptyStore ? "no volume in the store" : "enumeration yields none");
        Json::Value scenario = Stored();
        scenario.removeMember("faults");
        if (emptyStore) {
            scenario["volumes"] = Json::Value(Json::arrayValue);
            scenario["shares"] = Json::Value(Json::arrayValue);
            scenario["user_quotas"] = Json::Value(Json::arrayValue);
            scenario["group_quotas"] = Json::Value(Json::arrayValue);
        } else {
            scenario["faults"] = ParseJson(R"([{"op": "ZIRKMountVolInfoEnum", "effect": "null"}])");
        }
        LoadScenario(scenario);
        const host::CallOutcome user = GetFor(User(), R"("support_share_quota": true)");
        ExpectSuccess(user, R"({"user_quota": []})");
        ExpectLog(user, {});
        const host::CallOutcome group = GetFor(Group(), "");
        ExpectSuccess(group, R"({"group_quota": []})");
        ExpectLog(group, {});
        EXPECT_EQ(1u, CallsOf(group, "ZIRKMountVolInfoFree").size());
        EXPECT_EQ(1u, CallsOf(group, "TALIXSzListFree").size());
    }
}

TEST_F(GetTest, FailedVolumeReadKeepsIntegerZeros) {
    // Only 0 is success: a positive result is a failure like a negative one,
    // and nothing of the zeroed outputs reaches the entry.
    for (const Account* account : {&User(), &Group()}) {
        for (int result : {-1, 1, 7}) {
            SCOPED_TRACE(std::string(account->name) + " " + std::to_string(result));
            SetFaults(ParseJson(std::string(R"([{"op": ")") + account->quotaRead +
                                R"(", "args": ["/volume1"], "result": )" + std::to_string(result) +
                                "}]"));
            const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
            const std::string zeros = account == &User()
                                          ? R"({"volume": "/volume1", "support_share_quota": false,
                                         "quota": 0, "used": 0, "group_limit": 0})"
                                          : R"({"volume": "/volume1", "support_share_quota": false,
                                         "quota": 0})";
            ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 0, zeros)));
            ExpectLog(outcome,
                      {{kQuotaFailed, "Failed to get quota of " + std::string(account->name) +
                                          " on volume_1 " + kInjectedError},
                       NotMounted("/volume3"),
                       NotMounted("/volume4")});
        }
    }
}

TEST_F(GetTest, VolumeReadFailureNamesTheVolumeByItsText) {
    // The log names the volume by its 32-byte text, the answer by its path.
    Json::Value scenario = Stored();
    scenario.removeMember("faults");
    scenario["volumes"][0]["text"] = "abcdefghijklmnopqrstuvwxyz01234";
    scenario["faults"] = ParseJson(R"([{"op": "ZIRKQuotaUsrQuotaGet", "nth": 1, "error": 1234}])");
    LoadScenario(scenario);
    const host::CallOutcome outcome = GetFor(User(), "");
    ExpectSuccess(outcome, UserReport({R"({"volume": "/volume1", "support_share_quota": false,
                                           "quota": 0, "used": 0, "group_limit": 0})",
                                       kAlice3}));
    ExpectLog(outcome, {{kQuotaFailed,
                         "Failed to get quota of alice on abcdefghijklmnopqrstuvwxyz01234 [0x04D2 "
                         "runtime.cpp:*]"},
                        NotMounted("/volume3")});
}

TEST_F(GetTest, FailedShareEnumerationLeavesTheVolumeOut) {
    SetFaults(
        ParseJson(R"([{"op": "ZIRKShareEnumByMntPathAndEnumType", "nth": 1, "result": -1}])"));
    for (const Account* account : {&User(), &Group()}) {
        SCOPED_TRACE(account->name);
        const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
        ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 1, "")));
        ExpectLog(outcome, {{kEnumFailed, "Failed to enum share in volume(/volume2)"},
                            NotMounted("/volume3"),
                            NotMounted("/volume4")});
        // The working list is emptied before every enumeration.
        const std::vector<Json::Value> enums =
            CallsOf(outcome, "ZIRKShareEnumByMntPathAndEnumType");
        ASSERT_EQ(3u, enums.size());
        EXPECT_EQ(3u, CallsOf(outcome, "TALIXSzListRemoveAll").size());
        for (size_t i = 0; i < enums.size(); ++i) {
            EXPECT_EQ(std::vector<std::string>({"/volume2", "/volume5", "/volume6"})[i],
                      enums[i]["args"][1].asString());
            EXPECT_EQ(775, enums[i]["args"][2].asInt());
        }
    }
}

TEST_F(GetTest, ShareLookupFailuresAreLoggedFromTheirOwnStatements) {
    struct Case {
        const char* nth;  // which of photo's two lookups fail
        size_t failures;
        bool valueRead;  // the first lookup found the share
        bool listed;     // the second lookup found it
    };
    const Case cases[] = {
        {"[1]", 1, false, true},
        {"[2]", 1, true, false},
        {"[1, 2]", 2, false, false},
    };
    for (const Account* account : {&User(), &Group()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(account->name) + " " + c.nth);
            SetFaults(
                ParseJson(std::string(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": )") +
                          c.nth + "}]"));
            const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
            const bool user = account == &User();
            std::string shares =
                user ? R"({"name": "docs", "quota": 0.0, "used": 0.0, "group_limit": 0,
                           "description": "Documents"})"
                     : R"({"name": "docs", "quota": 0, "description": "Documents"})";
            if (c.listed) {
                // Placeholders, since the value lookup failed, but listed,
                // since the description was found.
                shares +=
                    user ? R"(, {"name": "photo", "quota": 0, "used": 0, "group_limit": 0,
                                 "description": "Family photos"})"
                         : R"(, {"name": "photo", "quota": 0, "description": "Family photos"})";
            }
            ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 1,
                                                              R"({"volume": "/volume2",
                                                                  "support_share_quota": true,
                                                                  "shares": [)" +
                                                                  shares + "]}")));
            std::vector<LogLineOf> log(
                c.failures, {kShareFailed, std::string("Failed to get photo ") + kInjectedError});
            log.push_back(NotMounted("/volume3"));
            log.push_back(NotMounted("/volume4"));
            const std::vector<int> lines = ExpectLog(outcome, log);
            if (c.failures == 2 && lines.size() == 4) {
                EXPECT_NE(lines[0], lines[1]) << "both lookups log from one statement";
            }
            size_t photoReads = 0;
            for (const Json::Value& read : CallsOf(outcome, account->quotaRead)) {
                photoReads += read["args"][0].asString() == "share:photo" ? 1u : 0u;
            }
            EXPECT_EQ(c.valueRead ? 1u : 0u, photoReads);
        }
    }
}

TEST_F(GetTest, ValueLookupAndDescriptionLookupLogFromDifferentStatements) {
    // The first photo lookup fails in one call, the second in another: the
    // line number tells which lookup failed.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": 1}])"));
    const host::CallOutcome first =
        GetFor(User(), R"("support_share_quota": true, "volumes": ["/volume2"])");
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": 2}])"));
    const host::CallOutcome second =
        GetFor(User(), R"("support_share_quota": true, "volumes": ["/volume2"])");
    const std::string failed = std::string("Failed to get photo ") + kInjectedError;
    const std::vector<int> valueLine = ExpectLog(first, {{kShareFailed, failed}});
    const std::vector<int> descriptionLine = ExpectLog(second, {{kShareFailed, failed}});
    ASSERT_EQ(1u, valueLine.size());
    ASSERT_EQ(1u, descriptionLine.size());
    EXPECT_NE(valueLine[0], descriptionLine[0]);
}

TEST_F(GetTest, FailedShareReadKeepsIntegerZerosAndTheShare) {
    for (const Account* account : {&User(), &Group()}) {
        for (int result : {-1, 2}) {
            SCOPED_TRACE(std::string(account->name) + " " + std::to_string(result));
            SetFaults(ParseJson(std::string(R"([{"op": ")") + account->quotaRead +
                                R"(", "args": ["share:photo"], "result": )" +
                                std::to_string(result) + "}]"));
            const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
            const bool user = account == &User();
            const std::string volume2 =
                user ? R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                          {"name": "docs", "quota": 0.0, "used": 0.0, "group_limit": 0,
                           "description": "Documents"},
                          {"name": "photo", "quota": 0, "used": 0, "group_limit": 0,
                           "description": "Family photos"}]})"
                     : R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                          {"name": "docs", "quota": 0, "description": "Documents"},
                          {"name": "photo", "quota": 0, "description": "Family photos"}]})";
            ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 1, volume2)));
            ExpectLog(outcome,
                      {{kQuotaFailed, "Failed to get quota of " + std::string(account->name) +
                                          " on photo " + kInjectedError},
                       NotMounted("/volume3"),
                       NotMounted("/volume4")});
        }
    }
}

TEST_F(GetTest, ListEntryWithoutNameGetsNoLookupAndIsLeftOut) {
    // Entry 0 of /volume2's list ("docs") yields no name.
    SetFaults(ParseJson(R"([{"op": "TALIXSzListGet", "nth": 1, "effect": "null"}])"));
    for (const Account* account : {&User(), &Group()}) {
        SCOPED_TRACE(account->name);
        const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
        const std::string volume2 =
            account == &User() ? R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                     {"name": "photo", "quota": 2048.0, "used": 1.5, "group_limit": 4096,
                      "description": "Family photos"}]})"
                               : R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                     {"name": "photo", "quota": 4096, "description": "Family photos"}]})";
        ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 1, volume2)));
        ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
        std::vector<std::string> looked;
        for (const Json::Value& lookup : CallsOf(outcome, "ZIRKShareGet")) {
            looked.push_back(lookup["args"][0].isString() ? lookup["args"][0].asString() : "null");
        }
        EXPECT_EQ(std::vector<std::string>({"photo", "photo", "video", "video"}), looked);
    }
}

TEST_F(GetTest, AccountLookupWithoutRecordReadsNothing) {
    for (const Account* account : {&User(), &Group()}) {
        SCOPED_TRACE(account->name);
        SetFaults(ParseJson(std::string(R"([{"op": ")") +
                            (account == &User() ? "ZIRKUserGet" : "ZIRKGroupGet") +
                            R"(", "effect": "no_record"}])"));
        const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
        const bool user = account == &User();
        const std::string zeros =
            user ? R"("quota": 0, "used": 0, "group_limit": 0)" : R"("quota": 0)";
        auto volume = [&](int n) {
            return "{\"volume\": \"/volume" + std::to_string(n) +
                   "\", \"support_share_quota\": false, " + zeros + "}";
        };
        auto share = [&](const std::string& name, const std::string& description) {
            return "{\"name\": \"" + name + "\", " + zeros + ", \"description\": \"" + description +
                   "\"}";
        };
        ExpectSuccess(
            outcome,
            ReportOf(
                *account,
                {volume(1),
                 R"({"volume": "/volume2", "support_share_quota": true, "shares": [)" +
                     share("docs", "Documents") + ", " + share("photo", "Family photos") + "]}",
                 volume(3), volume(4), kAlice5,
                 R"({"volume": "/volume6", "support_share_quota": true, "shares": [)" +
                     share("video", "Videos") + "]}"}));
        ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
        EXPECT_FALSE(Called(outcome, account->quotaRead));
        EXPECT_FALSE(Called(outcome, "ZIRKUnitTrans"));
        // Only the description lookups.
        EXPECT_EQ(3u, CallsOf(outcome, "ZIRKShareGet").size());
    }
}

TEST_F(GetTest, ShareLookupWithoutRecordReadsNothingAndListsNothing) {
    // A lookup that reports success but yields no record: nothing to read
    // the value of, and no description found.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "args": ["photo"], "effect": "no_record"}])"));
    for (const Account* account : {&User(), &Group()}) {
        SCOPED_TRACE(account->name);
        const host::CallOutcome outcome = GetFor(*account, R"("support_share_quota": true)");
        const std::string volume2 =
            account == &User() ? R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                     {"name": "docs", "quota": 0.0, "used": 0.0, "group_limit": 0,
                      "description": "Documents"}]})"
                               : R"({"volume": "/volume2", "support_share_quota": true, "shares": [
                     {"name": "docs", "quota": 0, "description": "Documents"}]})";
        ExpectSuccess(outcome, ReportOf(*account, MixWith(*account, 1, volume2)));
        ExpectLog(outcome, {NotMounted("/volume3"), NotMounted("/volume4")});
        EXPECT_EQ(6u, CallsOf(outcome, "ZIRKShareGet").size());
        for (const Json::Value& read : CallsOf(outcome, account->quotaRead)) {
            EXPECT_NE("share:photo", read["args"][0].asString());
        }
    }
}

class GetValuesTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioFile("report_values.json");
    }
};

TEST_F(GetValuesTest, ValuesKeepTheirPlatformForms) {
    // Limits are single-precision floats widened; usage is narrowed to a
    // float before it is converted; group limits and group quotas are
    // unsigned 64-bit integers beyond the signed range.
    const host::CallOutcome user =
        Request("get", R"({"name": "carol", "support_share_quota": true})");
    ExpectSuccess(user, R"({"user_quota": [
        {"volume": "/volume1", "support_share_quota": false, "quota": 123456792.0,
         "used": 117.73757171630859375, "group_limit": 18446744073709551615},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "archive", "quota": 16777216.0, "used": 2.86102294921875e-06,
           "group_limit": 9223372036854775808, "description": ""}]}]})");
    const Json::Value& volume1 = user.envelope["data"]["user_quota"][0];
    EXPECT_EQ(Json::realValue, volume1["quota"].type());
    EXPECT_EQ(Json::realValue, volume1["used"].type());
    EXPECT_EQ(18446744073709551615ull, volume1["group_limit"].asUInt64());
    ExpectLog(user, {});

    const host::CallOutcome group =
        Request("get", R"({"name": "huge", "subject_type": "group", "support_share_quota": true})");
    ExpectSuccess(group, R"({"group_quota": [
        {"volume": "/volume1", "support_share_quota": false, "quota": 18446744073709551615},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "archive", "quota": 9223372036854775808, "description": ""}]}]})");
    EXPECT_EQ(18446744073709551615ull,
              group.envelope["data"]["group_quota"][0]["quota"].asUInt64());
}

TEST_F(GetValuesTest, UsageIsWhatTheUnitConversionAnswers) {
    SetFaults(ParseJson(R"([{"op": "ZIRKUnitTrans", "result": 42.25}])"));
    const host::CallOutcome outcome =
        Request("get", R"({"name": "carol", "support_share_quota": true})");
    ExpectSuccess(outcome, R"({"user_quota": [
        {"volume": "/volume1", "support_share_quota": false, "quota": 123456792.0,
         "used": 42.25, "group_limit": 18446744073709551615},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "archive", "quota": 16777216.0, "used": 42.25,
           "group_limit": 9223372036854775808, "description": ""}]}]})");
    const std::vector<Json::Value> conversions = CallsOf(outcome, "ZIRKUnitTrans");
    ASSERT_EQ(2u, conversions.size());
    // The usage as a float: 123456789 has none of its own.
    EXPECT_TRUE(SameJson("[1, 123456792.0]", conversions[0]["args"]));
    EXPECT_TRUE(SameJson("[1, 3.0]", conversions[1]["args"]));
}

class GetTraceTest : public ReportTest {
  protected:
    void SetUp() override {
        ReportTest::SetUp();
        LoadScenarioText(R"({
          "users": [{"name": "alice", "uid": 1026, "groups": ["staff"]}],
          "groups": [{"name": "staff", "gid": 100}],
          "volumes": [
            {"text": "volume_1", "mount_path": "/volume1"},
            {"kind": 3, "text": "volume_2", "mount_path": "/volume2"}],
          "shares": [{"name": "photo", "description": "Family photos", "volume": "/volume2"}],
          "user_quotas": [{"user": "alice", "volume": "/volume1", "quota": 100, "usage": 1048576}],
          "group_quotas": [{"group": "staff", "share": "photo", "quota": 50}]
        })");
    }
};

TEST_F(GetTraceTest, UserReportCallsThePlatformInOrder) {
    const host::CallOutcome outcome =
        Request("get", R"({"name": "alice", "support_share_quota": true})");
    ExpectSuccess(outcome, R"({"user_quota": [
        {"volume": "/volume1", "support_share_quota": false, "quota": 100.0, "used": 1.0,
         "group_limit": 0},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "photo", "quota": 0.0, "used": 0.0, "group_limit": 50,
           "description": "Family photos"}]}]})");
    // Outputs are zeroed before each read; the share record of the value is
    // released before the description lookup; the lists go back before the
    // account record.
    EXPECT_TRUE(SameJson(R"json([
      {"op": "ZIRKUserGet", "args": ["alice", null], "result": 0},
      {"op": "TALIXSzListAlloc", "args": [512], "result": true},
      {"op": "ZIRKMountVolInfoEnum", "args": [0, 0], "result": true},
      {"op": "ZIRKQuotaUsrQuotaGet", "args": ["/volume1", 1026, {"limit": 0.0, "usage": 0}, 0],
       "result": 0},
      {"op": "ZIRKUnitTrans", "args": [1, 1048576.0], "result": 1.0},
      {"op": "TALIXSzListRemoveAll", "args": ["list(0)"], "result": null
},
      {"op": "ZIRKShareEnumByMntPathAndEnumType", "args": ["list(0)", "/volume2", 775],
       "result": 0},
      {"op": "TALIXSzListGet", "args": ["list(1)", 0], "result": true},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKQuotaUsrQuotaGet",
       "args": ["share:photo", 1026, {"limit": 0.0, "usage": 0}, 0], "result": 0},
      {"op": "ZIRKUnitTrans", "args": [1, 0.0], "result": 0.0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKMountVolInfoFree", "args": [["/volume1", "/volume2"]], "result": null},
      {"op": "TALIXSzListFree", "args": ["list(1)"], "result": null},
      {"op": "ZIRKUserFree", "args": ["user:alice"], "result": null}
    ])json",
                         outcome.calls));
}

TEST_F(GetTraceTest, GroupReportCallsThePlatformInOrder) {
    const host::CallOutcome outcome = Request(
        "get", R"({"name": "staff", "subject_type": "group", "support_share_quota": true})");
    ExpectSuccess(outcome, R"({"group_quota": [
        {"volume": "/volume1", "support_share_quota": false, "quota": 0},
        {"volume": "/volume2", "support_share_quota": true, "shares": [
          {"name": "photo", "quota": 50, "description": "Family photos"}]}]})");
    EXPECT_TRUE(SameJson(R"json([
      {"op": "ZIRKGroupGet", "args": ["staff", null], "result": 0},
      {"op": "TALIXSzListAlloc", "args": [512], "result": true},
      {"op": "ZIRKMountVolInfoEnum", "args": [0, 0], "result": true},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["/volume1", 100, 0], "result": 0},
      {"op": "TALIXSzListRemoveAll", "args": ["list(0)"], "result": null
},
      {"op": "ZIRKShareEnumByMntPathAndEnumType", "args": ["list(0)", "/volume2", 775],
       "result": 0},
      {"op": "TALIXSzListGet", "args": ["list(1)", 0], "result": true},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["share:photo", 100, 0], "result": 0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "ZIRKMountVolInfoFree", "args": [["/volume1", "/volume2"]], "result": null},
      {"op": "TALIXSzListFree", "args": ["list(1)"], "result": null},
      {"op": "ZIRKGroupFree", "args": ["group:staff"], "result": null}
    ])json",
                         outcome.calls));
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
