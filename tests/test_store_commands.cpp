// The program's store tools: store init and export, events, and call on a
// store file and on the demo store that is made once per data folder.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

std::string DataFile(const std::string& name) {
    return std::string(ZIRK_TEST_DATA_DIR) + "/" + name;
}

std::string DemoScenario() {
    return std::string(ZIRK_SOURCE_DIR) + "/host/demo/demo_scenario.json";
}

// Where the program finds it: in the data folder beside its own, as in an
// installed tree (the build tree links it to the source).
std::string DemoScenarioBesideProgram() {
    const std::filesystem::path program(ZIRK_WEBAPI_PATH);
    return (program.parent_path().parent_path() / "share/zirk-webapi/demo_scenario.json").string();
}

// A scenario's content with the order of its lists left out: the entries
// of each list, as sorted texts.
std::map<std::string, std::vector<std::string>> Content(const Json::Value& scenario) {
    std::map<std::string, std::vector<std::string>> content;
    for (const std::string& key : scenario.getMemberNames()) {
        std::vector<std::string>& entries = content[key];
        for (const Json::Value& entry : scenario[key]) {
            entries.push_back(Compact(entry));
        }
        std::sort(entries.begin(), entries.end());
    }
    // A scenario without faults has none.
    if (content["faults"].empty()) {
        content.erase("faults");
    }
    return content;
}

// Every test gets a data folder of its own, so that the demo store of one
// is never another's.
class StoreCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ZIRK_DATA_DIR", data_.path().c_str(), 1); }

    std::string DemoStore() const { return data_ / "demo-store.sqlite"; }

    TempFolder data_{"store_data"};
    TempFolder files_{"store_files"};
};

TEST_F(StoreCommandsTest, InitFromTheDemoExportsTheDemo) {
    const std::string store = files_ / "demo.sqlite";
    const ProgramRun init = RunProgram({"store", "init", store});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.err.find("made from " + DemoScenarioBesideProgram() + "\n"), std::string::npos)
        << init.err;
    const ProgramRun exported = RunProgram({"store", "export", store});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(Content(ParseJson(exported.out)), Content(ParseJson(ReadFile(DemoScenario()))));
    // Nothing but the store itself is left in the folder, and no demo store
    // was made on the way.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".new-") != std::string::npos) {
            names.push_back(name);
        }
    }
    EXPECT_TRUE(names.empty()) << names.front();
    EXPECT_FALSE(std::filesystem::exists(DemoStore()));
}

// A scenario in, the same scenario out; and what comes out goes in again
// unchanged.
TEST_F(StoreCommandsTest, InitExportRoundTrip) {
    const std::string first = files_ / "first.sqlite";
    ASSERT_EQ(
        RunProgram({"store", "init", first, "--scenario", DataFile("serve_small.json")}).status, 0);
    const ProgramRun exported = RunProgram({"store", "export", first});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const Json::Value scenario = ParseJson(exported.out);
    EXPECT_EQ(Content(scenario), Content(ParseJson(ReadFile(DataFile("serve_small.json")))));

    WriteFile(files_ / "exported.json", exported.out);
    const std::string second = files_ / "second.sqlite";
    ASSERT_EQ(RunProgram({"store", "init", second, "--scenario", files_ / "exported.json"}).status,
              0);
    const ProgramRun again = RunProgram({"store", "export", second});
    EXPECT_EQ(again.out, exported.out);
}

TEST_F(StoreCommandsTest, InitAndExportRefusals) {
    const std::string existing = files_ / "existing.sqlite";
    ASSERT_EQ(RunProgram({"store", "init", existing}).status, 0);
    const std::string before = ReadFile(existing);
    struct RefusalCase {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const RefusalCase cases[] = {
        {"init over an existing file", {"store", "init", existing}, "exists"},
        {"init from a refused scenario",
         {"store", "init", files_ / "refused.sqlite", "--scenario", DataFile("serve_refused.json")},
         "no_such_group"},
        {"init from a file that is not JSON",
         {"store", "init", files_ / "not_json.sqlite", "--scenario", DataFile("cli_not_json.json")},
         "not a JSON object"},
        // The missing file is most often the output the user meant.
        {"export of a missing store",
         {"store", "export", files_ / "missing.json"},
         "STORE is the store file to export; the scenario is printed on standard output"},
        {"report of a missing store",
         {"report", "--store", files_ / "missing.sqlite"},
         "store init"},
        {"events of a missing store", {"events", files_ / "missing.sqlite"}, "store init"},
        {"store without a subcommand", {"store"}, ""},
        {"init without a file", {"store", "init"}, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram(c.args);
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFile(existing), before);
    // A refused init leaves nothing behind, and a mistyped name is never
    // turned into a new, empty store.
    for (const auto& entry : std::filesystem::directory_iterator(files_.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("existing.sqlite", 0), 0u) << entry.path();
    }
}

TEST_F(StoreCommandsTest, EventsAsJsonLinesOrTable) {
    const std::string store = files_ / "events.sqlite";
    ASSERT_EQ(RunProgram({"store", "init", store}).status, 0);
    const ProgramRun none = RunProgram({"events", store});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");

    ASSERT_EQ(
        RunProgram({"call", "--store", store, "ZIRK.Core.Quota", "1", "set",
                    R"({"name": "bob", "user_quota": [{"volume": "/volume1", "quota": 2048}]})"})
            .status,
        0);
    ASSERT_EQ(RunProgram({"call", "--store", store, "ZIRK.Core.Quota", "1", "set",
                          R"({"name": "staff", "group_quota": [{"share": "docs", "quota": 0}]})"})
                  .status,
              0);
    const ProgramRun lines = RunProgram({"events", store});
    ASSERT_EQ(lines.status, 0) << lines.err;
    std::vector<Json::Value> entries;
    size_t start = 0;
    for (size_t end = lines.out.find('\n'); end != std::string::npos;
         start = end + 1, end = lines.out.find('\n', start)) {
        entries.push_back(ParseJson(lines.out.substr(start, end - start)));
    }
    EXPECT_EQ(start, lines.out.size()) << "the output ends with a line end";
    ASSERT_EQ(entries.size(), 2u) << lines.out;
    EXPECT_EQ(entries[0]["account"], "bob");
    EXPECT_EQ(entries[0]["old"], "5GB");
    EXPECT_EQ(entries[0]["new"], "2GB");
    EXPECT_EQ(entries[0]["event_id"].asUInt(), 0x11800E0Eu);
    EXPECT_EQ(entries[1]["account"], "staff");
    EXPECT_EQ(entries[1]["event_id"].asUInt(), 0x11800E18u);
    EXPECT_LT(entries[0]["id"].asInt64(), entries[1]["id"].asInt64());

    const ProgramRun table = RunProgram({"events", "--table", store});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::string> rows;
    start = 0;
    for (size_t end = table.out.find('\n'); end != std::string::npos;
         start = end + 1, end = table.out.find('\n', start)) {
        rows.push_back(table.out.substr(start, end - start));
    }
    ASSERT_EQ(rows.size(), 3u) << table.out;
    EXPECT_EQ(rows[0].find("id  "), 0u) << rows[0];
    for (const char* heading : {"time", "event_id", "account", "target", "old", "new"}) {
        EXPECT_NE(rows[0].find(heading), std::string::npos) << heading;
    }
    EXPECT_NE(rows[1].find("0x11800E0E"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("bob"), std::string::npos);
    EXPECT_NE(rows[2].find("0x11800E18"), std::string::npos) << rows[2];
    // Columns line up: each row's account starts where its heading does.
    const size_t accountColumn = rows[0].find("account");
    EXPECT_EQ(rows[1].find("bob"), accountColumn);
    EXPECT_EQ(rows[2].find("staff"), accountColumn);
}

// A name is printed in the table as a log line prints it: ESC and line ends
// escaped, so a user named to look like rows of the table forges none.
TEST_F(StoreCommandsTest, EventsTableEscapesControlCharacters) {
    const std::string store = files_ / "names.sqlite";
    const std::string name = "ev\x1b[2Jil\n99  2026-01-01 00:00:00  0x11800E0E  root";
    Json::Value scenario = ParseJson(ReadFile(DataFile("serve_small.json")));
    scenario["users"][0]["name"] = name;
    scenario["user_quotas"][0]["user"] = name;
    scenario["user_quotas"][1]["user"] = name;
    WriteFile(files_ / "names.json", Compact(scenario));
    ASSERT_EQ(RunProgram({"store", "init", store, "--scenario", files_ / "names.json"}).status, 0);
    Json::Value set = ParseJson(R"({"user_quota": [{"volume": "/volume1", "quota": 100}]})");
    set["name"] = name;
    const ProgramRun call =
        RunProgram({"call", "--store", store, "ZIRK.Core.Quota", "1", "set", Compact(set)});
    ASSERT_EQ(call.status, 0) << call.err;
    const ProgramRun table = RunProgram({"events", "--table", store});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("ev\\x1b[2Jil\\x0a99"), std::string::npos) << table.out;
}

// call on a store file works on that file, and what it changed is there for
// the next call.
TEST_F(StoreCommandsTest, CallOnAStoreFile) {
    const std::string store = files_ / "call.sqlite";
    ASSERT_EQ(
        RunProgram({"store", "init", store, "--scenario", DataFile("serve_small.json")}).status, 0);
    // A name of digits is just that, as in an HTTP field.
    const ProgramRun set =
        RunProgram({"call", "--store", store, "ZIRK.Core.Quota", "1", "set", "name=2002",
                    R"(user_quota=[{"volume": "/volume1", "quota": 30}])"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(ParseJson(set.out)["success"], true) << set.out;
    const ProgramRun get = RunProgram(
        {"call", "--store", store, "ZIRK.Core.Quota", "1", "get", R"({"name": "2002"})"});
    ASSERT_EQ(get.status, 0) << get.err;
    const Json::Value answer = ParseJson(get.out);
    ASSERT_EQ(answer["success"], true) << get.out;
    EXPECT_EQ(answer["data"]["user_quota"][0]["volume"], "/volume1");
    EXPECT_EQ(answer["data"]["user_quota"][0]["quota"].asDouble(), 30);
    EXPECT_FALSE(std::filesystem::exists(DemoStore()));
}

// Without a store named, call and events use the demo store of the data
// folder: made on first use, said where it is, and kept from then on.
TEST_F(StoreCommandsTest, DemoStoreMadeOnceAndReused) {
    const ProgramRun first =
        RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=bob", "volumes=[\"/volume1\"]"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("demo store " + DemoStore() + " (made from"), std::string::npos)
        << first.err;
    EXPECT_EQ(ParseJson(first.out)["data"]["user_quota"][0]["quota"].asDouble(), 5120);
    struct stat made;
    ASSERT_EQ(stat(DemoStore().c_str(), &made), 0);

    const ProgramRun set = RunProgram({"call", "ZIRK.Core.Quota", "1", "set", "name=bob",
                                       R"(user_quota=[{"volume": "/volume1", "quota": 6144}])"});
    ASSERT_EQ(set.status, 0) << set.err;
    const ProgramRun again =
        RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=bob", "volumes=[\"/volume1\"]"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("demo store " + DemoStore()), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("made from"), std::string::npos) << again.err;
    EXPECT_EQ(ParseJson(again.out)["data"]["user_quota"][0]["quota"].asDouble(), 6144);
    struct stat reused;
    ASSERT_EQ(stat(DemoStore().c_str(), &reused), 0);
    EXPECT_EQ(reused.st_ino, made.st_ino);

    const ProgramRun events = RunProgram({"events"});
    ASSERT_EQ(events.status, 0) << events.err;
    const Json::Value entry = ParseJson(events.out);
    EXPECT_EQ(entry["account"], "bob");
    EXPECT_EQ(entry["new"], "6GB");
}

// Programs started together on a fresh data folder make one demo store
// between them, and each works on it.
TEST_F(StoreCommandsTest, DemoStoreMadeOnceByProgramsStartedTogether) {
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < 4; ++i) {
        programs.push_back(std::make_unique<Program>(
            std::vector<std::string>{"call", "ZIRK.Core.Quota", "1", "get", "name=alice"}));
    }
    int made = 0;
    for (const auto& program : programs) {
        EXPECT_EQ(program->Wait(), 0) << program->Err();
        EXPECT_EQ(ParseJson(program->Out())["success"], true) << program->Out();
        made += program->Err().find("made from") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(made, 1);
    for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
            << entry.path();
    }
}

TEST_F(StoreCommandsTest, EveryCommandHasHelp) {
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> names;
    };
    const HelpCase cases[] = {
        {{"--help"}, {"call", "serve", "store", "events", "report"}},
        {{"store", "--help"}, {"init", "export"}},
        {{"store", "init", "--help"}, {"FILE", "--scenario"}},
        {{"store", "export", "--help"}, {"STORE", "standard output"}},
        {{"report", "--help"}, {"--store", "--over", "--csv", "--json", "Exit status"}},
        {{"events", "--help"}, {"FILE", "--table"}},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ProgramRun run = RunProgram(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& name : c.names) {
            EXPECT_NE(run.out.find(name), std::string::npos) << name << "\n" << run.out;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
}

}  // namespace
}  // namespace testing
}  // namespace zirk
