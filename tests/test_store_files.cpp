// The store's files on disk: a log left beside a store that is gone is not
// replayed into a new one; a store file deleted or replaced while it is open
// takes no more writes; new store files are the owner's alone; a store of
// another user and a data folder that others may write to are refused.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "services/store_control.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

const char kScenario[] = R"({
    "users": [{"name": "alice", "uid": 1026, "groups": []}],
    "volumes": [{"number": 1, "mount_path": "/volume1"}],
    "user_quotas": [{"user": "alice", "volume": "/volume1", "quota": 1024}]})";

const char kSet[] = R"({"name": "alice", "user_quota": [{"volume": "/volume1", "quota": 5}]})";

mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class StoreFiles : public ModuleTest {
  protected:
    TempFolder dir_{"store-files"};
    std::string path_ = dir_ / "store.db";
};

// A log left beside a store that is gone, as a person meets it: serve
// killed, its demo store removed, the demo store made again from the demo
// scenario. A store made under a name of its own and linked into place
// would have the old log replayed into it.
TEST_F(StoreFiles, ADemoStoreMadeAgainHasNothingOfTheOldOne) {
    setenv("ZIRK_DATA_DIR", (dir_ / "data").c_str(), 1);
    const std::string demo = dir_ / "data/demo-store.sqlite";
    {
        Program server({"serve", "--listen", "127.0.0.1:0"});
        const std::string line = server.WaitForLine();
        const size_t at = line.find("127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << line << server.Err();
        const int port = std::atoi(line.c_str() + at + 10);
        std::string token = ReadFile(dir_ / "data/token");
        token.erase(token.find_last_not_of("\r\n") + 1);
        const std::string body = kSet;
        const RawAnswer answer = RawRequest(port, QuotaPostBytes(token, "set", body));
        ASSERT_EQ(R"({"data":{},"success":true})", Compact(ParseJson(answer.body)));
        ASSERT_EQ(0, kill(server.Pid(), SIGKILL));
        server.Wait();
    }
    ASSERT_EQ(0, unlink(demo.c_str()));
    const ProgramRun get = RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=alice"});
    ASSERT_EQ(0, get.status) << get.err;
    const Json::Value fresh = ParseJson(get.out);
    for (const Json::Value& volume : fresh["data"]["user_quota"]) {
        EXPECT_NE(5.0, volume["quota"].asDouble()) << "the old change came back: " << get.out;
    }
    const ProgramRun events = RunProgram({"events", demo});
    ASSERT_EQ(0, events.status) << events.err;
    EXPECT_EQ("", events.out) << "the old entry came back";
}

struct Swap {
    const char* name;
    bool replace;  // another file takes the name; else the file is deleted
    const char* reason;
};

TEST_F(StoreFiles, AStoreFileGoneWhileOpenTakesNoMoreWrites) {
    const Swap swaps[] = {
        {"deleted", false, "was deleted since it was opened"},
        {"replaced", true, "was replaced since it was opened"},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        std::string error;
        ASSERT_TRUE(services::OpenStore(path_, &error)) << error;
        LoadScenarioText(kScenario);
        if (swap.replace) {
            WriteFile(dir_ / "other.db", "");
            ASSERT_EQ(0, rename((dir_ / "other.db").c_str(), path_.c_str()));
        } else {
            ASSERT_EQ(0, unlink(path_.c_str()));
        }
        EXPECT_FALSE(services::BeginUnit(&error));
        EXPECT_NE(error.find("the store file " + path_ + " " + swap.reason), std::string::npos)
            << error;

        const host::CallOutcome outcome = Call("set", std::string(kSet));
        EXPECT_EQ(ParseJson(R"({"success": false, "error": {"code": 113}})"), outcome.envelope);
        ASSERT_EQ(1u, outcome.log.size());
        EXPECT_NE(outcome.log[0].text.find(swap.reason), std::string::npos) << outcome.log[0].text;
        EXPECT_TRUE(outcome.events.empty());
        services::CloseStore();
        unlink(path_.c_str());
    }
}

TEST_F(StoreFiles, NewStoreFilesAreTheOwnersAlone) {
    const mode_t mask = umask(022);
    std::string error;
    const bool opened = services::OpenStore(path_, &error);
    umask(mask);
    ASSERT_TRUE(opened) << error;
    LoadScenarioText(kScenario);
    EXPECT_EQ(0600u, modeOf(path_));
    EXPECT_EQ(0600u, modeOf(path_ + "-wal"));
    EXPECT_EQ(0600u, modeOf(path_ + "-shm"));
}

TEST_F(StoreFiles, AStoreOfAnotherUserIsRefused) {
    std::string error;
    ASSERT_TRUE(services::OpenStore(path_, &error)) << error;
    LoadScenarioText(kScenario);
    services::CloseStore();
    if (geteuid() != 0 || chown(path_.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only root can give the store to another user";
    }
    EXPECT_FALSE(services::OpenStore(path_, &error));
    EXPECT_EQ("the store " + path_ + " belongs to another user (uid 65534)", error);
    EXPECT_FALSE(services::IsStoreOpen());
}

TEST_F(StoreFiles, ADataFolderOthersMayWriteToIsRefused) {
    const std::string data = dir_ / "data";
    setenv("ZIRK_DATA_DIR", data.c_str(), 1);
    const ProgramRun made = RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=alice"});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ(0700u, modeOf(data));
    EXPECT_EQ(0600u, modeOf(data + "/demo-store.sqlite"));

    for (mode_t loose : {0777u, 0770u, 0702u}) {
        SCOPED_TRACE(loose);
        ASSERT_EQ(0, chmod(data.c_str(), loose));
        const ProgramRun refused =
            RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=alice"});
        EXPECT_EQ(1, refused.status);
        EXPECT_NE(refused.err.find("the data folder " + data +
                                   " is open to other users' writes; make it the owner's alone "
                                   "(chmod 700 " +
                                   data + ")"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ("", refused.out);
    }
    ASSERT_EQ(0, chmod(data.c_str(), 0750));
    EXPECT_EQ(0, RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=alice"}).status);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
