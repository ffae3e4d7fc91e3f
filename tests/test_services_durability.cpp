// The file store: WAL mode, synchronous=FULL and a busy timeout; each quota
// write its own BEGIN IMMEDIATE transaction, committed before the write
// returns, so that what the module was told survives a crash. A second
// SQLite connection looks at the file from outside.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// SQLite's busy handler sleeps only while a connection waits for a lock that
// another one holds. A default file system that counts those sleeps tells a
// test that a writer is waiting, where a fixed pause would only hope so.
class BusyWaits {
  public:
    static BusyWaits& Instance() {
        static BusyWaits waits;
        return waits;
    }

    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Whether a connection slept more than seen times before the deadline.
    bool WaitForMoreThan(int seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > seen; });
    }

  private:
    BusyWaits() {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        real_ = real;
        counting_ = *real;
        counting_.zName = "zirk-busy-counting";
        counting_.xSleep = [](sqlite3_vfs*, int microseconds) {
            BusyWaits& waits = Instance();
            {
                std::lock_guard<std::mutex> lock(waits.mutex_);
                ++waits.count_;
            }
            waits.changed_.notify_all();
            return waits.real_->xSleep(waits.real_, microseconds);
        };
        sqlite3_vfs_register(&counting_, 1);
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs counting_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Before any store is opened, so that every connection sleeps through it.
const bool kBusyWaitsCounted = (BusyWaits::Instance(), true);

// A connection of its own to the store's file.
class Connection {
  public:
    explicit Connection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The SQLite result code of running sql.
    int Exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // The first column of the first row, as text; "<none>" without a row.
    std::string Text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value = "<none>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return value;
        }
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        sqlite3_finalize(statement);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

const char kScenario[] = R"({
  "users": [{"name": "alice", "uid": 1026}],
  "groups": [{"name": "staff", "gid": 100}],
  "volumes": [{"mount_path": "/volume1"}]
})";

class FileStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = folder_ / "store.db";
        Open();
        Load(kScenario);
    }
    void TearDown() override {
        volumes_.reset();
        services::CloseStore();
    }

    void Open() {
        volumes_.reset();
        std::string error;
        ASSERT_TRUE(services::OpenStore(path_, &error)) << error;
        volumes_.reset(ZIRKMountVolInfoEnum(0, 0));
    }
    void Load(const char* json) {
        std::string error;
        ASSERT_TRUE(services::LoadScenario(ParseJson(json), &error)) << error;
        volumes_.reset(ZIRKMountVolInfoEnum(0, 0));
    }
    ZIRKVOLInfo* Volume1() { return FindVolume(volumes_.get(), "/volume1"); }

    float ReadLimit() {
        ZIRK_QUOTA quota{};
        EXPECT_EQ(0, ZIRKQuotaUsrQuotaGet(Volume1(), 1026, quota, nullptr));
        return quota.limitMB;
    }

    TempFolder folder_;
    std::string path_;
    VolumesPtr volumes_;
};

TEST_F(FileStoreTest, RunsInWalModeWithFullSyncAndABusyTimeout) {
    const Json::Value settings = services::StoreSettings();
    EXPECT_EQ(path_, settings["path"].asString());
    EXPECT_FALSE(settings["memory"].asBool());
    EXPECT_EQ("wal", settings["journal_mode"].asString());
    EXPECT_EQ("full", settings["synchronous"].asString());
    EXPECT_GE(settings["busy_timeout_ms"].asInt(), 1000);
    // The journal mode is a property of the file, seen by every connection.
    Connection other(path_);
    EXPECT_EQ("wal", other.Text("PRAGMA journal_mode"));
}

TEST(MemoryStore, SettingsNameTheMemoryStore) {
    std::string error;
    ASSERT_TRUE(services::OpenStore("", &error)) << error;
    const Json::Value settings = services::StoreSettings();
    EXPECT_TRUE(settings["memory"].asBool());
    EXPECT_EQ(":memory:", settings["path"].asString());
    services::CloseStore();
    EXPECT_FALSE(services::IsStoreOpen());
    EXPECT_TRUE(services::StoreSettings().isNull());
}

TEST_F(FileStoreTest, AWriteIsCommittedWhenItReturns) {
    Connection other(path_);
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume1(), 1026, 1234));
    EXPECT_EQ("1234",
              other.Text("SELECT quota FROM user_quotas WHERE target = 'volume:/volume1' AND "
                         "uid = 1026"));
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaSet(Volume1(), 100, 4321));
    EXPECT_EQ("4321",
              other.Text("SELECT quota FROM group_quotas WHERE target = 'volume:/volume1' AND "
                         "gid = 100"));
    // No transaction is left open: another writer gets the lock at once.
    ASSERT_EQ(SQLITE_OK, other.Exec("PRAGMA busy_timeout = 0"));
    EXPECT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(SQLITE_OK, other.Exec("ROLLBACK"));
}

TEST_F(FileStoreTest, ARefusedWriteLeavesNoTransactionOpen) {
    Load(R"({"volumes": [{"mount_path": "/volume1", "quota": false}]})");
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(Volume1(), 1026, 10), 0);
    EXPECT_EQ(services::kErrQuotaDisabled, TALIXErrGet());
    Connection other(path_);
    ASSERT_EQ(SQLITE_OK, other.Exec("PRAGMA busy_timeout = 0"));
    EXPECT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(SQLITE_OK, other.Exec("ROLLBACK"));
}

// A process that ends without closing the store, as in a crash, has still
// left every write it reported in the file.
TEST_F(FileStoreTest, AReportedWriteSurvivesACrash) {
    volumes_.reset();
    services::CloseStore();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            std::string error;
            if (!services::OpenStore(path_, &error)) {
                _exit(2);
            }
            ZIRKVOLInfo* volumes = ZIRKMountVolInfoEnum(0, 0);
            if (ZIRKQuotaUsrQuotaSet(FindVolume(volumes, "/volume1"), 1026, 777) != 0 ||
                ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "0 MB", "777 MB", "/volume1") != 0) {
                _exit(3);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The change is in the write-ahead log, not yet in the database proper.
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(path_ + "-wal", ec), 0u) << ec.message();
    Open();
    EXPECT_EQ(777.0f, ReadLimit());
    const Json::Value events = services::EventLog();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("777 MB", events[0]["new"].asString());
}

TEST_F(FileStoreTest, TheStoreIsThereAfterReopening) {
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume1(), 1026, 55));
    ASSERT_EQ(0, ZIRKLogSet1(2, 1, 0x11800E18, "staff", "", "55 MB", "/volume1"));
    std::string error;
    ASSERT_TRUE(services::SetFaults(ParseJson(R"([{"op": "ZIRKUserGet", "error": 1234}])"), &error))
        << error;
    const Json::Value before = services::ExportScenario();
    const long long lastEvent = services::LastEventId();
    services::CloseStore();
    Open();
    EXPECT_EQ(before, services::ExportScenario());
    EXPECT_EQ(lastEvent, services::LastEventId());
    EXPECT_EQ(55.0f, ReadLimit());
    // The faults of a file store are part of it.
    ZIRKUSER* user = nullptr;
    EXPECT_LT(ZIRKUserGet("alice", &user), 0);
    EXPECT_EQ(1234, TALIXErrGet());
}

// The services wait for another writer to finish instead of failing, and
// take the write lock before they read: a writer that commits while they
// wait does not make their write fail.
TEST_F(FileStoreTest, AWriteWaitsForAnotherWriter) {
    Connection other(path_);
    ASSERT_EQ(SQLITE_OK, other.Exec("CREATE TABLE elsewhere(x INTEGER)"));
    ASSERT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE"));
    ASSERT_EQ(SQLITE_OK, other.Exec("INSERT INTO elsewhere VALUES(1)"));
    int rc = 1;
    const int waits = BusyWaits::Instance().Count();
    std::thread writer([&] { rc = ZIRKQuotaUsrQuotaSet(Volume1(), 1026, 99); });
    // Committed only once the write is waiting for the lock.
    const bool waited = BusyWaits::Instance().WaitForMoreThan(waits);
    EXPECT_TRUE(waited) << "the write never waited for the lock";
    ASSERT_EQ(SQLITE_OK, other.Exec("COMMIT"));
    writer.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(99.0f, ReadLimit());
    EXPECT_EQ("1", other.Text("SELECT x FROM elsewhere"));
}

TEST_F(FileStoreTest, AScenarioLoadWaitsForAnotherWriter) {
    Connection other(path_);
    ASSERT_EQ(SQLITE_OK, other.Exec("CREATE TABLE elsewhere(x INTEGER)"));
    ASSERT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE"));
    ASSERT_EQ(SQLITE_OK, other.Exec("INSERT INTO elsewhere VALUES(1)"));
    bool loaded = false;
    std::string error;
    const int waits = BusyWaits::Instance().Count();
    std::thread loader([&] {
        loaded = services::LoadScenario(ParseJson(R"({"volumes": [{"mount_path": "/volume9"}]})"),
                                        &error);
    });
    const bool waited = BusyWaits::Instance().WaitForMoreThan(waits);
    EXPECT_TRUE(waited) << "the load never waited for the lock";
    ASSERT_EQ(SQLITE_OK, other.Exec("COMMIT"));
    loader.join();
    EXPECT_TRUE(loaded) << error;
    EXPECT_EQ("/volume9", services::ExportScenario()["volumes"][0]["mount_path"].asString());
}

TEST(FileStoreOpen, AFileThatCannotBeAStoreIsRefused) {
    TempFolder folder;
    std::string error;
    EXPECT_FALSE(services::OpenStore(folder / "missing/store.db", &error));
    EXPECT_NE(std::string::npos, error.find(folder / "missing/store.db")) << error;
    EXPECT_FALSE(services::IsStoreOpen());

    const std::string garbage = folder / "garbage.db";
    std::ofstream(garbage) << std::string(4096, 'x');
    error.clear();
    EXPECT_FALSE(services::OpenStore(garbage, &error));
    EXPECT_NE(std::string::npos, error.find(garbage)) << error;
    EXPECT_FALSE(services::IsStoreOpen());
}

TEST(FileStoreOpen, OpeningAnotherStoreClosesTheFirst) {
    TempFolder folder;
    std::string error;
    ASSERT_TRUE(services::OpenStore(folder / "a.db", &error)) << error;
    ASSERT_TRUE(
        services::LoadScenario(ParseJson(R"({"users": [{"name": "a", "uid": 1}]})"), &error))
        << error;
    ASSERT_TRUE(services::OpenStore(folder / "b.db", &error)) << error;
    ZIRKUSER* user = nullptr;
    EXPECT_LT(ZIRKUserGet("a", &user), 0);
    ASSERT_TRUE(services::OpenStore(folder / "a.db", &error)) << error;
    ASSERT_EQ(0, ZIRKUserGet("a", &user));
    ZIRKUserFree(user);
    services::CloseStore();
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
