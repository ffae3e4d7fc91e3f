// Many clients at once: eight threads send get, set and inspect through one
// dispatcher against one store file. Built with ThreadSanitizer by
// scripts/test-tsan, where any race fails the run; in every build the answers,
// the record accounting and the final quotas against the event log are
// checked.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/answer_text.h"
#include "host/dispatcher.h"
#include "host/log_capture.h"
#include "include/quota.h"
#include "services/store_control.h"
#include "tests/harness/module_test.h"
#include "tests/harness/temp_folder.h"

namespace zirk {
namespace testing {
namespace {

// Drives one dispatcher from eight threads with a mix of reads and writes, then compares what the
// threads recorded with the stored quotas and the event log. Each thread writes only to its own
// user and group, so its private log knows the final value of each target without any lock. The
// main thread takes a baseline first, joins all clients, and only then merges the logs and reports
// failures. Quotas are matched across all three sources by one text key made of account and
// target.
const int kThreads = 8;
const int kRequestsPerThread = 40;
const unsigned int kUserEvent = kUserQuotaChangeEvent;
const unsigned int kGroupEvent = kGroupQuotaChangeEvent;

struct Target {
    const char* key;     // as in a quota-list element
    const char* name;    // its value
    const char* logged;  // the change-log entry's target
};
// The three targets are distinct, and a request walks them in a circle, so it can name up to three
// without repeating one.
const Target kTargets[] = {
    {"volume", "/volume1", "Volume 1"},
    {"share", "photo", "share:photo"},
    {"share", "docs", "share:docs"},
};

std::string UserName(int i) {
    return "user" + std::to_string(i);
}

std::string GroupName(int i) {
    return "group" + std::to_string(i);
}

// One user and one group per thread, all users in "staff"; an ordinary, a
// per-share and an unmounted volume.
Json::Value Scenario() {
    Json::Value scenario(Json::objectValue);
    Json::Value staff(Json::objectValue);
    staff["name"] = "staff";
    staff["gid"] = 100;
    // Appending to a member that does not exist yet creates it as an array, so the lists need no
    // setup of their own.
    scenario["groups"].append(staff);
    for (int i = 0; i < kThreads; ++i) {
        Json::Value group(Json::objectValue);
        group["name"] = GroupName(i);
        group["gid"] = 3000 + i;
        scenario["groups"].append(group);
        Json::Value user(Json::objectValue);
        user["name"] = UserName(i);
        user["uid"] = 2000 + i;
        user["groups"].append(GroupName(i));
        user["groups"].append("staff");
        scenario["users"].append(user);
        Json::Value quota(Json::objectValue);
        quota["user"] = UserName(i);
        quota["volume"] = "/volume1";
        quota["quota"] = 1024;
        // Usage is in bytes, while the quota above is in MB: user0 uses 1 MB, user7 uses 8 MB.
        quota["usage"] = Json::UInt64(1048576) * static_cast<Json::UInt64>(i + 1);
        scenario["user_quotas"].append(quota);
    }
    Json::Value groupQuota(Json::objectValue);
    groupQuota["group"] = "staff";
    groupQuota["share"] = "photo";
    groupQuota["quota"] = 4096;
    scenario["group_quotas"].append(groupQuota);
    const char* const volumes[] = {
        R"({"number": 1, "location": 0, "kind": 0, "text": "volume_1", "mount_path": "/volume1",
            "mounted": true, "quota": true})",
        R"({"number": 2, "location": 0, "kind": 3, "text": "volume_2", "mount_path": "/volume2",
            "mounted": true, "quota": true})",
        R"({"number": 3, "location": 0, "kind": 0, "text": "volume_3", "mount_path": "/volume3",
            "mounted": false, "quota": true})",
    };
    for (const char* volume : volumes) {
        scenario["volumes"].append(ParseJson(volume));
    }
    scenario["shares"].append(
        ParseJson(R"({"name": "photo", "description": "Photos", "volume": "/volume2"})"));
    scenario["shares"].append(
        ParseJson(R"({"name": "docs", "description": "Documents", "volume": "/volume2"})"));
    return scenario;
}

// "user:NAME@TARGET" or "group:NAME@TARGET", TARGET as the change log shows it.
std::string QuotaKey(bool user, const std::string& account, const std::string& logged) {
    return std::string(user ? "user:" : "group:") + account + "@" + logged;
}

// Turns the two stored lists into one map with the keys the clients record, so that the two sides
// can be compared directly.
std::map<std::string, uint64_t> StoredQuotas(const Json::Value& stored) {
    std::map<std::string, uint64_t> quotas;
    for (const char* kind : {"user", "group"}) {
        const bool user = std::string(kind) == "user";
        for (const Json::Value& entry : stored[std::string(kind) + "_quotas"]) {
            std::string logged = "share:" + entry["share"].asString();
            if (entry.isMember("volume")) {
                // The clients use only /volume1 as a volume target. A quota on any other volume
                // gets a key that no client records, so the final comparison fails.
                logged = entry["volume"].asString() == "/volume1" ? "Volume 1" : "?";
            }
            quotas[QuotaKey(user, entry[kind].asString(), logged)] = entry["quota"].asUInt64();
        }
    }
    return quotas;
}

// What one thread did: the last quota it set on each of its targets and the
// number of changes, which each make one entry.
struct ThreadLog {
    // Holds one value per target, overwritten by later sets, while changes counts each element
    // sent. The two differ as soon as a target is set twice.
    std::map<std::string, uint64_t> lastSet;
    int changes = 0;
    std::vector<std::string> problems;
};

class Concurrency : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The data folder and the store must be in place before the scenario is loaded, as the
        // scenario is meant for the store file just opened.
        setenv("ZIRK_DATA_DIR", dir_.path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(services::OpenStore(dir_ / "store.db", &error)) << error;
        LoadScenario(Scenario());
    }

    // One request as a client sends it; what it must not do is noted.
    static Json::Value Send(const std::string& method, const Json::Value& params, ThreadLog& log) {
        // Opened before the dispatch, so that it can be asked afterwards which records this
        // request left unreleased.
        services::RequestScope scope(false);
        host::DispatchResult result;
        {
            // Lives in a block of its own, so that the capture ends with the dispatch, before the
            // result is examined.
            host::LogCapture capture;
            result = Module().Dispatch("ZIRK.Core.Quota", 1, method, params);
        }
        const std::string request = method + " " + Compact(params);
        // Problems are collected as text in the thread's own log; the test turns them into
        // failures after the join.
        if (result.ContractBroken()) {
            log.problems.push_back(request + ": answered twice or not at all");
        }
        if (!result.success) {
            log.problems.push_back(request + ": " + result.envelopeText);
        }
        if (scope.Unreleased() != 0 || !scope.Problems().empty()) {
            log.problems.push_back(request + ": " + Compact(scope.Problems()));
        }
        return host::ParseEnvelope(result.envelopeText);
    }

    // A mix of the three methods. Each thread sets only its own user's and
    // group's quotas, so that each knows the last value it set; writers of
    // one quota are the audit chain test's.
    static void Client(int thread, ThreadLog& log) {
        // Fixed seeds give each thread the same requests on each run, so only the interleaving
        // varies. One is added because this generator turns a seed of 0 into 1, which would give
        // threads 0 and 1 the same sequence.
        std::minstd_rand random(static_cast<unsigned int>(thread + 1));
        for (int i = 0; i < kRequestsPerThread; ++i) {
            // 0 to 3 is a set, 4 to 6 a get and 7 to 9 an inspect, so about four requests in ten
            // write.
            const unsigned int pick = static_cast<unsigned int>(random() % 10);
            if (pick < 4) {
                const bool user = random() % 2 == 0;
                const std::string account = user ? UserName(thread) : GroupName(thread);
                Json::Value params(Json::objectValue);
                params["name"] = account;
                Json::Value& list = params[user ? "user_quota" : "group_quota"];
                list = Json::Value(Json::arrayValue);
                // With first 2 and count 2, the elements are docs and then volume. As count is at
                // most 3, no target appears twice in one request.
                const unsigned int first = static_cast<unsigned int>(random() % 3);
                const unsigned int count = static_cast<unsigned int>(1 + random() % 3);
                for (unsigned int j = 0; j < count; ++j) {
                    // Thread 2, request 5, element 1 gives 1 + 200000 + 20 + 1 = 200022. The step
                    // of 4 leaves room for three elements, and the largest offset within a thread
                    // is 39 * 4 + 2 = 158, far below 100000, so threads never overlap. Nor can a
                    // value equal the initial 1024: thread 0 ends at 159 and thread 1 starts at
                    // 100001. An unchanged value would break the count of entries.
                    const Target& target = kTargets[(first + j) % 3];
                    // Unique per thread and element, so every element is a change.
                    const uint64_t quota = 1 + static_cast<uint64_t>(thread) * 100000 +
                                           static_cast<uint64_t>(i) * 4 + j;
                    Json::Value element(Json::objectValue);
                    element[target.key] = target.name;
                    element["quota"] = Json::UInt64(quota);
                    list.append(element);
                    // Recorded before the request is sent. If the set then fails, Send notes it as
                    // a problem, so the test fails either way.
                    log.lastSet[QuotaKey(user, account, target.logged)] = quota;
                    ++log.changes;
                }
                const Json::Value answer = Send("set", params, log);
                // A successful set must answer with an empty data object.
                if (answer["success"].asBool() &&
                    answer["data"] != Json::Value(Json::objectValue)) {
                    log.problems.push_back("set " + Compact(params) + ": " + Compact(answer));
                }
            } else if (pick < 7) {
                // Reads may pick another thread's account, so they can run while that thread is
                // writing the same quotas.
                const int other = static_cast<int>(random() % kThreads);
                const bool user = random() % 2 == 0;
                Json::Value params(Json::objectValue);
                params["name"] = user ? UserName(other) : GroupName(other);
                params["subject_type"] = user ? "user" : "group";
                params["support_share_quota"] = random() % 2 == 0;
                Send("get", params, log);
            } else {
                Json::Value params(Json::objectValue);
                params["groups"].append("staff");
                // This may be the thread's own group, so an inspect can name one group twice.
                params["groups"].append(GroupName(static_cast<int>(random() % kThreads)));
                params["groups"].append(GroupName(thread));
                params["support_share_quota"] = true;
                Send("inspect", params, log);
            }
        }
    }

    TempFolder dir_{"concurrency"};
};

TEST_F(Concurrency, EightClientsThroughOneDispatcherOnOneStoreFile) {
    // Checked first, so that the run is known to exercise write-ahead logging, where readers and a
    // writer can work side by side.
    ASSERT_EQ("wal", services::StoreSettings()["journal_mode"].asString());
    // Taken after the scenario is loaded, so that only the clients' changes are counted below.
    const long long firstEvent = services::LastEventId();
    const std::map<std::string, uint64_t> before = StoredQuotas(Stored());

    // Sized in full before any thread starts: growing the vector later would invalidate the
    // references the threads hold. Each thread touches only its own element, so no lock is needed.
    std::vector<ThreadLog> logs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // std::thread copies its arguments, so std::ref is needed for the client to write into the
        // log kept here.
        threads.emplace_back(Client, t, std::ref(logs[static_cast<size_t>(t)]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::map<std::string, uint64_t> expected = before;
    int changes = 0;
    for (const ThreadLog& log : logs) {
        for (const std::string& problem : log.problems) {
            ADD_FAILURE() << problem;
        }
        for (const auto& set : log.lastSet) {
            // No two threads share a key, so the order in which the logs are merged does not
            // matter.
            expected[set.first] = set.second;
        }
        changes += log.changes;
    }
    // Without a single set, the comparisons below would pass while proving nothing.
    ASSERT_GT(changes, 0);
    const std::map<std::string, uint64_t> stored = StoredQuotas(Stored());
    EXPECT_EQ(expected, stored);

    // One entry per change, and the last entry of each target shows what is
    // stored there.
    const Json::Value events = services::EventLog(firstEvent);
    EXPECT_EQ(static_cast<Json::ArrayIndex>(changes), events.size());
    std::map<std::string, std::string> lastEntry;
    for (const Json::Value& event : events) {
        const bool user = event["event_id"].asUInt() == kUserEvent;
        EXPECT_TRUE(user || event["event_id"].asUInt() == kGroupEvent) << Compact(event);
        // Later entries overwrite earlier ones, so this relies on the log being listed oldest
        // first.
        lastEntry[QuotaKey(user, event["account"].asString(), event["target"].asString())] =
            event["new"].asString();
    }
    for (const ThreadLog& log : logs) {
        for (const auto& set : log.lastSet) {
            auto value = expected.find(set.first);
            // The log stores sizes as text, so the expected number is formatted the same way. A
            // target without an entry yields an empty string here and fails the comparison.
            EXPECT_EQ(SizeText(value->second), lastEntry[set.first]) << set.first;
        }
    }
    size_t targetsSet = 0;
    for (const ThreadLog& log : logs) {
        targetsSet += log.lastSet.size();
    }
    // Looking up a missing target above also inserted it, so lastEntry holds at least every target
    // set. A larger size therefore means an entry for a target that no client changed.
    EXPECT_EQ(targetsSet, lastEntry.size()) << "entries for targets nobody set";

    // Checked after the join, when no request is running, so that any record still outstanding was
    // left behind by a finished call.
    EXPECT_EQ(0, services::OutstandingRecords());
    EXPECT_TRUE(services::UnscopedProblems().empty()) << Compact(services::UnscopedProblems());
}

}  // namespace
}  // namespace testing
}  // namespace zirk
