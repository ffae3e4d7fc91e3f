// The served store when the server dies during a long `set`: the server is
// killed with SIGKILL at a point of the request's way (as soon as the
// request is in, as its commit begins to reach the store's log, halfway
// through the commit, at its end) and started again on the same file. Then
// SQLite finds the file sound, what was committed before is kept, and the
// call is kept whole or not at all: no stored change lacks its entry, no
// entry lacks its change. The same request sent again completes the work.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/quota.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

// Long enough that a kill lands inside the request, and inside its commit,
// even where fsync is cheap.
constexpr int kShares = 2000;
constexpr unsigned int kUserEvent = kUserQuotaChangeEvent;
constexpr unsigned int kGroupEvent = kGroupQuotaChangeEvent;

std::string shareName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "share_%04d", i);
    return name;
}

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
    s["volumes"].append(ParseJson(R"({"number": 2, "mount_path": "/volume2"})"));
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

// "...127.0.0.1:PORT..." as serve prints it once it listens; the token is
// read from its file.
int parsePort(const std::string& line) {
    const size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "not the address of a server: \"" << line << "\"";
        return -1;
    }
    return std::atoi(line.c_str() + at + 10);
}

long long fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

enum class KillAt {
    kRequestIn,  // as soon as the whole request is sent
    kStoreLog,   // once the store's log has grown by a share of the commit
};

struct CrashCase {
    const char* name;
    Account account;
    KillAt at;
    // For kStoreLog: the share of the whole commit's growth of the log
    // (0: its first byte).
    double share;
};

// A request on a connection of its own: sent, then read until the server
// answers or dies. sent is raised once every byte is out.
class Client {
  public:
    Client(int port, std::string bytes) {
        thread_ = std::thread([this, port, bytes] {
            const int sock = ConnectLoopback(port);
            size_t done = 0;
            while (sock >= 0 && done < bytes.size()) {
                const ssize_t n =
                    send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_ = true;
            }
            changed_.notify_all();
            std::string received;
            char buffer[4096];
            ssize_t n;
            while (sock >= 0 && (n = recv(sock, buffer, sizeof buffer, 0)) > 0) {
                received.append(buffer, static_cast<size_t>(n));
                if (received.find("\r\n\r\n") != std::string::npos &&
                    received.find("\"success\"") != std::string::npos) {
                    break;
                }
            }
            if (sock >= 0) {
                close(sock);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            answered_ = received.compare(0, 12, "HTTP/1.1 200") == 0;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Client() { Join(); }

    void WaitSent() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return sent_; });
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // Once joined: whether the server's answer came.
    bool Answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sent_ = false;
    bool ended_ = false;
    bool answered_ = false;
};

// Reads a running server's output all along, so that its pipes never fill;
// a server still running at the end is killed.
class Drained {
  public:
    explicit Drained(Program* program)
        : program_(program), thread_([program] { program->Wait(); }) {}
    ~Drained() { Stop(SIGKILL); }
    Drained(const Drained&) = delete;
    Drained& operator=(const Drained&) = delete;

    // The program's exit status once it ended by the signal.
    int Stop(int signal) {
        if (thread_.joinable()) {
            kill(program_->Pid(), signal);
            thread_.join();
        }
        return program_->Wait();
    }

  private:
    Program* program_;
    std::thread thread_;
};

class CrashSafetyTest : public ::testing::TestWithParam<CrashCase> {
  protected:
    void SetUp() override {
        setenv("ZIRK_DATA_DIR", (dir_ / "data").c_str(), 1);
        WriteFile(dir_ / "scenario.json", scenario().toStyledString());
        makeStore(dir_ / "store.db");
    }

    void makeStore(const std::string& path) {
        store_ = path;
        const ProgramRun init =
            RunProgram({"store", "init", store_, "--scenario", dir_ / "scenario.json"});
        ASSERT_EQ(0, init.status) << init.err;
    }

    std::unique_ptr<Program> serve() {
        auto program = std::make_unique<Program>(std::vector<std::string>{
            "serve", "--store", store_, "--listen", "127.0.0.1:0", "--token-file", dir_ / "token"});
        port_ = parsePort(program->WaitForLine());
        token_ = ReadFile(dir_ / "token");
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) {
            token_.pop_back();
        }
        return program;
    }

    RawAnswer post(const std::string& method, const std::string& body) {
        return RawRequest(port_, QuotaPostBytes(token_, method, body), 300);
    }

    // The account's quota on each shared folder, as the server reports it
    // (0 for none).
    std::map<std::string, uint64_t> storedQuotas(const Account& account) {
        Json::Value params(Json::objectValue);
        params["name"] = account.name();
        params["subject_type"] = account.group ? "group" : "user";
        params["support_share_quota"] = true;
        const RawAnswer result = post("get", Compact(params));
        std::map<std::string, uint64_t> quotas;
        const Json::Value answer = ParseJson(result.body);
        const Json::Value* shares = nullptr;
        for (const Json::Value& volume : answer["data"][account.listKey()]) {
            if (volume["volume"] == "/volume1") {
                shares = &volume["shares"];
            }
        }
        if (!answer["success"].asBool() || !shares) {
            ADD_FAILURE() << "get: " << result.head << result.body.substr(0, 200);
            return quotas;
        }
        for (const Json::Value& share : *shares) {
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

    // The store against its event log, without exception: the entries name
    // shared folders of the request in its order, each once, each with its
    // quota stored; every stored quota has its entry. Returns how many of
    // the request's elements are stored.
    int expectConsistent(const Account& account, const Json::Value& events,
                         const std::map<std::string, uint64_t>& stored) {
        std::map<std::string, int> indexOf;
        for (int i = 0; i < kShares; ++i) {
            indexOf[shareName(i)] = i;
        }
        std::vector<bool> logged(kShares, false);
        int previous = -1;
        for (Json::ArrayIndex n = 0; n < events.size(); ++n) {
            const Json::Value& entry = events[n];
            SCOPED_TRACE("event log entry " + std::to_string(n + 1) + ": " + Compact(entry));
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
            logged[static_cast<size_t>(i)] = true;
            EXPECT_EQ(account.name(), entry["account"].asString());
            EXPECT_EQ(account.eventId(), entry["event_id"].asUInt());
            EXPECT_EQ(SizeText(requestedQuota(i)), entry["new"].asString());
            EXPECT_EQ(requestedQuota(i), stored.at(shareName(i)))
                << shareName(i) << ": logged as changed, but its quota is not stored";
        }
        int storedCount = 0;
        int lacking = 0;
        for (int i = 0; i < kShares; ++i) {
            const uint64_t quota = stored.at(shareName(i));
            if (quota == 0) {
                continue;
            }
            ++storedCount;
            if (!logged[static_cast<size_t>(i)] && ++lacking <= 5) {
                ADD_FAILURE() << shareName(i) << ": quota " << quota << " stored without its entry";
            }
        }
        EXPECT_EQ(0, lacking) << "changes stored without their entries";
        return storedCount;
    }

    // How much the store's log grows by the commit of the whole request, on
    // a store of its own; measured once per account kind.
    long long commitGrowth(const Account& account) {
        static std::map<bool, long long> measured;
        auto known = measured.find(account.group);
        if (known != measured.end()) {
            return known->second;
        }
        const std::string store = store_;
        makeStore(dir_ / (account.group ? "reference-group.db" : "reference-user.db"));
        std::unique_ptr<Program> server = serve();
        Drained drained(server.get());
        const long long before = fileSize(store_ + "-wal");
        const RawAnswer answer = post("set", setBody(account));
        const long long growth = fileSize(store_ + "-wal") - before;
        drained.Stop(SIGKILL);
        EXPECT_EQ(200, answer.status) << answer.head << answer.body;
        store_ = store;
        return measured[account.group] = growth;
    }

    TempFolder dir_{"crash"};
    std::string store_;
    int port_ = -1;
    std::string token_;
};

TEST_P(CrashSafetyTest, KilledDuringALongSet) {
    const CrashCase& c = GetParam();
    const long long growth = c.at == KillAt::kStoreLog ? commitGrowth(c.account) : 0;
    ASSERT_GE(growth, 0);

    std::unique_ptr<Program> server = serve();
    ASSERT_GT(port_, 0) << server->Err();
    // A call answered before the kill, whose change must stay.
    Json::Value first(Json::objectValue);
    first["name"] = c.account.name();
    first[c.account.listKey()] = ParseJson(R"([{"volume": "/volume2", "quota": 77}])");
    const RawAnswer kept = post("set", Compact(first));
    ASSERT_EQ(R"({"data":{},"success":true})", Compact(ParseJson(kept.body))) << kept.head;

    const std::string body = setBody(c.account);
    const long long before = fileSize(store_ + "-wal");
    long long seen = before;
    bool answeredBeforeKill = false;
    {
        Client client(port_, QuotaPostBytes(token_, "set", body));
        if (c.at == KillAt::kRequestIn) {
            client.WaitSent();
        } else {
            const long long target =
                before + 1 + static_cast<long long>(c.share * static_cast<double>(growth));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!client.Ended() && std::chrono::steady_clock::now() < deadline &&
                   (seen = fileSize(store_ + "-wal")) < target) {
            }
        }
        ASSERT_EQ(0, kill(server->Pid(), SIGKILL));
        EXPECT_EQ(128 + SIGKILL, server->Wait());
        client.Join();
        const bool answered = client.Answered();
        std::printf("killed %s, the store's log grown by %lld of the commit's %lld bytes%s\n",
                    c.at == KillAt::kRequestIn ? "as the request was in" : "during the commit",
                    seen - before, growth, answered ? "; the answer was out already" : "");
        answeredBeforeKill = answered;
    }

    server = serve();
    ASSERT_GT(port_, 0) << server->Err();
    Drained drained(server.get());
    {
        StoreFile check(store_);
        EXPECT_EQ(std::vector<std::string>{"ok"}, check.Rows("PRAGMA integrity_check"));
        EXPECT_EQ(std::vector<std::string>{"77"},
                  check.Rows("SELECT quota FROM user_quotas WHERE target = 'volume:/volume2' "
                             "UNION ALL SELECT quota FROM group_quotas "
                             "WHERE target = 'volume:/volume2'"))
            << "a change answered before the kill is gone";
    }
    Json::Value events = eventLog();
    ASSERT_FALSE(events.empty());
    // The entry of the first call; the rest are the long call's.
    EXPECT_EQ("Volume 2", events[0]["target"].asString());
    events.removeIndex(0, nullptr);
    const std::map<std::string, uint64_t> afterKill = storedQuotas(c.account);
    ASSERT_EQ(static_cast<size_t>(kShares), afterKill.size());
    const int storedCount = expectConsistent(c.account, events, afterKill);
    EXPECT_TRUE(storedCount == 0 || storedCount == kShares)
        << storedCount << " of " << kShares << " changes stored: the call was cut";
    if (answeredBeforeKill) {
        EXPECT_EQ(kShares, storedCount) << "answered, yet not kept";
    }
    std::printf("after the kill: %d of %d changes kept\n", storedCount, kShares);

    // The request sent again: what was applied is unchanged and not logged
    // again, the rest is applied and logged.
    const RawAnswer retry = post("set", body);
    EXPECT_EQ(R"({"data":{},"success":true})", Compact(ParseJson(retry.body))) << retry.head;
    const std::map<std::string, uint64_t> stored = storedQuotas(c.account);
    ASSERT_EQ(static_cast<size_t>(kShares), stored.size());
    for (int i = 0; i < kShares; ++i) {
        EXPECT_EQ(requestedQuota(i), stored.at(shareName(i))) << shareName(i);
    }
    Json::Value all = eventLog();
    all.removeIndex(0, nullptr);
    EXPECT_EQ(kShares, expectConsistent(c.account, all, stored));
    EXPECT_EQ(static_cast<Json::ArrayIndex>(kShares), all.size());

    EXPECT_EQ(0, drained.Stop(SIGTERM)) << server->Err();
}

const CrashCase kCases[] = {
    {"UserAsTheRequestIsIn", {false}, KillAt::kRequestIn, 0},
    {"UserAsTheCommitBegins", {false}, KillAt::kStoreLog, 0},
    {"GroupHalfwayThroughTheCommit", {true}, KillAt::kStoreLog, 0.5},
    {"GroupAtTheCommitsEnd", {true}, KillAt::kStoreLog, 1.0},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashSafetyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace testing
}  // namespace zirk
