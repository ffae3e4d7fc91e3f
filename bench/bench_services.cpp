// The services stand-in's own cost: a share lookup and a user quota read,
// beside a bare prepared SQLite statement that makes the same lookup and
// copies the same fields, on a copy of the same store. Both stores are in
// memory, as under the module's floors, which are only floors if this ratio
// is small.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support.h"
#include "platform/services.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

// Runs the same share lookup and quota read through the services' C interface and through plain
// SQLite statements. world() builds the shared state once: it has the services write a scenario to
// a file, copies that file into a private in-memory connection, then loads the scenario again into
// the services' own in-memory store. The benchmarks walk the same share names in the same order,
// so both sides do the same lookups. The bare loops also fill the same structures as the services,
// so that copying the fields is counted on both sides.
const unsigned int kUid = 1026;

// Owns both stores. The destructor body runs before the members are destroyed, so both connections
// are closed while the folder still exists. Closing a null db does nothing, which covers a World
// given up before its copy was opened.
struct World {
    TempFolder folder;
    std::string path;
    // Runs parallel to targets: index 0 of both is share 1. Neither changes once the World is
    // built, which bind() relies on.
    std::vector<std::string> names;
    std::vector<std::string> targets;  // "share:NAME", as quotas are keyed
    sqlite3* db = nullptr;
    ~World() {
        sqlite3_close(db);
        services::CloseStore();
    }
};

std::unique_ptr<World> gWorld;

// Returns the shared World, or null after marking the benchmark as failed. gWorld is set only at
// the end, so a failed attempt is destroyed on return and the next benchmark starts afresh.
World* world(benchmark::State& state) {
    if (gWorld) {
        return gWorld.get();
    }
    std::unique_ptr<World> made(new World);
    if (!made->folder.ok()) {
        Fail(state, "no temporary folder");
        return nullptr;
    }
    made->path = made->folder.path() + "/store.db";
    const int shares = Size(1000, 20);
    const Json::Value scenario = QuotaScenario(shares);
    std::string error;
    // The services write the store once to a file, whose tables, rows and
    // indexes the bare connection copies into memory.
    if (!OpenScenarioStore(made->path, scenario, &error)) {
        Fail(state, "the scenario does not load: " + error);
        return nullptr;
    }
    // The services let go of the file before the bare connection opens it.
    services::CloseStore();
    sqlite3* file = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(made->path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(":memory:", &made->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(made->db, "main", file, "main");
        // A step of -1 copies all remaining pages in one call. Only SQLITE_DONE means the copy is
        // complete.
        copied = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        // The backup has to be finished before its source is closed, since sqlite3_close refuses a
        // connection with an open backup. Finishing a null backup does nothing.
        sqlite3_backup_finish(backup);
    }
    // Called after a failed open as well, because SQLite usually hands out a handle even then.
    sqlite3_close(file);
    if (!copied) {
        Fail(state, "the store does not copy into memory");
        return nullptr;
    }
    if (!OpenScenarioStore(":memory:", scenario, &error)) {
        Fail(state, "the scenario does not load: " + error);
        return nullptr;
    }
    for (int i = 1; i <= shares; ++i) {
        made->names.push_back(ShareName(i));
        made->targets.push_back("share:" + ShareName(i));
    }
    gWorld = std::move(made);
    return gWorld.get();
}

// Owns one prepared statement for the length of a benchmark, so preparing stays outside the timed
// loop. It must be destroyed before its connection is closed. Copying is barred because two owners
// would finalize the same statement twice.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        // PERSISTENT tells SQLite that the statement will be kept and reused many times.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
            SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the text must stay
// unchanged until the parameter is bound again or the statement is finalized. Parameters count
// from 1.
void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// SQLite's text is valid only until the next step or reset, so it is copied before either. A NULL
// column becomes an empty string. The caller releases the copy with free().
char* copyColumn(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return strdup(text ? reinterpret_cast<const char*>(text) : "");
}

// For records built by bareShareGet(); those from ZIRKShareGet go to ZIRKShareFree.
void freeShare(ZIRKSHARE* share) {
    if (share != nullptr) {
        free(share->szName);
        free(share->szDescription);
        free(share);
    }
}

void servicesShareGet(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    ZIRKSHARE* share = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps around: with 1000 shares, call 1001 asks for the first share again.
        if (ZIRKShareGet(w->names[i++ % w->names.size()].c_str(), &share) < 0) {
            Fail(state, "ZIRKShareGet failed");
            break;
        }
        benchmark::DoNotOptimize(share->szDescription);
    }
    ZIRKShareFree(share);
}

// The same lookup by name into a record of the same two texts; the record of
// the previous lookup is released, as the services release the slot's.
void bareShareGet(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    Statement lookup(w->db, "SELECT name, description FROM shares WHERE name = ?1");
    ZIRKSHARE* share = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        sqlite3_stmt* s = lookup.get();
        bind(s, 1, w->names[i++ % w->names.size()]);
        freeShare(share);
        // Cleared so that leaving the loop on a failed lookup does not free the same record again
        // below.
        share = nullptr;
        if (sqlite3_step(s) != SQLITE_ROW) {
            Fail(state, "the share is not found");
            break;
        }
        share = static_cast<ZIRKSHARE*>(calloc(1, sizeof(ZIRKSHARE)));
        share->szName = copyColumn(s, 0);
        share->szDescription = copyColumn(s, 1);
        // Needed before the next round, as SQLite refuses to bind to a statement that has been
        // stepped and not reset.
        sqlite3_reset(s);
        benchmark::DoNotOptimize(share->szDescription);
    }
    freeShare(share);
}

void servicesUserQuotaRead(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    // The share records are fetched before the loop, so that only the quota read is timed.
    std::vector<ZIRKSHARE*> shares(w->names.size(), nullptr);
    for (size_t i = 0; i < shares.size(); ++i) {
        ZIRKShareGet(w->names[i].c_str(), &shares[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        ZIRK_QUOTA quota;
        memset(&quota, 0, sizeof quota);
        unsigned long long groupLimit = 0;
        if (ZIRKQuotaUsrQuotaGet(shares[i++ % shares.size()], kUid, quota, &groupLimit) != 0) {
            Fail(state, "ZIRKQuotaUsrQuotaGet failed");
            break;
        }
        benchmark::DoNotOptimize(quota);
        benchmark::DoNotOptimize(groupLimit);
    }
    for (ZIRKSHARE* share : shares) {
        ZIRKShareFree(share);
    }
}

// The user's limit and usage on a shared folder that exists on a volume that
// exists, and the smallest non-zero limit of the user's groups there, read by
// one statement into the same fields.
const char kQuotaInOne[] =
    "SELECT u.quota, u.usage, (SELECT MIN(q.quota) FROM memberships m JOIN group_quotas q "
    "ON q.gid = m.gid WHERE m.uid = ?2 AND q.target = ?3 AND q.quota <> 0) "
    "FROM shares s JOIN volumes v ON v.mount_path = s.volume "
    "LEFT JOIN user_quotas u ON u.target = ?3 AND u.uid = ?2 WHERE s.name = ?1";

void bareUserQuotaRead(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    Statement read(w->db, kQuotaInOne);
    if (read.get() == nullptr) {
        Fail(state, std::string("the statement does not prepare: ") + sqlite3_errmsg(w->db));
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t at = i++ % w->names.size();
        sqlite3_stmt* s = read.get();
        bind(s, 1, w->names[at]);
        sqlite3_bind_int64(s, 2, kUid);
        bind(s, 3, w->targets[at]);
        // The inner joins give no row when the share or its volume is missing. A user without a
        // quota still gives a row, thanks to the LEFT JOIN.
        if (sqlite3_step(s) != SQLITE_ROW) {
            Fail(state, "the share is not found");
            break;
        }
        ZIRK_QUOTA quota;
        memset(&quota, 0, sizeof quota);
        // A NULL column reads as 0, so a missing user quota gives limit and usage 0, and a user
        // without group limits gives groupLimit 0.
        quota.limitMB = static_cast<float>(sqlite3_column_int64(s, 0));
        quota.usedBytes = static_cast<unsigned long long>(sqlite3_column_int64(s, 1));
        const unsigned long long groupLimit =
            static_cast<unsigned long long>(sqlite3_column_int64(s, 2));
        sqlite3_reset(s);
        benchmark::DoNotOptimize(quota);
        benchmark::DoNotOptimize(groupLimit);
    }
}

// The stand-in's own three statements, bare: whether the difference is the
// number of statements or what surrounds them.
void bareUserQuotaReadThree(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    Statement check(w->db,
                    "SELECT v.quota FROM shares s JOIN volumes v ON v.mount_path = s.volume "
                    "WHERE s.name = ?1");
    Statement own(w->db, "SELECT quota, usage FROM user_quotas WHERE target = ?1 AND uid = ?2");
    Statement groups(w->db,
                     "SELECT q.quota FROM memberships m JOIN group_quotas q ON q.gid = m.gid "
                     "WHERE m.uid = ?2 AND q.target = ?1 AND q.quota <> 0");
    size_t i = 0;
    for (auto _ : state) {
        const size_t at = i++ % w->names.size();
        bind(check.get(), 1, w->names[at]);
        const bool found = sqlite3_step(check.get()) == SQLITE_ROW;
        // Reset before the result is examined, so both outcomes leave the statement ready for
        // reuse.
        sqlite3_reset(check.get());
        if (!found) {
            Fail(state, "the share is not found");
            break;
        }
        ZIRK_QUOTA quota;
        memset(&quota, 0, sizeof quota);
        bind(own.get(), 1, w->targets[at]);
        sqlite3_bind_int64(own.get(), 2, kUid);
        // No row here means that the user has no quota of their own, and the zeroed fields stand,
        // as with the NULLs of the single statement.
        if (sqlite3_step(own.get()) == SQLITE_ROW) {
            quota.limitMB = static_cast<float>(sqlite3_column_int64(own.get(), 0));
            quota.usedBytes = static_cast<unsigned long long>(sqlite3_column_int64(own.get(), 1));
        }
        sqlite3_reset(own.get());
        unsigned long long groupLimit = 0;
        bind(groups.get(), 1, w->targets[at]);
        sqlite3_bind_int64(groups.get(), 2, kUid);
        while (sqlite3_step(groups.get()) == SQLITE_ROW) {
            const auto value =
                static_cast<unsigned long long>(sqlite3_column_int64(groups.get(), 0));
            // Finds the smallest limit by hand. The query leaves out zeros, so 0 can stand for
            // none seen yet: 500, 200, 300 gives 500, then 200, and stays at 200.
            if (groupLimit == 0 || value < groupLimit) {
                groupLimit = value;
            }
        }
        sqlite3_reset(groups.get());
        benchmark::DoNotOptimize(quota);
        benchmark::DoNotOptimize(groupLimit);
    }
}

// The part of the name before the slash is the side, the rest the operation, so results with the
// same ending are compared. Any one of them can run alone, since each asks world() for its state.
void registerAll() {
    Timed(benchmark::RegisterBenchmark("services/share-get", servicesShareGet));
    Timed(benchmark::RegisterBenchmark("bare/share-get", bareShareGet));
    Timed(benchmark::RegisterBenchmark("services/user-quota-read", servicesUserQuotaRead));
    Timed(benchmark::RegisterBenchmark("bare/user-quota-read", bareUserQuotaRead));
    Timed(benchmark::RegisterBenchmark("bare-three/user-quota-read", bareUserQuotaReadThree));
}

void teardown() {
    // World's destructor closes both stores.
    gWorld.reset();
}

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    return zirk::bench::Main(argc, argv, zirk::bench::registerAll, zirk::bench::teardown);
}
