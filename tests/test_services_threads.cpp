// Several threads at once on one store: reads and writes, each thread with
// its own request, trace, accounting and error state; scenario loads and
// fault changes while calls are under way.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Stresses the services from many threads that have the store as their common ground. RunAndCheck
// starts the threads on Work, joins them, and only then reads the Outcome that each one filled; it
// runs once on a memory store and once on a file store. Work counts what goes wrong instead of
// asserting, so the checks and their messages stay in the main thread. Two further tests keep
// threads calling in a loop until an atomic stop flag is set, while the main thread swaps
// scenarios or fault lists, and count the results that fit neither state.
const int kThreads = 8;
const int kRounds = 40;

// Written by one thread alone and read after its join, so the fields need no lock. unreleased
// starts at -1 so that a thread that never reached its end cannot pass for one that released
// everything.
struct Outcome {
    int mismatches = 0;
    int failures = 0;
    int unreleased = -1;
    Json::Value problems;
    Json::ArrayIndex traced = 0;
    int calls = 0;
    int lastError = 0;
};

// One thread's request: writes its own quotas, reads them back, and reads
// what no thread changes.
void Work(int thread, Outcome* outcome) {
    // Opened before the first services call, so that the trace holds all calls of this thread. It
    // must still be open when its counts are read after the loop.
    services::RequestScope scope(true);
    const unsigned int uid = 5000 + static_cast<unsigned int>(thread);
    const unsigned int gid = 6000 + static_cast<unsigned int>(thread);
    int calls = 0;
    for (int round = 1; round <= kRounds; ++round) {
        ZIRKVOLInfo* volumes = ZIRKMountVolInfoEnum(0, 0);
        ZIRKVOLInfo* volume1 = FindVolume(volumes, "/volume1");
        ZIRKSHARE* photo = nullptr;
        calls += 2;
        if (!volume1 || ZIRKShareGet("photo", &photo) != 0) {
            ++outcome->failures;
        }
        // FindVolume makes a traced search call of its own, so three calls are behind us here:
        // enumeration, search and share lookup. A round comes to 13 calls, a thread to 520.
        ++calls;
        // User limits never repeat across threads or rounds: thread 3 in round 7 writes 3007. The
        // largest is 7040, which a float holds exactly, so the limit can be compared with equality
        // below.
        const unsigned long long mb = static_cast<unsigned long long>(thread * 1000 + round);
        if (ZIRKQuotaUsrQuotaSet(volume1, uid, mb) != 0 ||
            ZIRKQuotaGrpQuotaSet(photo, gid, mb + 1) != 0) {
            ++outcome->failures;
        }
        calls += 2;
        ZIRK_QUOTA quota{};
        unsigned long long limit = 0;
        unsigned long long groupLimit = 0;
        if (ZIRKQuotaUsrQuotaGet(volume1, uid, quota, nullptr) != 0 ||
            quota.limitMB != static_cast<float>(mb)) {
            ++outcome->mismatches;
        }
        if (ZIRKQuotaGrpQuotaGet(photo, gid, limit) != 0 || limit != mb + 1) {
            ++outcome->mismatches;
        }
        // Id 1026 lies outside the id ranges that the threads write, so the scenario's values must
        // hold throughout.
        if (ZIRKQuotaUsrQuotaGet(photo, 1026, quota, &groupLimit) != 0 || quota.limitMB != 2048 ||
            groupLimit != 3000) {
            ++outcome->mismatches;
        }
        calls += 3;
        // One event per round, which makes the 320 events that RunAndCheck counts.
        ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "", std::to_string(mb).c_str(), "/volume1");
        ++calls;
        // A failure of this thread's own is what this thread reads back.
        ZIRKUSER* nobody = nullptr;
        ZIRKUserGet(("nobody" + std::to_string(thread)).c_str(), &nobody);
        if (TALIXErrGet() != services::kErrNotFound) {
            ++outcome->mismatches;
        }
        calls += 2;
        ZIRKShareFree(photo);
        ZIRKMountVolInfoFree(volumes);
        calls += 2;
    }
    // The share and the volume list of the last round are freed by now, so nothing should be left.
    outcome->unreleased = scope.Unreleased();
    outcome->problems = scope.Problems();
    outcome->traced = scope.Calls().size();
    outcome->calls = calls;
}

// Runs Work on several threads at once and checks what each of them saw
// and what the store holds afterwards.
void RunAndCheck() {
    // The log may already hold events, so the count below starts after the last id seen here.
    const long long firstEvent = services::LastEventId();
    // Sized in full before any thread starts: growing the vector later could move the elements
    // that the threads hold pointers to.
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(Work, t, &outcomes[static_cast<size_t>(t)]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const Outcome& o = outcomes[static_cast<size_t>(t)];
        EXPECT_EQ(0, o.failures);
        EXPECT_EQ(0, o.mismatches);
        EXPECT_EQ(0, o.unreleased);
        // The empty array is spelled out because a default Json::Value is null and does not
        // compare equal to it.
        EXPECT_EQ(Json::Value(Json::arrayValue), o.problems);
        EXPECT_EQ(static_cast<Json::ArrayIndex>(o.calls), o.traced)
            << "a trace holds its own thread's calls";
    }
    EXPECT_EQ(static_cast<Json::ArrayIndex>(kThreads * kRounds),
              services::EventLog(firstEvent).size());
    // The last write of each thread is what the store holds.
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    for (int t = 0; t < kThreads; ++t) {
        ZIRK_QUOTA quota{};
        ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(FindVolume(volumes.get(), "/volume1"),
                                          5000 + static_cast<unsigned int>(t), quota, nullptr));
        // Thread 2, for example, must have left 2040.
        EXPECT_EQ(static_cast<float>(t * 1000 + kRounds), quota.limitMB);
    }
}

class ThreadsTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

TEST_F(ThreadsTest, ReadsAndWritesFromSeveralThreadsOnAMemoryStore) {
    RunAndCheck();
}

TEST(ThreadsFileStore, ReadsAndWritesFromSeveralThreadsOnAFileStore) {
    TempFolder folder;
    std::string error;
    ASSERT_TRUE(services::OpenStore(folder / "store.db", &error)) << error;
    ASSERT_TRUE(services::LoadScenario(ParseJson(kBaseScenario), &error)) << error;
    RunAndCheck();
    // A failed ASSERT inside RunAndCheck returns from that function only, so the store is still
    // closed, and while folder is in scope.
    services::CloseStore();
}

// Two scenarios that differ everywhere; a reader must never see a mix.
const char kScenarioA[] = R"({
  "volumes": [{"mount_path": "/a1", "text": "a"}, {"mount_path": "/a2", "text": "a"},
              {"mount_path": "/a3", "text": "a"}],
  "shares": [{"name": "sa1", "volume": "/a1"}, {"name": "sa2", "volume": "/a1"}]
})";
// Two volumes here against three in the other scenario, so a mix shows in the counts as well as in
// the letters.
const char kScenarioB[] = R"({
  "volumes": [{"mount_path": "/b1", "text": "b"}, {"mount_path": "/b2", "text": "b"}],
  "shares": [{"name": "sb1", "volume": "/b1"}]
})";

TEST_F(ThreadsTest, ScenarioLoadsAreAllOrNothingForReaders) {
    Load(kScenarioA);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                ZIRKVOLInfo* volumes = ZIRKMountVolInfoEnum(0, 0);
                int a = 0;
                int b = 0;
                for (ZIRKVOLInfo* v = volumes; v; v = v->next) {
                    (v->szText[0] == 'a' ? a : b) += 1;
                }
                // One call returns the whole list, so it must match one scenario: three a and no
                // b, or no a and two b. An empty list counts as mixed too.
                if (!((a == 3 && b == 0) || (a == 0 && b == 2))) {
                    ++mixed;
                }
                ZIRKMountVolInfoFree(volumes);
                ++reads;
            }
        });
    }
    std::string error;
    // Even rounds load B and odd ones A. As the test starts from A, each load changes what the
    // readers see.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(services::LoadScenario(ParseJson(i % 2 ? kScenarioA : kScenarioB), &error))
            << error;
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // Without a single read, the zero below would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(0, mixed.load());
}

// Faults change while other threads call the services; every call sees one
// fault list or the other, never a half-replaced one.
TEST_F(ThreadsTest, FaultsChangeSafelyWhileCallsRun) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                unsigned int gid = 0;
                const int rc = ZIRKGroupGetGID("staff", &gid);
                // 0 comes back when no fault applies to the call, -3 and -4 come from the two
                // fault lists.
                if (rc != 0 && rc != -3 && rc != -4) {
                    ++wrong;
                }
            }
        });
    }
    std::string error;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(services::SetFaults(
            ParseJson(i % 2 ? R"([{"op": "ZIRKGroupGetGID", "result": -3}])"
                            : R"([{"op": "ZIRKGroupGetGID", "nth": [2, 3], "result": -4}])"),
            &error))
            << error;
    }
    // The callers are still running here, so removing the faults is exercised under load as well.
    services::ClearFaults();
    stop = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
