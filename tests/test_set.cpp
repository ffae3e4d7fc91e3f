// Method set through the dispatcher, where a golden case cannot say it: the
// refused requests, sequences of changes on one quota, the logging
// statements of the two paths, a share slot left empty, cut targets and a
// long list. Single requests on the base scenario, with their answers, log
// lines, change-log entries and stored quotas, are golden cases
// (tests/golden/set_base).
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "host/traced_call.h"
#include "include/quota.h"
#include "tests/harness/module_test.h"

namespace zirk {
namespace testing {
namespace {

const unsigned int kUserEvent = kUserQuotaChangeEvent;
const unsigned int kGroupEvent = kGroupQuotaChangeEvent;

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "quota:LINE MESSAGE [0x0E02 FILE:LINE]": a logged failure of a services
// call that left the not-found error behind.
bool IsErrorLine(const std::string& text, const std::string& message) {
    const std::string head = "quota:";
    const std::string errorHead = " [0x0E02 ";
    const size_t space = text.find(' ', head.size());
    if (text.compare(0, head.size(), head) != 0 || space == std::string::npos ||
        !IsDigits(text.substr(head.size(), space - head.size()))) {
        return false;
    }
    const std::string rest = text.substr(space + 1);
    if (rest.compare(0, message.size(), message) != 0 ||
        rest.compare(message.size(), errorHead.size(), errorHead) != 0 || rest.back() != ']') {
        return false;
    }
    const std::string where = rest.substr(message.size() + errorHead.size(),
                                          rest.size() - message.size() - errorHead.size() - 1);
    const size_t colon = where.rfind(':');
    return colon != std::string::npos && colon > 0 && where.find(' ') == std::string::npos &&
           IsDigits(where.substr(colon + 1));
}

std::vector<std::string> Ops(const host::CallOutcome& outcome) {
    std::vector<std::string> ops;
    for (const Json::Value& call : outcome.calls) {
        ops.push_back(call["op"].asString());
    }
    return ops;
}

int CountOps(const host::CallOutcome& outcome, const std::string& prefix) {
    int count = 0;
    for (const std::string& op : Ops(outcome)) {
        if (op.compare(0, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

bool IsSuccess(const host::CallOutcome& outcome) {
    return outcome.envelope["success"].asBool();
}

int ErrorCode(const host::CallOutcome& outcome) {
    return outcome.envelope["error"]["code"].asInt();
}

const Json::Value& Data(const host::CallOutcome& outcome) {
    return outcome.envelope["data"];
}

// An answer of success whose data is exactly the given JSON.
void ExpectSuccess(const host::CallOutcome& outcome, const std::string& data) {
    ASSERT_TRUE(IsSuccess(outcome)) << Compact(outcome.envelope);
    EXPECT_EQ(ParseJson(data), Data(outcome)) << Compact(outcome.envelope);
}

void ExpectError(const host::CallOutcome& outcome, int code) {
    ASSERT_FALSE(IsSuccess(outcome)) << Compact(outcome.envelope);
    EXPECT_EQ(code, ErrorCode(outcome)) << Compact(outcome.envelope);
    EXPECT_TRUE(Data(outcome).isNull()) << Compact(outcome.envelope);
}

struct Change {
    unsigned int eventId;
    std::string account;
    std::string oldText;
    std::string newText;
    std::string target;
};

void ExpectChanges(const host::CallOutcome& outcome, const std::vector<Change>& expected) {
    ASSERT_EQ(expected.size(), outcome.events.size()) << Compact(outcome.events);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Json::Value& event = outcome.events[static_cast<Json::ArrayIndex>(i)];
        SCOPED_TRACE(Compact(event));
        EXPECT_EQ(2, event["category"].asInt());
        EXPECT_EQ(1, event["level"].asInt());
        EXPECT_EQ(expected[i].eventId, event["event_id"].asUInt());
        EXPECT_EQ(expected[i].account, event["account"].asString());
        EXPECT_EQ(expected[i].oldText, event["old"].asString());
        EXPECT_EQ(expected[i].newText, event["new"].asString());
        EXPECT_EQ(expected[i].target, event["target"].asString());
    }
}

// The stored quota of one account on one target; 0 (no limit) when the store
// has no entry for it.
Json::Value StoredQuota(const Json::Value& stored, const std::string& kind,
                        const std::string& account, const std::string& targetKey,
                        const std::string& target) {
    const std::string list = kind == "user" ? "user_quotas" : "group_quotas";
    for (const Json::Value& entry : stored[list]) {
        if (entry[kind].asString() == account && entry.isMember(targetKey) &&
            entry[targetKey].asString() == target) {
            return entry["quota"];
        }
    }
    return Json::Value(0);
}

unsigned long long StoredUserQuota(const Json::Value& stored, const std::string& user,
                                   const std::string& key, const std::string& target) {
    return StoredQuota(stored, "user", user, key, target).asUInt64();
}

unsigned long long StoredGroupQuota(const Json::Value& stored, const std::string& group,
                                    const std::string& key, const std::string& target) {
    return StoredQuota(stored, "group", group, key, target).asUInt64();
}

class SetTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        LoadScenarioFile("set_base.json");
    }

    host::CallOutcome Set(const std::string& params) { return Call("set", params); }

    // The base scenario with its quota lists replaced.
    void LoadQuotas(const std::string& userQuotas, const std::string& groupQuotas) {
        Json::Value scenario = Stored();
        scenario["user_quotas"] = ParseJson(userQuotas);
        scenario["group_quotas"] = ParseJson(groupQuotas);
        scenario.removeMember("faults");
        LoadScenario(scenario);
    }
};

TEST_F(SetTest, BothOrNeitherQuotaListIsRefusedBeforeAnyServicesCall) {
    const char* const requests[] = {
        R"({"name": "alice", "user_quota": [], "group_quota": []})",
        R"({"name": "alice", "user_quota": [{"share": "photo", "quota": 1}],
            "group_quota": [{"share": "photo", "quota": 1}]})",
        R"({"name": "alice"})",
        R"({})",
        R"({"user_quota": 5, "group_quota": "x"})",
    };
    const Json::Value before = Stored();
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const host::CallOutcome outcome = Set(request);
        ExpectError(outcome, kQuotaErrorRefused);
        EXPECT_EQ(0u, outcome.calls.size()) << Compact(outcome.calls);
        EXPECT_TRUE(outcome.log.empty());
        EXPECT_EQ(0u, outcome.events.size());
    }
    EXPECT_EQ(before, Stored());
}

TEST_F(SetTest, InvalidQuotaListOrNameIsRefusedWithNothingApplied) {
    const char* const lists[] = {
        R"([{"volume": "/volume1", "quota": 1e19}])",
        R"([{"volume": "/volume1", "quota": 18446744073709551615}])",
        R"([{"share": "photo", "quota": 9223372036854775808}])",
        R"([{"volume": "/volume1", "quota": 1.5}])",
        R"([{"volume": "/volume1", "quota": "5"}])",
        R"([{"volume": "/volume1"}])",
        R"([{"volume": "/volume1", "share": "photo", "quota": 5}])",
        R"([{"quota": 5}])",
        R"([{"volume": 1, "quota": 5}])",
        R"([{"share": true, "quota": 5}])",
        R"([5])",
        R"([null])",
        R"(["photo"])",
        // The valid first element must not be applied either.
        R"([{"volume": "/volume1", "quota": 2048}, {"share": "photo", "quota": 1e19}])",
        R"([{"share": "photo", "quota": 7}, {"share": "docs", "quota": 1}, 3])",
        R"({"share": "photo", "quota": 7})",
        R"("photo")",
    };
    const Json::Value before = Stored();
    for (const char* key : {"user_quota", "group_quota"}) {
        const std::string account = std::string(key) == "user_quota" ? "alice" : "staff";
        for (const char* list : lists) {
            SCOPED_TRACE(std::string(key) + " " + list);
            const host::CallOutcome outcome = Set(std::string(R"({"name": ")") + account +
                                                  R"(", ")" + key + R"(": )" + list + "}");
            ExpectError(outcome, kQuotaErrorRefused);
            EXPECT_EQ(0u, outcome.calls.size()) << Compact(outcome.calls);
            EXPECT_EQ(0u, outcome.events.size());
        }
        // A valid list with a name that is missing or not a string.
        for (const char* name : {"", R"("name": 5,)", R"("name": ["alice"],)"}) {
            SCOPED_TRACE(std::string(key) + " name " + name);
            const host::CallOutcome outcome = Set(std::string("{") + name + R"(")" + key +
                                                  R"(": [{"share": "photo", "quota": 7}]})");
            ExpectError(outcome, kQuotaErrorRefused);
            EXPECT_EQ(0u, outcome.calls.size()) << Compact(outcome.calls);
        }
    }
    EXPECT_EQ(before, Stored());
}

TEST_F(SetTest, UserQuotaComparesInSinglePrecisionGroupQuotaExactly) {
    // 16777217 has no float of its own: it reads as 16777216.
    LoadQuotas(R"([{"user": "alice", "volume": "/volume1", "quota": 16777216}])",
               R"([{"group": "staff", "volume": "/volume1", "quota": 16777216}])");
    const host::CallOutcome user =
        Set(R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 16777217}]})");
    ExpectSuccess(user, "{}");
    EXPECT_EQ(0, CountOps(user, "ZIRKQuotaUsrQuotaSet"));
    EXPECT_EQ(0u, user.events.size());

    const host::CallOutcome group =
        Set(R"({"name": "staff", "group_quota": [{"volume": "/volume1", "quota": 16777217}]})");
    ExpectSuccess(group, "{}");
    EXPECT_EQ(1, CountOps(group, "ZIRKQuotaGrpQuotaSet"));
    ExpectChanges(group, {{kGroupEvent, "staff", "16TB", "16TB", "Volume 1"}});

    const Json::Value stored = Stored();
    EXPECT_EQ(16777216u, StoredUserQuota(stored, "alice", "volume", "/volume1"));
    EXPECT_EQ(16777217u, StoredGroupQuota(stored, "staff", "volume", "/volume1"));
}

TEST_F(SetTest, ChangeLogTextsFollowTheQuotaThroughNoLimit) {
    struct Step {
        long long quota;
        const char* oldText;  // null: unchanged, no entry
        const char* newText;
    };
    const Step steps[] = {
        {0, "1GB", "No Limit"},  {0, nullptr, nullptr},      {3072, "No Limit", "3GB"},
        {1048576, "3GB", "1TB"}, {1572864, "1TB", "1536GB"}, {1536, "1536GB", "1536MB"},
        {1, "1536MB", "1MB"},    {0, "1MB", "No Limit"},
    };
    for (const char* kind : {"user", "group"}) {
        LoadQuotas(R"([{"user": "alice", "volume": "/volume1", "quota": 1024}])",
                   R"([{"group": "staff", "volume": "/volume1", "quota": 1024}])");
        const bool user = std::string(kind) == "user";
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(step.quota));
            const host::CallOutcome outcome =
                Set(std::string(R"({"name": ")") + (user ? "alice" : "staff") + R"(", ")" +
                    (user ? "user_quota" : "group_quota") +
                    R"(": [{"volume": "/volume1", "quota": )" + std::to_string(step.quota) + "}]}");
            ExpectSuccess(outcome, "{}");
            if (step.oldText == nullptr) {
                ExpectChanges(outcome, {});
            } else {
                ExpectChanges(outcome, {{user ? kUserEvent : kGroupEvent, user ? "alice" : "staff",
                                         step.oldText, step.newText, "Volume 1"}});
            }
            EXPECT_EQ(static_cast<unsigned long long>(step.quota),
                      StoredQuota(Stored(), kind, user ? "alice" : "staff", "volume", "/volume1")
                          .asUInt64());
        }
    }
}

TEST_F(SetTest, ReadAndWriteFailuresAreLoggedPerPath) {
    struct Kind {
        const char* key;
        const char* account;
        const char* read;
        const char* write;
    };
    const Kind kinds[] = {
        {"user_quota", "alice", "ZIRKQuotaUsrQuotaGet", "ZIRKQuotaUsrQuotaSet"},
        {"group_quota", "staff", "ZIRKQuotaGrpQuotaGet", "ZIRKQuotaGrpQuotaSet"},
    };
    for (const Kind& kind : kinds) {
        std::map<std::string, int> lineOf;
        for (const char* op : {kind.read, kind.write}) {
            SCOPED_TRACE(op);
            LoadScenarioFile("set_base.json");
            SetFaults(ParseJson(std::string(R"([{"op": ")") + op +
                                R"(", "result": -1, "error": 3586}])"));
            const Json::Value before = Stored();
            const host::CallOutcome outcome =
                Set(std::string(R"({"name": ")") + kind.account + R"(", ")" + kind.key +
                    R"(": [{"volume": "/volume1", "quota": 5000},
                           {"share": "photo", "quota": 6000}]})");
            ExpectError(outcome, kQuotaErrorFailed);
            EXPECT_EQ(0u, outcome.events.size());
            EXPECT_EQ(before, Stored());
            ASSERT_EQ(2u, outcome.log.size());
            const char* const targets[] = {"/volume1", "photo"};
            for (size_t i = 0; i < 2; ++i) {
                const std::string& text = outcome.log[i].text;
                EXPECT_EQ(3, outcome.log[i].priority);
                EXPECT_TRUE(IsErrorLine(text, std::string(op) + "() for " + kind.account + " on " +
                                                  targets[i] + " failed"))
                    << text;
                const int line = LogLineNumber(text);
                EXPECT_NE(std::string::npos, QuotaStatement(line).find("logWithError")) << text;
                lineOf[std::string(op) + targets[i]] = line;
            }
        }
        // One logging statement per path, shared by its read and write.
        EXPECT_EQ(lineOf[std::string(kind.read) + "/volume1"],
                  lineOf[std::string(kind.write) + "/volume1"]);
        EXPECT_EQ(lineOf[std::string(kind.read) + "photo"],
                  lineOf[std::string(kind.write) + "photo"]);
        EXPECT_NE(lineOf[std::string(kind.read) + "/volume1"],
                  lineOf[std::string(kind.read) + "photo"]);
    }
}

TEST_F(SetTest, ShareLookupWithoutRecord) {
    const Json::Value request =
        ParseJson(R"({"name": "alice", "user_quota": [{"share": "photo", "quota": 5000}]})");
    auto expectErrSet = [](const host::CallOutcome& outcome) {
        int found = 0;
        for (const Json::Value& call : outcome.calls) {
            if (call["op"].asString() == "TALIXErrSetEx") {
                ++found;
                EXPECT_EQ(0xD00, call["args"][0].asInt()) << Compact(call);
                EXPECT_EQ("quota", call["args"][1].asString()) << Compact(call);
                EXPECT_NE(std::string::npos,
                          QuotaStatement(call["args"][2].asInt()).find("TALIXErrSetEx"))
                    << Compact(call);
            }
        }
        EXPECT_EQ(1, found) << Compact(outcome.calls);
    };

    // The read of a null share fails: the element fails, with no log line.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "effect": "no_record"}])"));
    const host::CallOutcome failed = Call("set", request);
    ExpectError(failed, kQuotaErrorFailed);
    expectErrSet(failed);
    EXPECT_TRUE(failed.log.empty());
    EXPECT_EQ(0u, failed.events.size());

    // Read and write report success on the null share: the element is done,
    // but there is no name to put in a change-log entry.
    SetFaults(ParseJson(R"([{"op": "ZIRKShareGet", "effect": "no_record"},
                            {"op": "ZIRKQuotaUsrQuotaGet", "result": 0},
                            {"op": "ZIRKQuotaUsrQuotaSet", "result": 0}])"));
    const host::CallOutcome written = Call("set", request);
    ExpectSuccess(written, "{}");
    expectErrSet(written);
    EXPECT_EQ(1, CountOps(written, "ZIRKQuotaUsrQuotaSet"));
    EXPECT_TRUE(written.log.empty());
    EXPECT_EQ(0u, written.events.size());
    EXPECT_EQ(2048u, StoredUserQuota(Stored(), "alice", "share", "photo"));
}

TEST_F(SetTest, LongTargetFailsWithoutLookup) {
    const std::string name491(491, 'a');
    Json::Value scenario = Stored();
    Json::Value share;
    share["name"] = name491;
    share["description"] = "long";
    share["volume"] = "/volume2";
    scenario["shares"].append(share);
    scenario.removeMember("faults");
    LoadScenario(scenario);

    // 491 characters fit.
    Json::Value exact = ParseJson(R"({"name": "alice", "user_quota": [{"quota": 10}]})");
    exact["user_quota"][0]["share"] = name491;
    const host::CallOutcome fits = Call("set", exact);
    ExpectSuccess(fits, "{}");
    ExpectChanges(fits, {{kUserEvent, "alice", "No Limit", "10MB", "share:" + name491}});

    // One more is cut to a name that exists; that share must not be touched.
    Json::Value longer = ParseJson(R"({"name": "alice", "user_quota": [
        {"quota": 20}, {"quota": 30}, {"volume": "/volume1", "quota": 2048}]})");
    longer["user_quota"][0]["share"] = name491 + "b";
    longer["user_quota"][1]["volume"] = "/volume1" + std::string(600, 'x');
    const host::CallOutcome cut = Call("set", longer);
    Json::Value expected(Json::objectValue);
    expected["fail"].append("share:" + name491);
    expected["fail"].append("volume:/volume1" + std::string(491 - 8, 'x'));
    ASSERT_TRUE(IsSuccess(cut)) << Compact(cut.envelope);
    EXPECT_EQ(expected, Data(cut));
    EXPECT_EQ(0, CountOps(cut, "ZIRKShareGet"));
    // Only the third element's volume is looked up.
    EXPECT_EQ(1, CountOps(cut, "ZIRKMountVolInfoSearch"));
    ExpectChanges(cut, {{kUserEvent, "alice", "1GB", "2GB", "Volume 1"}});
    EXPECT_EQ(10u, StoredUserQuota(Stored(), "alice", "share", name491));
}

TEST_F(SetTest, SeveralHundredElements) {
    struct Target {
        const char* key;
        const char* name;
        bool exists;
    };
    const Target targets[] = {
        {"volume", "/volume1", true},  {"share", "photo", true},     {"volume", "/volume9", false},
        {"share", "docs", true},       {"volume", "/volume2", true}, {"share", "nope", false},
        {"volume", "/volume3", false},
    };
    std::map<std::string, unsigned long long> current = {{"volume:/volume1", 1024},
                                                         {"share:photo", 2048}};
    Json::Value request(Json::objectValue);
    request["name"] = "alice";
    Json::Value expectedFail(Json::arrayValue);
    size_t writes = 0;
    for (int i = 0; i < 300; ++i) {
        const Target& target = targets[i % 7];
        // Every fifth element repeats the quota in force.
        const std::string text = std::string(target.key) + ":" + target.name;
        const unsigned long long quota =
            i % 5 == 0 ? current[text] : static_cast<unsigned long long>(100 + i);
        Json::Value element;
        element[target.key] = target.name;
        element["quota"] = static_cast<Json::UInt64>(quota);
        request["user_quota"].append(element);
        if (!target.exists) {
            expectedFail.append(text);
        } else if (current[text] != quota) {
            current[text] = quota;
            ++writes;
        }
    }
    const host::CallOutcome outcome = Call("set", request);
    ASSERT_TRUE(IsSuccess(outcome)) << Compact(outcome.envelope);
    EXPECT_EQ(expectedFail, Data(outcome)["fail"]);
    EXPECT_EQ(writes, outcome.events.size());
    EXPECT_EQ(static_cast<int>(writes), CountOps(outcome, "ZIRKQuotaUsrQuotaSet"));
    EXPECT_EQ(1, CountOps(outcome, "ZIRKMountVolInfoEnum"));
    EXPECT_EQ(1, CountOps(outcome, "ZIRKShareFree"));
    const Json::Value stored = Stored();
    EXPECT_EQ(current["volume:/volume1"], StoredUserQuota(stored, "alice", "volume", "/volume1"));
    EXPECT_EQ(current["volume:/volume2"], StoredUserQuota(stored, "alice", "volume", "/volume2"));
    EXPECT_EQ(current["share:photo"], StoredUserQuota(stored, "alice", "share", "photo"));
    EXPECT_EQ(current["share:docs"], StoredUserQuota(stored, "alice", "share", "docs"));
}

}  // namespace
}  // namespace testing
}  // namespace zirk
