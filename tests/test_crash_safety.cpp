// The served store when the server dies in the middle of a long `set`: the
// server is killed with SIGKILL at a point of the request's progress and
// started again on the same file. Then SQLite finds the file sound, every
// change the event log records is stored, nothing committed before the kill
// is lost, no stored change lacks its entry but for the one element in
// flight at the kill, and the same request sent again completes the work.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/http_client.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

// Long enough that a kill lands inside the request even where fsync is cheap.
constexpr int kShares = 400;
constexpr unsigned int kUserEvent = 0x11800E0E;
constexpr unsigned int kGroupEvent = 0x11800E18;

std::string shareName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "share_%03d", i);
    return name;
}

// Below 1024 MB, so that the change log shows each quota whole ("17MB").
uint64_t requestedQuota(int i) {
    return static_cast<uint64_t>(i) + 1;
}

// One per-share volume whose shared folders have no quota yet.
Json::Value scenario() {
    Json::Value s(Json::objectValue);
    s["users"].append(ParseJson(R"({"name": "alice", "uid": 1026, "groups": ["staff"]})"));
    s["groups"].append(ParseJson(R"({"name": "staff", "gid": 100})"));
    s["volumes"].append(ParseJson(
        R"({"number": 1, "kind": 3, "mount_path": "/volume1", "mounted": true, "quota": true})"));
    for (int i = 0; i < kShares; ++i) {
        Json::Value share(Json::objectValue);
        share["name"] = shareName(i);
        share["description"] = "Shared folder " + std::to_string(i);
        share["volume"] = "/volume1";
        s["shares"].append(share);
    }
    return s;
}

struct Account {
    bool group;
    const char* name() const { return group ? "staff" : "alice"; }
    const char* listKey() const { return group ? "group_quota" : "user_quota"; }
    unsigned int eventId() const { return group ? kGroupEvent : kUserEvent; }
};

std::string setBody(const Account& account) {
    Json::Value body(Json::objectValue);
    body["name"] = account.name();
    Json::Value& list = body[account.listKey()] = Json::Value(Json::arrayValue);
    for (int i = 0; i < kShares; ++i) {
        Json::Value element(Json::objectValue);
        element["share"] = shareName(i);
        element["quota"] = Json::UInt64(requestedQuota(i));
        list.append(element);
    }
    return Compact(body);
}

// A read-only SQLite connection of the test's own to the store file; in WAL
// mode it never waits for the server's writes.
class StoreFile {
  public:
    explicit StoreFile(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~StoreFile() { sqlite3_close(db_); }
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // The rows of a query, each row's columns joined by '|'.
    std::vector<std::string> Rows(const char* sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* text = sqlite3_column_text(statement, c);
                row +=
                    (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    // Entries of the event log committed so far.
    long long Events() {
        const std::vector<std::string> rows = Rows("SELECT COUNT(*) FROM event_log");
        return rows.size() == 1 ? std::atoll(rows[0].c_str()) : -1;
    }

  private:
    sqlite3* db_ = nullptr;
};

struct Served {
    int port = -1;
    std::string token;
};

// "http://127.0.0.1:PORT/#token=TOKEN", as serve prints it once it listens.
Served parseUrl(const std::string& line) {
    Served served;
    const std::string prefix = "http://127.0.0.1:";
    const std::string login = "/#token=";
    const size_t slash = line.find('/', prefix.size());
    if (line.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos ||
        line.compare(slash, login.size(), login) != 0) {
        ADD_FAILURE() << "not the URL of a server: \"" << line << "\"";
        return served;
    }
    served.port = std::atoi(line.substr(prefix.size(), slash - prefix.size()).c_str());
    served.token = line.substr(slash + login.size());
    return served;
}

struct CrashCase {
    const char* name;
    Account account;
    // The server is killed once the event log holds this many entries.
    int killAfter;
};

class CrashSafetyTest : public ::testing::TestWithParam<CrashCase> {
  protected:
    void SetUp() override {
        setenv("ZIRK_DATA_DIR", (dir_ / "data").c_str(), 1);
        store_ = dir_ / "store.db";
        WriteFile(dir_ / "scenario.json", scenario().toStyledString());
        const ProgramRun init =
            RunProgram({"store", "init", store_, "--scenario", dir_ / "scenario.json"});
        ASSERT_EQ(0, init.status) << init.err;
    }

    std::unique_ptr<Program> serve(Served* served) {
        auto program = std::make_unique<Program>(std::vector<std::string>{
            "serve", "--store", store_, "--listen", "127.0.0.1:0", "--token-file", dir_ / "token"});
        *served = parseUrl(program->WaitForLine());
        return program;
    }

    static HttpResult post(const Served& served, const std::string& method,
                           const std::string& body) {
        const HttpClient client(served.port, 120);
        const Headers headers = {{"Authorization", "Bearer " + served.token}};
        return client.Post("/api/ZIRK.Core.Quota/1/" + method, headers, body, "application/json");
    }

    // The account's quota on each shared folder, as the restarted server
    // reports it (0 for none).
    std::map<std::string, uint64_t> storedQuotas(const Served& served, const Account& account) {
        Json::Value params(Json::objectValue);
        params["name"] = account.name();
        params["subject_type"] = account.group ? "group" : "user";
        params["support_share_quota"] = true;
        Json::StreamWriterBuilder builder;
        const HttpResult result = post(served, "get", Json::writeString(builder, params));
        std::map<std::string, uint64_t> quotas;
        if (!result) {
            ADD_FAILURE() << "no answer to get";
            return quotas;
        }
        const Json::Value answer = ParseJson(result->body);
        const Json::Value& volumes = answer["data"][account.listKey()];
        if (!answer["success"].asBool() || volumes.size() != 1) {
            ADD_FAILURE() << "get: " << result->body;
            return quotas;
        }
        for (const Json::Value& share : volumes[0]["shares"]) {
            quotas[share["name"].asString()] = static_cast<uint64_t>(share["quota"].asDouble());
        }
        return quotas;
    }

    Json::Value eventLog() {
        const ProgramRun run = RunProgram({"events", store_});
        EXPECT_EQ(0, run.status) << run.err;
        Json::Value entries(Json::arrayValue);
        size_t start = 0;
        while (start < run.out.size()) {
            const size_t end = run.out.find('\n', start);
            entries.append(ParseJson(run.out.substr(start, end - start)));
            start = end == std::string::npos ? run.out.size() : end + 1;
        }
        return entries;
    }

    // The store against its event log: the entries name shared folders of
    // the request in its order, each once, each with a quota that is stored;
    // and every stored quota has its entry, but for the one element that
    // mayLackEntry names (-1: none). Returns that element when it was indeed
    // written without an entry, else -1.
    int expectConsistent(const Account& account, const Json::Value& events,
                         const std::map<std::string, uint64_t>& stored, int mayLackEntry) {
        std::map<std::string, int> indexOf;
        for (int i = 0; i < kShares; ++i) {
            indexOf[shareName(i)] = i;
        }
        std::vector<bool> logged(kShares, false);
        int previous = -1;
        for (Json::ArrayIndex n = 0; n < events.size(); ++n) {
            const Json::Value& entry = events[n];
            SCOPED_TRACE("event log entry " + std::to_string(n + 1) + ": " +
                         entry.toStyledString());
            const std::string target = entry["target"].asString();
            const auto found = target.compare(0, 6, "share:") == 0 ? indexOf.find(target.substr(6))
                                                                   : indexOf.end();
            if (found == indexOf.end()) {
                ADD_FAILURE() << "an entry for no element of the request";
                continue;
            }
            const int i = found->second;
            EXPECT_GT(i, previous) << "logged twice or out of the request's order";
            previous = i;
            logged[i] = true;
            EXPECT_EQ(account.name(), entry["account"].asString());
            EXPECT_EQ(account.eventId(), entry["event_id"].asUInt());
            EXPECT_EQ(std::to_string(requestedQuota(i)) + "MB", entry["new"].asString());
            EXPECT_EQ(requestedQuota(i), stored.at(shareName(i)))
                << shareName(i) << ": logged as changed, but its quota is not stored";
        }
        int unlogged = -1;
        for (int i = 0; i < kShares; ++i) {
            const uint64_t quota = stored.at(shareName(i));
            if (quota == 0 || logged[i]) {
                continue;
            }
            if (i == mayLackEntry && quota == requestedQuota(i)) {
                unlogged = i;
            } else {
                ADD_FAILURE() << shareName(i) << ": quota " << quota << " stored without its entry";
            }
        }
        return unlogged;
    }

    TempFolder dir_{"crash"};
    std::string store_;
};

TEST_P(CrashSafetyTest, KilledInTheMiddleOfALongSet) {
    const CrashCase& c = GetParam();
    const std::string body = setBody(c.account);

    Served served;
    std::unique_ptr<Program> server = serve(&served);
    ASSERT_GT(served.port, 0) << server->Err();

    std::atomic<bool> answered{false};
    std::thread client([&] {
        const HttpResult result = post(served, "set", body);
        answered = result && result->status == 200;
    });
    StoreFile progress(store_);
    long long seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        seen = progress.Events();
        if (seen >= c.killAfter) {
            break;
        }
    }
    ASSERT_EQ(0, kill(server->Pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, server->Wait());
    client.join();
    ASSERT_FALSE(answered) << "the set was answered before the kill at " << c.killAfter
                           << " entries: the kill point lies past its end";
    ASSERT_GE(seen, c.killAfter) << "the set made no progress: " << server->Err();

    server = serve(&served);
    ASSERT_GT(served.port, 0) << server->Err();
    {
        StoreFile check(store_);
        EXPECT_EQ(std::vector<std::string>{"ok"}, check.Rows("PRAGMA integrity_check"));
    }
    // The quota write of an element and its entry are two services calls,
    // each committed on its own, so the element in flight at the kill (the
    // one after the last entry) may be stored without its entry. The client
    // had no answer for it; any other change without its entry is a loss.
    const Json::Value events = eventLog();
    const int logged = static_cast<int>(events.size());
    EXPECT_GE(logged, seen) << "entries committed before the kill are gone";
    EXPECT_LT(logged, kShares) << "the kill came after the last change";
    ASSERT_TRUE(logged == 0 || events[logged - 1]["target"] == "share:" + shareName(logged - 1))
        << "the entries are not the first elements of the request";
    const std::map<std::string, uint64_t> afterKill = storedQuotas(served, c.account);
    ASSERT_EQ(static_cast<size_t>(kShares), afterKill.size());
    const int unlogged = expectConsistent(c.account, events, afterKill, logged);
    std::printf("killed after %d of %d changes were logged%s\n", logged, kShares,
                unlogged < 0 ? ""
                             : ("; " + shareName(unlogged) +
                                " was written and not logged when the kill came")
                                   .c_str());

    // The request sent again: what was applied is unchanged and not logged
    // again, the rest is applied and logged.
    const HttpResult retry = post(served, "set", body);
    ASSERT_TRUE(retry);
    EXPECT_EQ(ParseJson(R"({"success": true, "data": {}})"), ParseJson(retry->body));
    const std::map<std::string, uint64_t> stored = storedQuotas(served, c.account);
    ASSERT_EQ(static_cast<size_t>(kShares), stored.size());
    for (int i = 0; i < kShares; ++i) {
        EXPECT_EQ(requestedQuota(i), stored.at(shareName(i))) << shareName(i);
    }
    const Json::Value all = eventLog();
    EXPECT_EQ(unlogged, expectConsistent(c.account, all, stored, unlogged));
    EXPECT_EQ(static_cast<Json::ArrayIndex>(unlogged < 0 ? kShares : kShares - 1), all.size());

    ASSERT_EQ(0, kill(server->Pid(), SIGTERM));
    EXPECT_EQ(0, server->Wait()) << server->Err();
}

const CrashCase kCases[] = {
    {"UserAtTheFirstChange", {false}, 1},
    {"UserHalfway", {false}, kShares / 2},
    {"GroupAtAThird", {true}, kShares / 3},
    {"GroupAtThreeQuarters", {true}, kShares * 3 / 4},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashSafetyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace testing
}  // namespace zirk
