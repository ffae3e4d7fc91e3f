/*
 * Runs the command line program as a child process and checks its exit status, its standard output
 * and its error text, mostly for the call command. Some cases go to the real ZIRK.Core.Quota
 * module, others to fake modules that a test links into a folder of its own and names with
 * --modules. Output is parsed before it is compared, so spacing and key order do not matter. Runs
 * without --store or --scenario depend on ZIRK_DATA_DIR, which a global test environment sets
 * before the first test.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/quota.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace {

using zirk::testing::ParseJson;
using zirk::testing::ProgramRun;
using zirk::testing::RunProgram;
using zirk::testing::TempFolder;
using zirk::testing::WriteFile;

std::string dataFile(const std::string& name) {
    return std::string(ZIRK_TEST_DATA_DIR) + "/" + name;
}

// A modules folder with only the fake modules that serve distinct rows.
class FakeModulesFolder {
  public:
    // The links leave the built libraries where they are. create_symlink throws if a link cannot
    // be made, so a test does not go on with half a folder.
    FakeModulesFolder() {
        for (const char* name : {"fake_module.so", "fake_services.so"}) {
            std::filesystem::create_symlink(std::string(ZIRK_FAKE_MODULE_DIR) + "/" + name,
                                            folder_ / name);
        }
        // Only *.so files are taken for modules.
        WriteFile(folder_ / "README.txt", "not a module\n");
    }
    // The reference lives as long as this object, so a test keeps the folder in a local variable
    // until its last run is over.
    const std::string& path() const { return folder_.path(); }

  private:
    TempFolder folder_{"cli_modules"};
};

TEST(CliCallTest, TracedCallPrintsOneObject) {
    const ProgramRun run =
        RunProgram({"call", "--scenario", dataFile("cli_small.json"), "--trace", "ZIRK.Core.Quota",
                    "1", "get", "name=alice", "subject_type=user"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json::Value out = ParseJson(run.out);
    ASSERT_TRUE(out.isObject()) << run.out;
    // getMemberNames returns the names in sorted order, so the expected list is alphabetical.
    // Comparing whole lists also catches a key too many.
    std::vector<std::string> keys = out.getMemberNames();
    EXPECT_EQ(keys, (std::vector<std::string>{"calls", "events", "log", "response", "unreleased"}));
    EXPECT_TRUE(out["response"]["success"].isBool());
    EXPECT_TRUE(out["log"].isArray());
    EXPECT_TRUE(out["events"].isArray());
    EXPECT_TRUE(out["calls"].isArray());
    EXPECT_EQ(out["unreleased"], 0);
}

TEST(CliCallTest, EnvelopeWithoutTrace) {
    // The parameters are given here as a single JSON object instead of key=value words.
    const ProgramRun run =
        RunProgram({"call", "--scenario", dataFile("cli_small.json"), "ZIRK.Core.Quota", "1",
                    "inspect", R"({"groups": ["staff"]})"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json::Value out = ParseJson(run.out);
    ASSERT_TRUE(out["success"].isBool()) << run.out;
    if (out["success"].asBool()) {
        EXPECT_TRUE(out.isMember("data"));
    } else {
        EXPECT_TRUE(out["error"]["code"].isInt());
    }
    // "response" is where --trace puts the envelope; without the option the envelope itself is the
    // top level.
    EXPECT_FALSE(out.isMember("response"));
}

TEST(CliCallTest, DispatcherErrorsOfTheRealModule) {
    // An unknown method answers 103 and a version the module does not offer answers 102. Both are
    // error envelopes on standard output, so the exit status is 1 and not the 2 of a malformed
    // command.
    const ProgramRun method = RunProgram({"call", "ZIRK.Core.Quota", "1", "nothing"});
    EXPECT_EQ(method.status, 1) << method.err;
    EXPECT_EQ(ParseJson(method.out), ParseJson(R"({"success": false, "error": {"code": 103}})"));
    const ProgramRun version = RunProgram({"call", "ZIRK.Core.Quota", "2", "get"});
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(ParseJson(version.out)["error"]["code"], 102);
}

// The fake module echoes its parameters, which shows how the words decode.
TEST(CliCallTest, ParameterWordsDecode) {
    FakeModulesFolder modules;
    struct DecodeCase {
        // What follows the method on the command line.
        std::vector<std::string> words;
        // The object these words must decode to, as JSON text.
        const char* params;
    };
    // Arrays, objects, booleans and quoted strings are decoded as JSON. Text that does not parse
    // stays as it is, such as "[1" or "tru", and only the first '=' splits a word, so e=a=b gives
    // "a=b". A word that is a whole object is taken as all the parameters, even with a '=' inside,
    // and no words at all give an empty object.
    const DecodeCase cases[] = {
        // The words read as HTTP fields do: numbers and null stay text, so a
        // user named 1001 is name=1001 here as in a query.
        {{"a=1", "b=x", "c=[1,\"y\"]", "d=true", "e=", "f=\"7\"", "g=null", "h={\"k\": 2}"},
         R"({"a": "1", "b": "x", "c": [1, "y"], "d": true, "e": "", "f": "7", "g": "null",
             "h": {"k": 2}})"},
        {{"a=1 2", "b=[1", "c=/volume1", "d=tru", "e=a=b", "f=1.5", "g=-0"},
         R"({"a": "1 2", "b": "[1", "c": "/volume1", "d": "tru", "e": "a=b", "f": "1.5",
             "g": "-0"})"},
        {{R"({"name": "a=b", "list": []})"}, R"({"name": "a=b", "list": []})"},
        {{}, R"({})"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.params);
        // Options come before the module name, and the words under test go last, after the method.
        std::vector<std::string> args = {"call",     "--modules", modules.path(),
                                         "Fake.API", "1",         "echo"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const ProgramRun run = RunProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // The expected envelope is built around the case's text: for no words it is {"success":
        // true, "data": {}}.
        EXPECT_EQ(ParseJson(run.out),
                  ParseJson(std::string(R"({"success": true, "data": )") + c.params + "}"));
    }
}

TEST(CliCallTest, ExitStatuses) {
    FakeModulesFolder modules;
    // A scenario that loads, used for the clash of --store with --scenario. A missing store file
    // alone gives 1, so the 2 expected there has to come from the clash.
    const std::string small = dataFile("cli_small.json");
    struct StatusCase {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // Status 3 is for a module that breaks the rules of a call: it answers twice or not at all,
    // keeps a list or frees one twice. A handler that throws still ends in an error envelope and
    // so gives 1, as does a modules folder that does not exist. Status 2 is for a command or
    // scenario that is refused.
    const StatusCase cases[] = {
        // Any error envelope, the module's or the dispatcher's, is 1.
        {"module error", {"call", "--modules", modules.path(), "Fake.API", "1", "refuse"}, 1},
        {"answered twice", {"call", "--modules", modules.path(), "Fake.API", "1", "twice"}, 3},
        {"no answer", {"call", "--modules", modules.path(), "Fake.API", "1", "silent"}, 3},
        {"handler threw",
         {"call", "--modules", modules.path(), "Fake.API", "1", "answer_throw"},
         1},
        {"list kept", {"call", "--modules", modules.path(), "Fake.Services", "1", "keep"}, 3},
        {"freed twice",
         {"call", "--modules", modules.path(), "Fake.Services", "1", "free_twice"},
         3},
        {"clean", {"call", "--modules", modules.path(), "Fake.Services", "1", "clean"}, 0},
        {"no arguments", {}, 2},
        {"no method", {"call", "ZIRK.Core.Quota", "1"}, 2},
        {"version not a number", {"call", "ZIRK.Core.Quota", "one", "get"}, 2},
        {"unknown option", {"call", "--bogus", "ZIRK.Core.Quota", "1", "get"}, 2},
        {"store and scenario",
         {"call", "--store", "/tmp/x.db", "--scenario", small, "ZIRK.Core.Quota", "1", "get"},
         2},
        {"params not an object", {"call", "ZIRK.Core.Quota", "1", "get", "[1]"}, 2},
        {"params a bare word", {"call", "ZIRK.Core.Quota", "1", "get", "alice"}, 2},
        {"params key twice", {"call", "ZIRK.Core.Quota", "1", "get", "a=1", "a=2"}, 2},
        {"params empty key", {"call", "ZIRK.Core.Quota", "1", "get", "=1"}, 2},
        {"missing scenario file",
         {"call", "--scenario", dataFile("no_such.json"), "ZIRK.Core.Quota", "1", "get"},
         2},
        {"scenario not JSON",
         {"call", "--scenario", dataFile("cli_not_json.json"), "ZIRK.Core.Quota", "1", "get"},
         2},
        {"refused scenario",
         {"call", "--scenario", dataFile("cli_refused.json"), "ZIRK.Core.Quota", "1", "get"},
         2},
        {"no modules", {"call", "--modules", "/nonexistent/modules", "Fake.API", "1", "echo"}, 1},
        {"unknown account", {"call", "ZIRK.Core.Quota", "1", "get", "name=nobody"}, 1},
        {"success", {"call", "ZIRK.Core.Quota", "1", "get", "name=alice"}, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // A refused command must leave standard output empty and explain itself on the error
        // stream. The other statuses are not held to this, since an error envelope with status 1
        // is printed as normal output.
        if (c.status == 2) {
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_FALSE(run.err.empty());
        }
    }
}

// A mistyped store name is refused with the hint, never made into an empty
// store that answers 5401 for everyone.
TEST(CliCallTest, MissingStoreFileIsRefused) {
    TempFolder folder("cli_missing");
    // The folder is new, so nothing can exist under this name before the run.
    const std::string typo = folder.path() + "/typo.sqlite";
    const ProgramRun run =
        RunProgram({"call", "--store", typo, "ZIRK.Core.Quota", "1", "get", "name=alice"});
    // A missing store gives 1, unlike a missing scenario file, which gives 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    // The hint repeats the full path as it was given, so the command in it fits this store.
    EXPECT_NE(run.err.find("zirk-webapi store init " + typo), std::string::npos) << run.err;
    // Looks for the side effect: the refusal must not have created the file on its way.
    EXPECT_FALSE(std::filesystem::exists(typo));
}

TEST(CliCallTest, RefusedScenarioIsNamed) {
    const ProgramRun run = RunProgram({"call", "--scenario", dataFile("cli_refused.json"),
                                       "ZIRK.Core.Quota", "1", "get", "name=alice"});
    EXPECT_EQ(run.status, 2);
    // ExitStatuses checks only that some error text appears for this file; here the text has to
    // name it.
    EXPECT_NE(run.err.find("cli_refused.json"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
}

TEST(CliCallTest, TraceShowsLogAndEventsOfTheCall) {
    FakeModulesFolder modules;
    const ProgramRun run = RunProgram({"call", "--modules", modules.path(), "--trace",
                                       "Fake.Services", "1", "event", "account=bob"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json::Value out = ParseJson(run.out);
    EXPECT_EQ(out["response"], ParseJson(R"({"success": true, "data": null})"));
    // The whole log is compared, so a second line would fail. "bob" comes from account=bob, which
    // shows that the parameter reached the module.
    EXPECT_EQ(out["log"], ParseJson(R"(["fake:31 logging for bob"])"));
    // Exactly one entry, although the demo store used here may already hold events from earlier
    // runs.
    ASSERT_EQ(out["events"].size(), 1u) << run.out;
    EXPECT_EQ(out["events"][0]["account"], "bob");
    EXPECT_EQ(out["events"][0]["event_id"].asUInt(), kUserQuotaChangeEvent);
    EXPECT_GE(out["calls"].size(), 1u);
}

// A store file and the demo store keep the event log from one run to the
// next; a scenario is loaded into a store of its own for each run. Either
// way a run shows only the entries it added.
TEST(CliCallTest, StoreFileOutlivesTheRun) {
    FakeModulesFolder modules;
    // The store can share the folder with the modules because only *.so files are loaded from it.
    const std::string store = modules.path() + "/store.db";
    // call does not create a missing store file, so it has to be made first.
    ASSERT_EQ(RunProgram({"store", "init", store}).status, 0);
    // The position is the kind used below: 0 is the store file, 1 the demo store, 2 the scenario.
    const std::vector<std::string> stores[] = {
        {"--store", store},
        {},
        {"--scenario", dataFile("cli_small.json")},
    };
    // One list per kind, with one id added in each round. A failed ASSERT leaves the test, so both
    // ids are there when the lists are indexed at the end.
    std::vector<long long> ids[3];
    for (int round = 1; round <= 2; ++round) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " store " << kind);
            std::vector<std::string> args = {"call", "--modules", modules.path(), "--trace"};
            args.insert(args.end(), stores[kind].begin(), stores[kind].end());
            args.insert(args.end(), {"Fake.Services", "1", "event"});
            const ProgramRun run = RunProgram(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const Json::Value events = ParseJson(run.out)["events"];
            // In round 2 the first two stores still hold the entry of round 1, so a run that
            // printed the whole log would show at least two.
            ASSERT_EQ(events.size(), 1u) << run.out;
            ids[kind].push_back(events[0]["id"].asInt64());
        }
    }
    // Ids go on rising in a store that is kept: if round 1 got 4, round 2 must get 5 or more. The
    // scenario's store starts afresh, so both of its rounds get the same id.
    EXPECT_GT(ids[0][1], ids[0][0]);
    EXPECT_GT(ids[1][1], ids[1][0]);
    EXPECT_EQ(ids[2][1], ids[2][0]);
}

TEST(CliCallTest, HelpNamesTheCommand) {
    // Help that is asked for goes to standard output with status 0, whereas a run with no
    // arguments at all gives 2.
    const ProgramRun run = RunProgram({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("call"), std::string::npos) << run.out;
    const ProgramRun callHelp = RunProgram({"call", "--help"});
    EXPECT_EQ(callHelp.status, 0);
    EXPECT_NE(callHelp.out.find("--scenario"), std::string::npos) << callHelp.out;
}

// The runs that name no store use the demo store: keep it in a folder of
// the test's own.
class DemoStoreFolder : public ::testing::Environment {
  public:
    // Runs once, before the first test. The last argument of setenv replaces a value inherited
    // from the shell, so the runs cannot touch a store kept there.
    void SetUp() override {
        folder_.reset(new TempFolder("cli_data"));
        setenv("ZIRK_DATA_DIR", folder_->path().c_str(), 1);
    }
    // Drops the folder after the last test, rather than leaving it to the time when the
    // environment object is destroyed.
    void TearDown() override { folder_.reset(); }

  private:
    // A pointer, so that the folder is made in SetUp and not already when the object is
    // constructed during static initialization.
    std::unique_ptr<TempFolder> folder_;
};

// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here. It applies to
// every test in the same program, not just to those above.
const ::testing::Environment* const kDemoStoreFolder =
    ::testing::AddGlobalTestEnvironment(new DemoStoreFolder);

}  // namespace
