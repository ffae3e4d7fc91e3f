// The event log of the services stand-in: one entry per ZIRKLogSet1, kept
// across scenario loads, read back in order.
#include <ctime>
#include <string>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Writes entries with ZIRKLogSet1 and reads them back as a JSON array from services::EventLog. Ids
// grow with each entry, so LastEventId serves as a bookmark: passing it to EventLog later returns
// what was logged after it. Called without an id, EventLog starts at the oldest entry. The fixture
// loads kBaseScenario first, and the tests that expect an exact count rely on that adding no
// entries.
class EventsTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

TEST_F(EventsTest, AnEntryHoldsEverythingItWasGiven) {
    // The clock is read on both sides of the call. It counts whole seconds, so all three times may
    // be equal and the comparisons have to allow that.
    const long long before = static_cast<long long>(time(nullptr));
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "1 GB", "2 GB", "/volume1"));
    const long long after = static_cast<long long>(time(nullptr));
    const Json::Value entries = services::EventLog();
    ASSERT_EQ(1u, entries.size());
    const Json::Value& entry = entries[0];
    EXPECT_GE(entry["time"].asInt64(), before);
    EXPECT_LE(entry["time"].asInt64(), after);
    // Time and id differ from run to run, so they are taken out of a copy. Comparing the rest as
    // one text also catches a field that was added or lost. JsonCpp orders members by name, and
    // 0x11800E0E is 293604878 in decimal.
    Json::Value rest = entry;
    rest.removeMember("time");
    rest.removeMember("id");
    EXPECT_EQ(R"({"account":"alice","category":2,"event_id":293604878,"level":1,"new":"2 GB",)"
              R"("old":"1 GB","target":"/volume1"})",
              Compact(rest));
    EXPECT_EQ(entry["id"].asInt64(), services::LastEventId());
}

TEST_F(EventsTest, EntriesComeOldestFirstAndCanBeReadFromAnId) {
    // A bookmark from before the writes, so the counts below do not depend on what the log already
    // held.
    const long long start = services::LastEventId();
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "0 MB", "1 MB", "/volume1"));
    const long long first = services::LastEventId();
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E18, "staff", "1 MB", "2 MB", "photo"));
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E0E, "bob", "2 MB", "3 MB", "music"));
    EXPECT_GT(first, start);

    const Json::Value all = services::EventLog(start);
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("alice", all[0]["account"].asString());
    EXPECT_EQ("staff", all[1]["account"].asString());
    EXPECT_EQ("bob", all[2]["account"].asString());
    EXPECT_LT(all[0]["id"].asInt64(), all[1]["id"].asInt64());
    EXPECT_LT(all[1]["id"].asInt64(), all[2]["id"].asInt64());

    // The given id is itself left out: reading from the first entry's id returns the second and
    // third, and reading from the last id returns nothing.
    const Json::Value later = services::EventLog(first);
    ASSERT_EQ(2u, later.size());
    EXPECT_EQ("staff", later[0]["account"].asString());
    EXPECT_EQ(0u, services::EventLog(services::LastEventId()).size());
}

// A null text comes back as JSON null while an empty one stays "", so the two remain distinct. The
// event id 0xFFFFFFFF reads as 4294967295 and not as -1, whereas the category keeps its sign.
TEST_F(EventsTest, MissingTextsAreNullAndEventIdsUnsigned) {
    ASSERT_EQ(0, ZIRKLogSet1(-1, 0, 0xFFFFFFFFu, nullptr, nullptr, "", nullptr));
    const Json::Value entry = services::EventLog()[0];
    EXPECT_TRUE(entry["account"].isNull());
    EXPECT_TRUE(entry["old"].isNull());
    EXPECT_EQ("", entry["new"].asString());
    EXPECT_TRUE(entry["target"].isNull());
    EXPECT_EQ(-1, entry["category"].asInt());
    EXPECT_EQ(4294967295u, entry["event_id"].asUInt());
}

TEST_F(EventsTest, TextsAreStoredAsGiven) {
    // The quotes, semicolon and comment marker would change an SQL statement if the text were
    // pasted into it; the last two bytes are one UTF-8 character.
    const std::string odd = "it's \"quoted\"; DROP TABLE event_log; -- \xC3\xA9";
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 1, odd.c_str(), odd.c_str(), odd.c_str(), odd.c_str()));
    // A second entry shows that the log table still takes writes after the odd text.
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 2, "after", "", "", ""));
    const Json::Value entries = services::EventLog();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(odd, entries[0]["account"].asString());
    EXPECT_EQ(odd, entries[0]["target"].asString());
}

TEST_F(EventsTest, ScenarioLoadsKeepTheLog) {
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "0 MB", "1 MB", "/volume1"));
    // The new scenario does not mention alice, yet her entry keeps its account name.
    Load(R"({"users": [{"name": "carol", "uid": 5}]})");
    const Json::Value entries = services::EventLog();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("alice", entries[0]["account"].asString());
}

// Writing without a store fails with kErrNoStore, but the two readers just give an empty result:
// no entries, and 0 as the last id.
TEST_F(EventsTest, WithoutAStoreNothingIsLogged) {
    services::CloseStore();
    EXPECT_LT(ZIRKLogSet1(2, 1, 1, "alice", "", "", ""), 0);
    EXPECT_EQ(services::kErrNoStore, TALIXErrGet());
    EXPECT_EQ(0u, services::EventLog().size());
    EXPECT_EQ(0, services::LastEventId());
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
