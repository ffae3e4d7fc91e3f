// The change log under concurrent writers: eight clients set the same
// account's quota on the same target 200 times each, through one dispatcher
// and through the HTTP server. Every entry's "old" must be the previous
// entry's "new" for that target, every value set must be logged once, and
// the last "new" must be what is stored.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/store_control.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

constexpr int kThreads = 8;
// Also the stride between the threads' ranges in quotaOf: an index of kSetsPerThread or more would
// run into the next thread's values.
constexpr int kSetsPerThread = 200;

// The share lies on /volume2, away from /volume1, whose quota the dispatcher test sets.
Json::Value scenario() {
    return ParseJson(R"({
        "users": [{"name": "alice", "uid": 1026, "groups": ["staff"]}],
        "groups": [{"name": "staff", "gid": 100}],
        "volumes": [{"number": 1, "mount_path": "/volume1"},
                    {"number": 2, "kind": 3, "mount_path": "/volume2"}],
        "shares": [{"name": "photo", "volume": "/volume2"}]})");
}

// Distinct for every set, so that each one is a change.
uint64_t quotaOf(int thread, int i) {
    // Thread 0 gets 1 to 200, thread 1 gets 201 to 400 and thread 7 gets 1401 to 1600. Starting at
    // 1 keeps 0 free, which expectChain takes as the value before the first set.
    return 1 + static_cast<uint64_t>(thread) * kSetsPerThread + static_cast<uint64_t>(i);
}

// key picks the kind of target: "volume" goes with a mount path, "share" with a share name.
std::string setBody(const char* key, const char* target, uint64_t quota) {
    Json::Value body(Json::objectValue);
    body["name"] = "alice";
    Json::Value element(Json::objectValue);
    element[key] = target;
    element["quota"] = Json::UInt64(quota);
    body["user_quota"].append(element);
    return Compact(body);
}

// Each thread's sets, in turn; run(thread, body) sends one and returns its
// answer's body.
template <class Send>
void setFromEightThreads(const char* key, const char* target, Send&& send) {
    // One list per thread, sized before any thread starts, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The references stay valid
        // since all threads are joined before this function returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSetsPerThread; ++i) {
                // send runs on eight threads at once, so whatever it captures has to stand
                // concurrent use.
                const std::string answer = send(setBody(key, target, quotaOf(t, i)));
                // Compared as text, so send must return compact JSON with "data" before "success".
                if (answer != R"({"data":{},"success":true})") {
                    failures[static_cast<size_t>(t)].push_back(answer);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<std::string>& list : failures) {
        for (const std::string& answer : list) {
            ADD_FAILURE() << "a set answered " << answer;
        }
    }
}

// The chain of alice's entries for one target.
void expectChain(const Json::Value& events, const std::string& logged, uint64_t stored) {
    // Pointers into events, which must stay unchanged while the chain is walked.
    std::vector<const Json::Value*> chain;
    for (const Json::Value& entry : events) {
        if (entry["account"] == "alice" && entry["target"] == logged) {
            chain.push_back(&entry);
        }
    }
    // Checked first, since a missing or extra entry would make the comparisons below hard to read.
    ASSERT_EQ(chain.size(), static_cast<size_t>(kThreads * kSetsPerThread));
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kSetsPerThread; ++i) {
            expected.insert(SizeText(quotaOf(t, i)));
        }
    }
    std::set<std::string> seen;
    int broken = 0;
    // alice starts without a quota, so the first entry has to show the text for 0 as its old
    // value.
    std::string previous = SizeText(0);
    for (const Json::Value* entry : chain) {
        const std::string oldText = (*entry)["old"].asString();
        // Every break is counted but only the first five are printed: seven breaks give five
        // messages here and a 7 in the check after the loop.
        if (oldText != previous && ++broken <= 5) {
            ADD_FAILURE() << "entry " << (*entry)["id"] << " shows old " << oldText
                          << ", but the entry before it set " << previous;
        }
        // Taken from the entry even after a mismatch, so one break is not reported again for the
        // rest of the chain.
        previous = (*entry)["new"].asString();
        EXPECT_TRUE(seen.insert(previous).second) << previous << " logged twice";
    }
    EXPECT_EQ(broken, 0) << "entries whose old is not the previous new";
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(previous, SizeText(stored)) << "the last entry is not what is stored";
}

class AuditChain : public ModuleTest {
  protected:
    TempFolder dir_{"audit"};
};

TEST_F(AuditChain, EightWritersOfOneTargetThroughTheDispatcher) {
    std::string error;
    ASSERT_TRUE(services::OpenStore(dir_ / "store.db", &error)) << error;
    LoadScenario(scenario());
    setFromEightThreads("volume", "/volume1", [](const std::string& body) {
        return Module().Dispatch("ZIRK.Core.Quota", 1, "set", ParseJson(body)).envelopeText;
    });
    // Stays 0 if no row matches, and expectChain then fails at its last check, as no set writes 0.
    uint64_t stored = 0;
    const Json::Value content = Stored();
    for (const Json::Value& quota : content["user_quotas"]) {
        if (quota["user"] == "alice" && quota["volume"] == "/volume1") {
            stored = quota["quota"].asUInt64();
        }
    }
    // The log names the volume by its number, not by the mount path that was sent.
    expectChain(services::EventLog(), "Volume 1", stored);
}

// The server is a black box here: a program on a socket.
TEST_F(AuditChain, EightWritersOfOneTargetOverHttp) {
    // Set before any program is started, so that the children can inherit it.
    setenv("ZIRK_DATA_DIR", (dir_ / "data").c_str(), 1);
    const std::string store = dir_ / "served.db";
    WriteFile(dir_ / "scenario.json", Compact(scenario()));
    const ProgramRun init =
        RunProgram({"store", "init", store, "--scenario", dir_ / "scenario.json"});
    ASSERT_EQ(0, init.status) << init.err;

    // Port 0 lets the system choose a free port, so the real one has to be read from the line the
    // server prints.
    Program server(
        {"serve", "--store", store, "--listen", "127.0.0.1:0", "--token-file", dir_ / "token"});
    const std::string line = server.WaitForLine();
    const size_t at = line.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line << server.Err();
    const int port = std::atoi(line.c_str() + at + 10);
    std::string token = ReadFile(dir_ / "token");
    // A line end left on the token would be sent as part of it.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
    }
    ASSERT_GT(port, 0);
    ASSERT_FALSE(token.empty());
    // The server writes a line per request: its pipes are read all along.
    std::thread drain([&server] { server.Wait(); });

    // No ASSERT may return between the start of drain and its join, since destroying a joinable
    // std::thread ends the process. The body is parsed and written again to get the compact text
    // setFromEightThreads compares.
    setFromEightThreads("share", "photo", [&](const std::string& body) {
        const RawAnswer answer = RawRequest(port, QuotaPostBytes(token, "set", body));
        return Compact(ParseJson(answer.body));
    });
    // The signal ends the server, which lets the Wait in drain return. Joining first keeps two
    // threads from waiting at once; the second Wait is there for the status.
    kill(server.Pid(), SIGTERM);
    drain.join();
    ASSERT_EQ(0, server.Wait()) << server.Err();

    const ProgramRun events = RunProgram({"events", store});
    ASSERT_EQ(0, events.status) << events.err;
    Json::Value entries(Json::arrayValue);
    // One JSON object per line. If the last line has no newline, end is npos and substr takes all
    // that is left.
    for (size_t start = 0; start < events.out.size();) {
        const size_t end = events.out.find('\n', start);
        entries.append(ParseJson(events.out.substr(start, end - start)));
        start = end == std::string::npos ? events.out.size() : end + 1;
    }
    const ProgramRun get = RunProgram({"call", "--store", store, "ZIRK.Core.Quota", "1", "get",
                                       "name=alice", "support_share_quota=true"});
    ASSERT_EQ(0, get.status) << get.err;
    uint64_t stored = 0;
    const Json::Value answer = ParseJson(get.out);
    // Shares are nested under their volume in the answer. The quota is read as a double, which
    // holds values up to 1600 exactly.
    for (const Json::Value& volume : answer["data"]["user_quota"]) {
        for (const Json::Value& share : volume["shares"]) {
            if (share["name"] == "photo") {
                stored = static_cast<uint64_t>(share["quota"].asDouble());
            }
        }
    }
    expectChain(entries, "share:photo", stored);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
