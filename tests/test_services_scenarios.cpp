// Scenarios of the services stand-in: loading one from a file, the defaults
// of what it leaves out, export and the round trip back, and the refusal of
// a scenario that is not valid, which leaves the store as it was.
#include <fstream>
#include <sstream>
#include <string>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// The check on the open is an EXPECT because gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns one. When the file cannot be opened the code therefore
// goes on and hands empty text to ParseJson, and the path in this failure is the clue to what went
// wrong.
Json::Value ReadFile(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return ParseJson(text.str());
}

// Export gives every key of every entry, defaults filled in.
const char kExampleExport[] = R"({
  "users": [{"name": "alice", "uid": 1026, "groups": ["staff"]}],
  "groups": [{"name": "staff", "gid": 100}],
  "volumes": [{"number": 1, "location": 0, "kind": 0, "text": "volume_1",
               "mount_path": "/volume1", "mounted": true, "quota": true},
              {"number": 2, "location": 0, "kind": 3, "text": "volume_2",
               "mount_path": "/volume2", "mounted": true, "quota": true}],
  "shares": [{"name": "photo", "description": "Family photos", "volume": "/volume2"}],
  "user_quotas": [{"user": "alice", "share": "photo", "quota": 2048, "usage": 0},
                  {"user": "alice", "volume": "/volume1", "quota": 1024, "usage": 524288000}],
  "group_quotas": [{"group": "staff", "share": "photo", "quota": 4096}],
  "faults": [{"op": "ZIRKShareGet", "args": ["photo"], "nth": [2], "result": -1,
              "error": 3586, "effect": "fail"}]
})";

// Adds nothing to the shared fixture and only gives these tests a suite of their own. Each of them
// starts on a fresh in-memory store that SetUp opens and TearDown closes, so no test may count on
// what another one loaded.
class ScenariosTest : public ServicesTest {};

TEST_F(ScenariosTest, ExampleFileLoadsAndExportsInFull) {
    std::string error;
    // The folder macro has to expand to a string literal, since it is joined to the file name as
    // adjacent literals at compile time.
    ASSERT_TRUE(
        services::LoadScenario(ReadFile(ZIRK_TEST_DATA_DIR "/services_example.json"), &error))
        << error;
    // Both sides are parsed values put through Compact, so spacing and line breaks in the expected
    // text do not count. Neither does the order of keys, which Json::Value keeps sorted. The order
    // of entries in each list does count.
    EXPECT_EQ(Compact(ParseJson(kExampleExport)), Compact(services::ExportScenario()));

    ZIRKUSER* raw = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &raw));
    // The record now belongs to this owner, which frees it when the test ends, also when the
    // expectation below fails.
    UserPtr user(raw);
    EXPECT_EQ(1026u, user->uid);
}

TEST_F(ScenariosTest, LeftOutKeysTakeTheirDefaults) {
    // The three volumes cover both ways to a number: the first two leave it out and get 1 and 2,
    // the third gives 7 itself. A fatal failure inside Load ends only Load and not the test that
    // called it, so a refused scenario shows up here as a second failure in the comparison.
    Load(R"({"users": [{"name": "u", "uid": 1}],
             "groups": [{"name": "g", "gid": 2}],
             "volumes": [{"mount_path": "/a"}, {"mount_path": "/b"}, {"number": 7,
                          "mount_path": "/c"}],
             "shares": [{"name": "s", "volume": "/a"}],
             "user_quotas": [{"user": "u", "volume": "/a"}],
             "group_quotas": [{"group": "g", "share": "s", "quota": 5}]})");
    // The default text follows the volume's number and not its place in the list: the third volume
    // is volume_7. The user quota without any figures is kept as an entry with quota 0 and usage
    // 0.
    const char kExpected[] = R"({
      "users": [{"name": "u", "uid": 1, "groups": []}],
      "groups": [{"name": "g", "gid": 2}],
      "volumes": [{"number": 1, "location": 0, "kind": 0, "text": "volume_1", "mount_path": "/a",
                   "mounted": true, "quota": true},
                  {"number": 2, "location": 0, "kind": 0, "text": "volume_2", "mount_path": "/b",
                   "mounted": true, "quota": true},
                  {"number": 7, "location": 0, "kind": 0, "text": "volume_7", "mount_path": "/c",
                   "mounted": true, "quota": true}],
      "shares": [{"name": "s", "description": "", "volume": "/a"}],
      "user_quotas": [{"user": "u", "volume": "/a", "quota": 0, "usage": 0}],
      "group_quotas": [{"group": "g", "share": "s", "quota": 5}],
      "faults": []
    })";
    EXPECT_EQ(Compact(ParseJson(kExpected)), Compact(services::ExportScenario()));
}

TEST_F(ScenariosTest, QuotasMayNameIdsWithoutAccounts) {
    Load(R"({"volumes": [{"mount_path": "/a"}],
             "user_quotas": [{"uid": 4242, "volume": "/a", "quota": 3, "usage": 9}],
             "group_quotas": [{"gid": 4343, "volume": "/a", "quota": 4}]})");
    // No users or groups are loaded, so there is no name to export. The entries come back under
    // "uid" and "gid", where a quota of a known account, such as alice's in the example file,
    // comes back under "user" or "group".
    const Json::Value exported = services::ExportScenario();
    EXPECT_EQ(R"([{"quota":3,"uid":4242,"usage":9,"volume":"/a"}])",
              Compact(exported["user_quotas"]));
    EXPECT_EQ(R"([{"gid":4343,"quota":4,"volume":"/a"}])", Compact(exported["group_quotas"]));
}

// A group quota of 0 is no quota at all.
TEST_F(ScenariosTest, ZeroGroupQuotasAreNotKept) {
    // The entry is valid and loads without an error, but leaves nothing behind. It still counts
    // while the scenario is checked: the table of refusals below has a second entry of quota 0 for
    // the same group and volume, and that one is refused as a duplicate. A user quota of 0
    // differs, as its entry stays.
    Load(R"({"groups": [{"name": "g", "gid": 2}], "volumes": [{"mount_path": "/a"}],
             "group_quotas": [{"group": "g", "volume": "/a", "quota": 0}]})");
    EXPECT_EQ("[]", Compact(services::ExportScenario()["group_quotas"]));
}

TEST_F(ScenariosTest, ExportLoadsBackToTheSameStore) {
    // The second scenario collects values that are easily lost on the way: an explicit empty text,
    // which must not turn into the default, a negative number, escaped quotes and a non-ASCII
    // letter, the largest 32-bit id (2^32 - 1), the largest 64-bit quota and usage (2^64 - 1), and
    // a fault result that is not an integer. The last one is the empty object.
    const char* const kScenarios[] = {
        kBaseScenario,
        R"({"volumes": [{"mount_path": "/a", "location": 2, "kind": 3, "mounted": false,
                         "quota": false, "number": -1, "text": ""}],
            "shares": [{"name": "s", "description": "d \"q\" \u00e9", "volume": "/a"}],
            "user_quotas": [{"uid": 4294967295, "share": "s", "quota": 18446744073709551615,
                             "usage": 18446744073709551615}],
            "faults": [{"call": [1, 3]}, {"op": "ZIRKUnitTrans", "result": 2.5}]})",
        "{}",
    };
    for (const char* scenario : kScenarios) {
        SCOPED_TRACE(scenario);
        Load(scenario);
        // The comparison is between two exports, because the scenario's own text leaves out keys
        // that the export fills in. A key dropped by both exports would go unnoticed here, so the
        // tests with a written-out expectation are still needed.
        const Json::Value first = services::ExportScenario();
        std::string error;
        // The store still holds the same entries at this point. The load succeeds only because it
        // replaces them; names added to the ones already there would be duplicates.
        ASSERT_TRUE(services::LoadScenario(first, &error)) << error;
        EXPECT_EQ(Compact(first), Compact(services::ExportScenario()));
    }
}

TEST_F(ScenariosTest, AScenarioReplacesTheWholeStore) {
    Load(kBaseScenario);
    // This fault is set through SetFaults and not as part of a scenario, so the test also shows
    // that a new scenario drops faults which came from elsewhere.
    Faults(R"([{"op": "ZIRKUserGet"}])");
    Load(R"({"users": [{"name": "carol", "uid": 5}]})");
    const Json::Value exported = services::ExportScenario();
    EXPECT_EQ(R"([{"groups":[],"name":"carol","uid":5}])", Compact(exported["users"]));
    for (const char* key : {"groups", "volumes", "shares", "user_quotas", "group_quotas"}) {
        EXPECT_EQ("[]", Compact(exported[key])) << key;
    }
    EXPECT_EQ("[]", Compact(exported["faults"])) << "faults go with the scenario";
    ZIRKUSER* raw = nullptr;
    // Looks up with the very operation the dropped fault was set on, so an export that merely hid
    // the fault would be caught here.
    ASSERT_EQ(0, ZIRKUserGet("carol", &raw));
    ZIRKUserFree(raw);
}

TEST_F(ScenariosTest, ANullScenarioEmptiesTheStore) {
    Load(kBaseScenario);
    std::string error;
    // A default-constructed Json::Value is JSON null. It is taken like an empty object, while an
    // array in the same place is refused with "must be an object".
    ASSERT_TRUE(services::LoadScenario(Json::Value(), &error)) << error;
    // With no volumes the enumeration returns null and not an empty list, so there is nothing to
    // free.
    EXPECT_EQ(nullptr, ZIRKMountVolInfoEnum(0, 0));
    EXPECT_EQ(
        R"({"faults":[],"group_quotas":[],"groups":[],"shares":[],"user_quotas":[],"users":[],)"
        R"("volumes":[]})",
        Compact(services::ExportScenario()));
}

// A plain TEST, because the fixture would open a store. Closing first makes the result independent
// of the tests that ran before. The export is then an object without keys, which tells a closed
// store from an open but empty one, whose export has all seven lists.
TEST(ScenarioWithoutStore, IsRefused) {
    services::CloseStore();
    std::string error;
    EXPECT_FALSE(services::LoadScenario(ParseJson(kBaseScenario), &error));
    EXPECT_EQ("no store is open", error);
    EXPECT_EQ("{}", Compact(services::ExportScenario()));
}

// One refused scenario and the whole error text it must give; the texts are compared in full, so a
// change of wording has to be made here too. An entry is named by its list and zero-based index,
// then by its name in quotes where it has a usable one: users[1] ("b"), but users[0] when the name
// is absent or not a string. A quota given by "uid" has no name either, and a fault shows its
// operation without quotes.
struct RefusalCase {
    const char* scenario;
    const char* message;
};

// clang-format off
const RefusalCase kRefusals[] = {
    // The document and its lists.
    {R"([])",                           "scenario: must be an object"},
    {R"({"user": []})",                 "scenario: unknown key \"user\""},
    {R"({"users": {}})",                "users: must be an array"},
    {R"({"volumes": "/volume1"})",      "volumes: must be an array"},
    {R"({"users": [1]})",               "users[0]: must be an object"},
    // Accounts.
    {R"({"users": [{"name": "a", "uid": 1, "gid": 2}]})",   "users[0] (\"a\"): unknown key \"gid\""},
    {R"({"users": [{"name": "a"}]})",                       "users[0] (\"a\"): \"uid\" is missing"},
    {R"({"users": [{"uid": 1}]})",                          "users[0]: \"name\" is missing"},
    {R"({"users": [{"name": "", "uid": 1}]})",              "users[0] (\"\"): \"name\" must not be empty"},
    {R"({"users": [{"name": 5, "uid": 1}]})",               "users[0]: \"name\" must be a string"},
    {R"({"users": [{"name": "a\u0000b", "uid": 1}]})",      "users[0] (\"a\\u0000b\"): \"name\" holds a NUL character"},
    {R"({"users": [{"name": "a", "uid": -1}]})",            "users[0] (\"a\"): \"uid\" must be an unsigned 32-bit integer"},
    {R"({"users": [{"name": "a", "uid": 4294967296}]})",    "users[0] (\"a\"): \"uid\" must be an unsigned 32-bit integer"},
    {R"({"users": [{"name": "a", "uid": "1"}]})",           "users[0] (\"a\"): \"uid\" must be an unsigned 32-bit integer"},
    {R"({"users": [{"name": "a", "uid": 1.5}]})",           "users[0] (\"a\"): \"uid\" must be an unsigned 32-bit integer"},
    {R"({"users": [{"name": "a", "uid": 1}, {"name": "a", "uid": 2}]})",
                                                            "users[1] (\"a\"): duplicate name"},
    {R"({"users": [{"name": "a", "uid": 1}, {"name": "b", "uid": 1}]})",
                                                            "users[1] (\"b\"): duplicate uid 1"},
    {R"({"users": [{"name": "a", "uid": 1, "groups": ["nosuch"]}]})",
                                                            "users[0] (\"a\"): unknown group \"nosuch\""},
    {R"({"users": [{"name": "a", "uid": 1, "groups": "staff"}]})",
                                                            "users[0] (\"a\"): \"groups\" must be an array of group names"},
    {R"({"groups": [{"name": "g", "gid": 1}], "users": [{"name": "a", "uid": 1, "groups": ["g", "g"]}]})",
                                                            "users[0] (\"a\"): group \"g\" listed twice"},
    {R"({"groups": [{"name": "g", "gid": 1}, {"name": "g", "gid": 2}]})",
                                                            "groups[1] (\"g\"): duplicate name"},
    {R"({"groups": [{"name": "g", "gid": 1}, {"name": "h", "gid": 1}]})",
                                                            "groups[1] (\"h\"): duplicate gid 1"},
    {R"({"groups": [{"name": "g"}]})",                      "groups[0] (\"g\"): \"gid\" is missing"},
    // Volumes and shares.
    {R"({"volumes": [{"number": 1}]})",                     "volumes[0]: \"mount_path\" is missing"},
    {R"({"volumes": [{"mount_path": ""}]})",                "volumes[0] (\"\"): \"mount_path\" must not be empty"},
    {R"({"volumes": [{"mount_path": "/v"}, {"mount_path": "/v"}]})",
                                                            "volumes[1] (\"/v\"): duplicate mount path"},
    {R"({"volumes": [{"mount_path": "/v", "mounted": 1}]})","volumes[0] (\"/v\"): \"mounted\" must be true or false"},
    {R"({"volumes": [{"mount_path": "/v", "quota": "yes"}]})",
                                                            "volumes[0] (\"/v\"): \"quota\" must be true or false"},
    {R"({"volumes": [{"mount_path": "/v", "kind": "3"}]})", "volumes[0] (\"/v\"): \"kind\" must be a 32-bit integer"},
    {R"({"volumes": [{"mount_path": "/v", "number": 1.5}]})",
                                                            "volumes[0] (\"/v\"): \"number\" must be a 32-bit integer"},
    {R"({"volumes": [{"mount_path": "/v", "location": 2147483648}]})",
                                                            "volumes[0] (\"/v\"): \"location\" must be a 32-bit integer"},
    {R"({"volumes": [{"mount_path": "/v", "text": "0123456789abcdef0123456789abcdef"}]})",
                                                            "volumes[0] (\"/v\"): \"text\" is longer than 31 bytes"},
    {R"({"volumes": [{"mount_path": "/v", "size": 1}]})",   "volumes[0] (\"/v\"): unknown key \"size\""},
    {R"({"shares": [{"name": "s", "volume": "/v"}]})",      "shares[0] (\"s\"): unknown volume \"/v\""},
    {R"({"shares": [{"name": "s"}]})",                      "shares[0] (\"s\"): \"volume\" is missing"},
    {R"({"volumes": [{"mount_path": "/v"}], "shares": [{"name": "s", "volume": "/v"}, {"name": "s", "volume": "/v"}]})",
                                                            "shares[1] (\"s\"): duplicate name"},
    {R"({"volumes": [{"mount_path": "/v"}], "shares": [{"name": "s", "volume": "/v", "description": 1}]})",
                                                            "shares[0] (\"s\"): \"description\" must be a string"},
    // Quotas.
    {R"({"volumes": [{"mount_path": "/v"}], "user_quotas": [{"user": "nosuch", "volume": "/v"}]})",
                                                            "user_quotas[0] (\"nosuch\"): unknown user \"nosuch\""},
    {R"({"users": [{"name": "a", "uid": 1}], "user_quotas": [{"user": "a", "volume": "/v"}]})",
                                                            "user_quotas[0] (\"a\"): unknown volume \"/v\""},
    {R"({"users": [{"name": "a", "uid": 1}], "user_quotas": [{"user": "a", "share": "s"}]})",
                                                            "user_quotas[0] (\"a\"): unknown share \"s\""},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}], "shares": [{"name": "s", "volume": "/v"}],
         "user_quotas": [{"user": "a", "volume": "/v", "share": "s"}]})",
                                                            "user_quotas[0] (\"a\"): needs exactly one of \"volume\" and \"share\""},
    {R"({"users": [{"name": "a", "uid": 1}], "user_quotas": [{"user": "a"}]})",
                                                            "user_quotas[0] (\"a\"): needs exactly one of \"volume\" and \"share\""},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}],
         "user_quotas": [{"user": "a", "uid": 1, "volume": "/v"}]})",
                                                            "user_quotas[0] (\"a\"): needs exactly one of \"user\" and \"uid\""},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}],
         "user_quotas": [{"user": "a", "volume": "/v", "quota": -1}]})",
                                                            "user_quotas[0] (\"a\"): \"quota\" must be an unsigned 64-bit integer"},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}],
         "user_quotas": [{"user": "a", "volume": "/v", "quota": 1.5}]})",
                                                            "user_quotas[0] (\"a\"): \"quota\" must be an unsigned 64-bit integer"},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}],
         "user_quotas": [{"user": "a", "volume": "/v", "usage": "1"}]})",
                                                            "user_quotas[0] (\"a\"): \"usage\" must be an unsigned 64-bit integer"},
    {R"({"users": [{"name": "a", "uid": 1}], "volumes": [{"mount_path": "/v"}],
         "user_quotas": [{"user": "a", "volume": "/v", "quota": 1}, {"uid": 1, "volume": "/v", "quota": 2}]})",
                                                            "user_quotas[1]: a second quota for the same user and target"},
    {R"({"volumes": [{"mount_path": "/v"}], "group_quotas": [{"group": "nosuch", "volume": "/v"}]})",
                                                            "group_quotas[0] (\"nosuch\"): unknown group \"nosuch\""},
    {R"({"groups": [{"name": "g", "gid": 1}], "volumes": [{"mount_path": "/v"}],
         "group_quotas": [{"group": "g", "volume": "/v", "usage": 1}]})",
                                                            "group_quotas[0] (\"g\"): unknown key \"usage\""},
    {R"({"groups": [{"name": "g", "gid": 1}], "volumes": [{"mount_path": "/v"}],
         "group_quotas": [{"group": "g", "volume": "/v", "quota": 1}, {"group": "g", "volume": "/v", "quota": 0}]})",
                                                            "group_quotas[1] (\"g\"): a second quota for the same group and target"},
    // Faults.
    {R"({"faults": {}})",                                   "faults: must be an array"},
    {R"({"faults": [{"op": "ZIRKNothing"}]})",              "faults[0]: unknown operation \"ZIRKNothing\""},
    // A fault after a valid part: nothing of the valid part is kept either.
    {R"({"users": [{"name": "a", "uid": 1}], "faults": [{"op": "ZIRKUserGet", "nth": 0}]})",
                                                            "faults[0] (ZIRKUserGet): \"nth\" must be a positive integer or an array of them"},
};
// clang-format on

TEST_F(ScenariosTest, InvalidScenariosAreRefusedNamingTheEntry) {
    // The store is filled and given a fault first, so that a refusal which emptied it would differ
    // from the text kept in before. The fault is on an operation and argument that the lookup at
    // the end does not use.
    Load(kBaseScenario);
    Faults(R"([{"op": "ZIRKGroupGet", "args": ["nosuch"]}])");
    const std::string before = Compact(services::ExportScenario());
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.scenario);
        std::string error;
        // EXPECT lets the remaining rows run after a failure. All rows share one store and one
        // before text, so a row that did change the store would make the rows after it fail as
        // well; the first failing row is the one to look at.
        EXPECT_FALSE(services::LoadScenario(ParseJson(c.scenario), &error));
        EXPECT_EQ(c.message, error);
        // Nothing of a refused scenario is loaded, and its faults are not in force.
        EXPECT_EQ(before, Compact(services::ExportScenario()));
    }
    // The last row of the table carries a fault on ZIRKUserGet. That this call succeeds shows both
    // that alice is still there and that the refused fault was not put in force.
    ZIRKUSER* raw = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &raw));
    ZIRKUserFree(raw);
}

TEST_F(ScenariosTest, LongestTextsAreTakenOneByteMoreIsNot) {
    // The slash and ZIRK_VOL_PATH_SIZE - 2 letters make a path one byte shorter than the buffer,
    // which leaves room for the terminating NUL. With the limit of 255 bytes named in the message
    // below, that is 1 + 254 = 255.
    const std::string path = "/" + std::string(ZIRK_VOL_PATH_SIZE - 2, 'p');
    Load(R"({"volumes": [{"mount_path": ")" + path + R"("}]})");
    std::string error;
    // The only difference from the load above is the p that opens the last raw literal, which
    // makes the path 256 bytes.
    const Json::Value tooLong = ParseJson(R"({"volumes": [{"mount_path": ")" + path + R"(p"}]})");
    EXPECT_FALSE(services::LoadScenario(tooLong, &error));
    EXPECT_NE(std::string::npos, error.find("\"mount_path\" is longer than 255 bytes")) << error;
    EXPECT_EQ(path, services::ExportScenario()["volumes"][0]["mount_path"].asString());
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
