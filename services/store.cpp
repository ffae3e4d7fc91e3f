// The SQLite store, the services' stand-in backend: a connection per thread,
// each with its statements prepared once, so that readers never wait for
// each other; a file store in WAL mode, where they do not wait for a writer
// either. A thread's unit of work is one transaction on its connection.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "services/event_log.h"
#include "services/internal.h"
#include "services/store_file.h"
#include "text/json_text.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// How long, in milliseconds, a statement waits for a lock that another connection holds before it
// fails as busy; in a write this is mostly the wait of BEGIN IMMEDIATE.
const int kBusyTimeoutMs = 5000;

// IF NOT EXISTS lets the same text run on a new store and on one that has its tables already. The
// tables are tied by value, with no foreign keys: shares.volume holds a volume's mount_path, and
// target in the quota tables holds the text that targetKey makes. seq keeps the order in which a
// scenario listed its entries.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS users(
    seq INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, uid INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS groups(
    seq INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, gid INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS memberships(
    seq INTEGER PRIMARY KEY, uid INTEGER NOT NULL, gid INTEGER NOT NULL, UNIQUE(uid, gid));
CREATE TABLE IF NOT EXISTS volumes(
    seq INTEGER PRIMARY KEY, number INTEGER NOT NULL, location INTEGER NOT NULL,
    kind INTEGER NOT NULL, text TEXT NOT NULL, mounted INTEGER NOT NULL,
    mount_path TEXT NOT NULL UNIQUE, quota INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shares(
    seq INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, description TEXT NOT NULL,
    volume TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS shares_by_volume ON shares(volume, name);
CREATE TABLE IF NOT EXISTS user_quotas(
    target TEXT NOT NULL, uid INTEGER NOT NULL, quota INTEGER NOT NULL, usage INTEGER NOT NULL,
    PRIMARY KEY(target, uid));
CREATE TABLE IF NOT EXISTS group_quotas(
    target TEXT NOT NULL, gid INTEGER NOT NULL, quota INTEGER NOT NULL,
    PRIMARY KEY(target, gid));
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// Each value is an index both into kStatementText and into Connection::statements. A new statement
// needs its SQL at the same position in that array, and kStatementCount must stay last because it
// sizes both arrays.
enum Statement {
    kBegin,
    // A plain BEGIN takes no lock yet; the snapshot is fixed by the first read that follows it.
    kBeginRead,
    kCommit,
    kRollback,
    kUserByName,
    kGroupByName,
    kVolumes,
    kVolumeByPath,
    kSharesOfVolume,
    kShareByName,
    // Finds no row in two cases, an unknown share and a share whose volume is missing; checkTarget
    // tells them apart with kShareByName.
    kShareVolumeQuotaFlag,
    kUserQuota,
    // One row for each of the user's groups that has a limit on the target. The smallest is picked
    // in C++ and not with MIN, since a quota of 2^63 or more is stored as a negative number and
    // SQL would take it for the smallest.
    kUserGroupLimits,
    kGroupQuota,
    kUpsertUserQuota,
    // Removes the row only when it says nothing, with quota and usage both 0; a row with usage
    // stays so that the usage is not lost.
    kDropEmptyUserQuota,
    kUpsertGroupQuota,
    kDeleteGroupQuota,
    kInsertEvent,
    kStatementCount,
};

// In the order of the Statement enum. The numbered parameters keep one meaning across the quota
// statements, ?1 the target's key, ?2 the account's id and ?3 the quota, wherever they stand in
// the text; runQuotaStatement relies on that.
const char* const kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT name, uid FROM users WHERE name = ?1",
    "SELECT name, gid FROM groups WHERE name = ?1",
    "SELECT number, location, kind, text, mounted, mount_path, quota FROM volumes ORDER BY seq",
    "SELECT quota FROM volumes WHERE mount_path = ?1",
    "SELECT name FROM shares WHERE volume = ?1 ORDER BY name",
    "SELECT name, description, volume FROM shares WHERE name = ?1",
    "SELECT v.quota FROM shares s JOIN volumes v ON v.mount_path = s.volume WHERE s.name = ?1",
    "SELECT quota, usage FROM user_quotas WHERE target = ?1 AND uid = ?2",
    "SELECT q.quota FROM memberships m JOIN group_quotas q ON q.gid = m.gid "
    "WHERE m.uid = ?2 AND q.target = ?1 AND q.quota <> 0",
    "SELECT quota FROM group_quotas WHERE target = ?1 AND gid = ?2",
    "INSERT INTO user_quotas(target, uid, quota, usage) VALUES(?1, ?2, ?3, 0) "
    "ON CONFLICT(target, uid) DO UPDATE SET quota = excluded.quota",
    "DELETE FROM user_quotas WHERE target = ?1 AND uid = ?2 AND quota = 0 AND usage = 0",
    "INSERT INTO group_quotas(target, gid, quota) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(target, gid) DO UPDATE SET quota = excluded.quota",
    "DELETE FROM group_quotas WHERE target = ?1 AND gid = ?2",
    kInsertEventSql,
};

// One connection to the store, used by one thread at a time.
struct Connection {
    sqlite3* db = nullptr;
    // Starts as all null, so a connection dropped halfway through preparing can still be
    // destroyed: finalizing a null statement does nothing.
    sqlite3_stmt* statements[kStatementCount] = {};
    // The thread's unit of work, when one is open: the changes written in it
    // that have no event-log entry yet, oldest first, and why the unit can
    // no longer be kept ("" while it can).
    bool inUnit = false;
    // In the read transaction of a reader's call.
    bool reading = false;
    // Each entry is a text from changeName. writeOnTarget adds to it, AppendEvent takes from it,
    // and CommitUnit refuses to commit while it holds anything.
    std::deque<std::string> unlogged;
    std::string broken;

    Connection() = default;
    // The statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    ~Connection() {
        for (sqlite3_stmt* statement : statements) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// SQLite keeps signed 64-bit integers; quotas are unsigned, so their bit
// pattern is stored.
sqlite3_int64 toStored(uint64_t value) {
    // For example 2^64 - 1 is stored as -1 and fromStored turns it back. Zero stays zero, so tests
    // such as quota = 0 still work in SQL, but comparisons of size do not.
    return static_cast<sqlite3_int64>(value);
}
uint64_t fromStored(sqlite3_int64 value) {
    return static_cast<uint64_t>(value);
}

std::string textColumn(sqlite3_stmt* statement, int column) {
    // Null for an SQL NULL, which becomes an empty string here. The text is fetched before its
    // length, since sqlite3_column_bytes then counts the bytes of that same UTF-8 text. The result
    // is a copy and outlives the row.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// One use of a prepared statement: binds, steps, and resets it afterwards so
// the next user finds it clean.
class Use {
  public:
    // Borrows the statement and never finalizes it; the Connection or the Prepared that owns it
    // must outlive the Use.
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    Use(Connection* c, Statement which) : statement_(c->statements[which]) {}
    // Resetting also ends the read of a SELECT that was left after its first row, which would
    // otherwise hold its read transaction open. A reset keeps the bound values, so they are
    // cleared separately.
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Text(int index, const std::string& text) {
        // A failed bind is remembered in ok_ and later binds are skipped; Step then returns
        // SQLITE_MISUSE without running the statement, so callers can chain binds and check once.
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed.
        ok_ =
            ok_ && sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Use& OptionalText(int index, const char* text) {
        if (!text) {
            ok_ = ok_ && sqlite3_bind_null(statement_, index) == SQLITE_OK;
            return *this;
        }
        return Text(index, text);
    }
    Use& Int(int index, sqlite3_int64 value) {
        ok_ = ok_ && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or an error.
    int Step() { return ok_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
    // Runs a statement that returns no rows.
    bool Run() { return Step() == SQLITE_DONE; }

    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
    bool ok_ = true;
};

// A statement of its own, for what runs once or a few times: finalized when
// the owner goes. A Use of it must end first, as one declared after the
// owner does.
class Prepared {
  public:
    Prepared() = default;
    ~Prepared() { sqlite3_finalize(statement_); }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // To be called once per object, since a second call would overwrite the first statement
    // without finalizing it. Only the first SQL statement in the text is compiled.
    bool Prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// The first column of the first row as text; "" when there is none.
std::string queryText(sqlite3* db, const char* sql) {
    // A statement that fails, one without rows and one whose value is empty all give the same
    // empty string, so a caller must compare with the value it expects, as Open does with "wal".
    Prepared statement;
    if (!statement.Prepare(db, sql) || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return std::string();
    }
    return textColumn(statement.get(), 0);
}

// Accepts several statements separated by semicolons and stops at the first that fails; what ran
// before it stays unless a transaction around it is rolled back.
bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        if (error) {
            *error = message ? message : sqlite3_errmsg(db);
        }
        // SQLite allocated the message, so SQLite must free it; a null message is allowed.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// A write transaction that rolls back unless committed.
class Transaction {
  public:
    // Callers must check open() before they write. The begin fails when the lock does not come in
    // time, and also when the connection is in a transaction already, since SQLite does not nest
    // them.
    explicit Transaction(Connection* c) : store_(c) {
        Use begin(c, kBegin);
        open_ = begin.Run();
    }
    // Runs on early returns and after a failed Commit, which leaves open_ set. If SQLite has
    // already rolled back by itself, this ROLLBACK merely fails and its result is ignored.
    ~Transaction() {
        if (open_) {
            Use rollback(store_, kRollback);
            rollback.Run();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool open() const { return open_; }
    bool Commit() {
        Use commit(store_, kCommit);
        if (!commit.Run()) {
            return false;
        }
        open_ = false;
        return true;
    }

  private:
    Connection* store_;
    bool open_ = false;
};

// The prefix keeps a share and a volume with the same key apart: share "docs" becomes
// "share:docs". The result is stored in the quota tables, so changing its form would orphan the
// rows already there; quotaEntry splits it again at the first colon.
std::string targetKey(const Target& target) {
    return (target.share ? "share:" : "volume:") + target.key;
}

// The target must exist; writes also need the quota flag of its volume.
int checkTarget(Connection* store, const Target& target, bool forWrite) {
    // Both statements return the volume's quota flag as column 0, so the code below need not know
    // which one ran. For a share the flag is that of the volume it lies on.
    Use use(store, target.share ? kShareVolumeQuotaFlag : kVolumeByPath);
    use.Text(1, target.key);
    const int rc = use.Step();
    if (rc == SQLITE_DONE) {
        if (target.share) {
            // The join had no row, so the share is looked up alone: found means that its volume is
            // missing, not found means that there is no such share.
            Use exists(store, kShareByName);
            exists.Text(1, target.key);
            const int found = exists.Step();
            if (found == SQLITE_ROW) {
                // A share on a volume that is gone cannot take a quota.
                return kErrNoSuchVolume;
            }
            return found == SQLITE_DONE ? kErrNotFound : kErrStore;
        }
        return kErrNoSuchVolume;
    }
    if (rc != SQLITE_ROW) {
        return kErrStore;
    }
    // Reads the column while use still stands on its row. A read passes here even when the flag is
    // 0; only a write is refused.
    if (forWrite && sqlite3_column_int64(use.get(), 0) == 0) {
        return kErrQuotaDisabled;
    }
    return 0;
}

// A missing row and text that is not JSON both leave the empty list, and a list that ParseFaults
// rejects is replaced by the empty one, so a bad setting does not keep a store from opening. False
// is returned only when the query cannot be prepared, and then the faults in force are left alone.
bool loadFaultsFromStore(Connection* store) {
    Prepared statement;
    if (!statement.Prepare(store->db, "SELECT value FROM settings WHERE key = 'faults'")) {
        return false;
    }
    Json::Value source(Json::arrayValue);
    {
        Use use(statement.get());
        if (use.Step() == SQLITE_ROW) {
            Json::Value parsed;
            if (text::ReadJson(textColumn(statement.get(), 0), &parsed)) {
                source = std::move(parsed);
            }
        }
    }
    std::vector<Fault> faults;
    if (!ParseFaults(source, "faults", &faults, nullptr)) {
        InstallFaults({}, Json::Value(Json::arrayValue));
        return true;
    }
    InstallFaults(std::move(faults), source);
    return true;
}

// Keeps the whole list as JSON text in one settings row, replaced on each save. It opens no
// transaction: within LoadScenario it belongs to the load's transaction, otherwise the statement
// commits by itself.
bool saveFaults(Connection* store, const Json::Value& source) {
    Prepared statement;
    if (!statement.Prepare(store->db,
                           "INSERT INTO settings(key, value) VALUES('faults', ?1) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value")) {
        return false;
    }
    // Declared after statement, so it is destroyed first and resets the statement before that is
    // finalized.
    Use use(statement.get());
    return use.Text(1, text::WriteJson(source)).Run();
}

// The store as the services' backend: the file (or memory) it is, and
// every connection opened to it, each lent to one thread.
class SqliteStore final : public Backend, public std::enable_shared_from_this<SqliteStore> {
  public:
    SqliteStore(std::string path, bool memory) : path_(std::move(path)), memory_(memory) {}

    // Opens the first connection, makes the tables and reads the faults.
    bool Open(std::string* error);

    int FindUser(const char* name, UserRow* row) override;
    int FindGroup(const char* name, GroupRow* row) override;
    int Volumes(std::vector<VolumeRow>* rows) override;
    int ShareNames(const char* mountPath, std::vector<std::string>* names) override;
    int FindShare(const char* name, ShareRow* row) override;
    int ReadUserQuota(const Target& target, unsigned int uid, uint64_t* limit, uint64_t* usage,
                      uint64_t* groupLimit) override;
    int ReadGroupQuota(const Target& target, const std::vector<unsigned int>& gids, bool single,
                       uint64_t* limit) override;
    int WriteUserQuota(const Target& target, unsigned int uid, uint64_t mb) override;
    int WriteGroupQuota(const Target& target, unsigned int gid, uint64_t mb) override;
    int AppendEvent(int category, int level, unsigned int eventId, const char* account,
                    const char* oldText, const char* newText, const char* target) override;
    int AccountNames(std::vector<std::string>* users, std::vector<std::string>* groups) override;
    Json::Value EventLog(long long afterId) override;
    long long LastEventId() override;
    Json::Value EventLogPage(const EventFilter& filter, long long* matching) override;
    bool BeginUnit(std::string* error) override;
    bool CommitUnit(std::string* error) override;
    void RollbackUnit() override;
    void BeginReading() override;
    void EndReading() override;

    // The calling thread's connection, opened on its first use; null (with
    // the reason) when it cannot be opened.
    Connection* ThreadConnection(std::string* error = nullptr);
    // A connection that a thread gives back as it ends.
    void GiveBack(Connection* c);

    const std::string& path() const { return path_; }
    bool memory() const { return memory_; }
    uint64_t serial() const { return serial_; }

  private:
    std::unique_ptr<Connection> Connect(std::string* error);
    // Whether the path still names the file that was opened (a store in
    // memory always is).
    bool StillTheStoreFile(std::string* error) const;

    // For a store in memory this is the text ":memory:", used for messages and settings; what
    // SQLite opens is name_.
    const std::string path_;
    const bool memory_;
    // Tells stores apart for ThreadConnection. An address would not do, since a new store can land
    // where a closed one was.
    const uint64_t serial_ = NextSerial();
    // The name every connection opens: the path, or the in-memory database
    // that the connections share.
    std::string name_;
    // Set by Open for a file, before other threads can see the store, and only read afterwards, so
    // it needs no lock.
    FileIdentity identity_;
    // Guards connections_ and idle_. The connections themselves need no lock, as each is either
    // idle or lent to a single thread.
    std::mutex connectionsMutex_;
    // Owns every connection the store has made, lent or idle, until the store itself is destroyed.
    std::vector<std::unique_ptr<Connection>> connections_;
    // The connections that no thread holds. The pointers are borrowed from connections_, so one
    // must be owned there before it can appear here.
    std::vector<Connection*> idle_;

    // The first serial is 1, which leaves 0 free to mean no store in a ThreadSlot.
    static uint64_t NextSerial() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
};

// The control functions reach the open store through here.
std::mutex gStoreMutex;
// Read and replaced under gStoreMutex. Users copy the pointer and work on the copy without the
// lock, so a store that is closed meanwhile lives until the last copy goes.
std::shared_ptr<SqliteStore> gStore;

// What a thread keeps of the store it used last: its connection, given back
// when the thread ends if that store is still open.
struct ThreadSlot {
    // Matches no store while it is 0.
    uint64_t serial = 0;
    Connection* connection = nullptr;
    // Weak, so that an idle thread does not keep a closed store and its connections open.
    std::weak_ptr<SqliteStore> store;
    ~ThreadSlot() {
        // When the store is gone, its connections went with it and connection dangles, so it is
        // touched only if the lock succeeds. The local pointer also keeps the store alive during
        // GiveBack.
        if (std::shared_ptr<SqliteStore> open = store.lock()) {
            open->GiveBack(connection);
        }
    }
};
thread_local ThreadSlot tSlot;

// Every store function runs on the calling thread's connection.
template <class Work>
int onConnection(SqliteStore* store, Work&& work) {
    Connection* c = store->ThreadConnection();
    return c ? work(c) : kErrStore;
}

// One row by name; fill reads it.
template <class Fill>
int findByName(SqliteStore* store, Statement which, const char* name, Fill&& fill) {
    // The name must not be null, since Text makes a std::string of it. Names are UNIQUE in the
    // tables searched here, so one step is enough.
    return onConnection(store, [&](Connection* c) -> int {
        Use use(c, which);
        use.Text(1, name);
        const int rc = use.Step();
        if (rc != SQLITE_ROW) {
            return rc == SQLITE_DONE ? kErrNotFound : kErrStore;
        }
        // The statement is reset as soon as this lambda returns, so fill has to copy what it needs
        // out of the row.
        fill(use.get());
        return 0;
    });
}

// Ids are unsigned and may exceed the range of int, such as 4294967294; they are stored as
// positive 64-bit integers and narrowed here.
unsigned int idColumn(sqlite3_stmt* statement, int column) {
    return static_cast<unsigned int>(sqlite3_column_int64(statement, column));
}

// A quota read on a target that exists; work gets the target's key and
// returns 0 or an error code.
template <class Work>
int readOnTarget(SqliteStore* store, const Target& target, Work&& work) {
    return onConnection(store, [&](Connection* c) -> int {
        // The check and the quota read are separate statements. They see the same state of the
        // store when the thread is in a unit or between BeginReading and EndReading; otherwise
        // each reads its own snapshot.
        if (const int rc = checkTarget(c, target, false)) {
            return rc;
        }
        return work(c, targetKey(target));
    });
}

// A quota write, likewise, on a target whose volume takes quotas. Inside the
// thread's unit of work it waits for the unit's commit, which keeps it only
// with its entry (change names it for the log). Alone it is a transaction
// of its own, committed before the caller hears of it, so a change that was
// reported survives a crash.
template <class Work>
int writeOnTarget(SqliteStore* store, const Target& target, const std::string& change,
                  Work&& work) {
    return onConnection(store, [&](Connection* c) -> int {
        // The unit already holds a transaction on this connection, and a second BEGIN would fail,
        // so the statements simply join it.
        if (c->inUnit) {
            if (const int rc = checkTarget(c, target, true)) {
                return rc;
            }
            if (const int rc = work(c, targetKey(target))) {
                return rc;
            }
            // Recorded only after the write succeeded, so that a refused or failed write asks for
            // no log entry. From here on CommitUnit fails until AppendEvent has taken the change
            // off the list.
            c->unlogged.push_back(change);
            return 0;
        }
        // Each return below, other than that of a successful commit, rolls back through the
        // destructor.
        Transaction transaction(c);
        if (!transaction.open()) {
            return kErrStore;
        }
        // Checked after the write lock is held, so the target and its quota flag cannot change
        // between the check and the write.
        if (const int rc = checkTarget(c, target, true)) {
            return rc;
        }
        if (const int rc = work(c, targetKey(target))) {
            return rc;
        }
        return transaction.Commit() ? 0 : kErrStore;
    });
}

// The quota statements take the target's key and the account's id, and an
// upsert the quota after them.
bool runQuotaStatement(Connection* c, Statement which, const std::string& key, unsigned int id) {
    // The temporary Use lives to the end of the full expression, so the statement is reset after
    // Run has returned and is ready for the next call.
    return Use(c, which).Text(1, key).Int(2, id).Run();
}
bool runQuotaStatement(Connection* c, Statement which, const std::string& key, unsigned int id,
                       uint64_t mb) {
    return Use(c, which).Text(1, key).Int(2, id).Int(3, toStored(mb)).Run();
}

// Gives for instance "user 1001 on share:docs to 500 MB"; CommitUnit and AppendEvent put it into
// their error messages.
std::string changeName(const char* kind, unsigned int id, const Target& target, uint64_t mb) {
    return std::string(kind) + " " + std::to_string(id) + " on " + targetKey(target) + " to " +
           std::to_string(mb) + " MB";
}

// Keeps the smallest non-zero value; 0 is no limit.
void keepSmallest(uint64_t value, uint64_t* smallest) {
    // Starting from 0, the values 500, 0 and 200 leave 500, 500 and 200. The result is 0 only if
    // no value was a limit.
    if (value != 0 && (*smallest == 0 || value < *smallest)) {
        *smallest = value;
    }
}

}  // namespace

int SqliteStore::FindUser(const char* name, UserRow* row) {
    return findByName(this, kUserByName, name, [&](sqlite3_stmt* s) {
        row->name = textColumn(s, 0);
        row->uid = idColumn(s, 1);
    });
}

int SqliteStore::FindGroup(const char* name, GroupRow* row) {
    return findByName(this, kGroupByName, name, [&](sqlite3_stmt* s) {
        row->name = textColumn(s, 0);
        row->gid = idColumn(s, 1);
    });
}

int SqliteStore::FindShare(const char* name, ShareRow* row) {
    return findByName(this, kShareByName, name, [&](sqlite3_stmt* s) {
        row->name = textColumn(s, 0);
        row->description = textColumn(s, 1);
        row->volume = textColumn(s, 2);
    });
}

int SqliteStore::Volumes(std::vector<VolumeRow>* rows) {
    return onConnection(this, [&](Connection* c) -> int {
        // Rows are appended to whatever the caller's vector holds. If a step fails midway, the
        // rows read so far stay in it, so the vector is complete only when the result is 0.
        Use use(c, kVolumes);
        int rc;
        while ((rc = use.Step()) == SQLITE_ROW) {
            VolumeRow row;
            row.number = sqlite3_column_int(use.get(), 0);
            row.location = sqlite3_column_int(use.get(), 1);
            row.kind = sqlite3_column_int(use.get(), 2);
            row.text = textColumn(use.get(), 3);
            row.mounted = sqlite3_column_int(use.get(), 4) != 0;
            row.mountPath = textColumn(use.get(), 5);
            row.quota = sqlite3_column_int(use.get(), 6) != 0;
            rows->push_back(std::move(row));
        }
        // The loop ends on anything that is not a row; SQLITE_DONE alone means that the list was
        // read to its end.
        return rc == SQLITE_DONE ? 0 : kErrStore;
    });
}

int SqliteStore::ShareNames(const char* mountPath, std::vector<std::string>* names) {
    return onConnection(this, [&](Connection* c) -> int {
        {
            // Looks for the volume first, so that an unknown mount path gives kErrNoSuchVolume
            // while a volume without shares gives 0 and no names.
            Use volume(c, kVolumeByPath);
            volume.Text(1, mountPath);
            const int rc = volume.Step();
            if (rc != SQLITE_ROW) {
                return rc == SQLITE_DONE ? kErrNoSuchVolume : kErrStore;
            }
        }
        Use use(c, kSharesOfVolume);
        use.Text(1, mountPath);
        int rc;
        while ((rc = use.Step()) == SQLITE_ROW) {
            names->push_back(textColumn(use.get(), 0));
        }
        return rc == SQLITE_DONE ? 0 : kErrStore;
    });
}

int SqliteStore::ReadUserQuota(const Target& target, unsigned int uid, uint64_t* limit,
                               uint64_t* usage, uint64_t* groupLimit) {
    return readOnTarget(this, target, [&](Connection* c, const std::string& key) -> int {
        *limit = 0;
        *usage = 0;
        {
            // No row is a normal answer: the user has no limit and no recorded usage on this
            // target, and both stay at the 0 set above.
            Use use(c, kUserQuota);
            use.Text(1, key).Int(2, uid);
            const int rc = use.Step();
            if (rc == SQLITE_ROW) {
                *limit = fromStored(sqlite3_column_int64(use.get(), 0));
                *usage = fromStored(sqlite3_column_int64(use.get(), 1));
            } else if (rc != SQLITE_DONE) {
                return kErrStore;
            }
        }
        // A caller that passes null for groupLimit skips the second query. Otherwise it gets the
        // tightest limit among the user's groups: groups with 500 and 200 give 200, and no limited
        // group gives 0. The user's own limit is not mixed in.
        if (groupLimit) {
            uint64_t smallest = 0;
            Use use(c, kUserGroupLimits);
            use.Text(1, key).Int(2, uid);
            int rc;
            while ((rc = use.Step()) == SQLITE_ROW) {
                keepSmallest(fromStored(sqlite3_column_int64(use.get(), 0)), &smallest);
            }
            if (rc != SQLITE_DONE) {
                return kErrStore;
            }
            *groupLimit = smallest;
        }
        return 0;
    });
}

int SqliteStore::ReadGroupQuota(const Target& target, const std::vector<unsigned int>& gids,
                                bool single, uint64_t* limit) {
    return readOnTarget(this, target, [&](Connection* c, const std::string& key) -> int {
        uint64_t smallest = 0;
        // Each pass has its own Use, which resets the shared statement before the next group's id
        // is bound. Groups without a row are passed over.
        for (unsigned int gid : gids) {
            Use use(c, kGroupQuota);
            use.Text(1, key).Int(2, gid);
            const int rc = use.Step();
            if (rc == SQLITE_ROW) {
                const uint64_t value = fromStored(sqlite3_column_int64(use.get(), 0));
                // With single set, the first group that has a row decides, even if its quota is 0.
                // For groups 10 and 20 with quotas 500 and 200, single gives 500 and the other
                // mode 200.
                if (single) {
                    *limit = value;
                    return 0;
                }
                keepSmallest(value, &smallest);
            } else if (rc != SQLITE_DONE) {
                return kErrStore;
            }
        }
        *limit = smallest;
        return 0;
    });
}

int SqliteStore::WriteUserQuota(const Target& target, unsigned int uid, uint64_t mb) {
    const std::string change = changeName("user", uid, target, mb);
    return writeOnTarget(this, target, change, [&](Connection* c, const std::string& key) -> int {
        // The upsert leaves an existing row's usage alone and starts a new row at usage 0; the
        // second statement then drops the row if nothing is left in it. Setting 0 for a user with
        // usage 70 keeps the row 0, 70, while for a user without usage no row remains. Both run in
        // one transaction, so the empty row is never seen by others.
        return runQuotaStatement(c, kUpsertUserQuota, key, uid, mb) &&
                       runQuotaStatement(c, kDropEmptyUserQuota, key, uid)
                   ? 0
                   : kErrStore;
    });
}

int SqliteStore::WriteGroupQuota(const Target& target, unsigned int gid, uint64_t mb) {
    const std::string change = changeName("group", gid, target, mb);
    return writeOnTarget(this, target, change, [&](Connection* c, const std::string& key) -> int {
        // A group row holds no usage, so a quota of 0 can be expressed by having no row at all.
        const bool ok = mb == 0 ? runQuotaStatement(c, kDeleteGroupQuota, key, gid)
                                : runQuotaStatement(c, kUpsertGroupQuota, key, gid, mb);
        return ok ? 0 : kErrStore;
    });
}

int SqliteStore::AppendEvent(int category, int level, unsigned int eventId, const char* account,
                             const char* oldText, const char* newText, const char* target) {
    return onConnection(this, [&](Connection* c) -> int {
        // Goes through the calling thread's connection, so inside a unit the entry is part of the
        // same transaction as the change and is kept or lost with it.
        const bool written = InsertEvent(c->statements[kInsertEvent], category, level, eventId,
                                         account, oldText, newText, target);
        // Outside a unit, or when no change is waiting, the entry stands for itself and nothing is
        // tracked.
        if (c->inUnit && !c->unlogged.empty()) {
            // An entry belongs to the change written last before it.
            if (!written && c->broken.empty()) {
                // Only the first failure is kept, as the cause that CommitUnit reports. Once this
                // is set, the unit can no longer commit, whatever succeeds afterwards.
                c->broken = "the entry of " + c->unlogged.front() +
                            " could not be written: " + sqlite3_errmsg(c->db);
            }
            c->unlogged.pop_front();
        }
        return written ? 0 : kErrStore;
    });
}

int SqliteStore::AccountNames(std::vector<std::string>* users, std::vector<std::string>* groups) {
    return onConnection(this, [&](Connection* c) -> int {
        // Both queries run on statements prepared on the spot, and the names are appended to the
        // caller's vectors in name order. A failure in the second query leaves the users already
        // filled in.
        for (auto [sql, names] :
             {std::make_pair("SELECT name FROM users ORDER BY name", users),
              std::make_pair("SELECT name FROM groups ORDER BY name", groups)}) {
            Prepared statement;
            if (!statement.Prepare(c->db, sql)) {
                return kErrStore;
            }
            int rc;
            while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
                names->push_back(textColumn(statement.get(), 0));
            }
            if (rc != SQLITE_DONE) {
                return kErrStore;
            }
        }
        return 0;
    });
}

Json::Value SqliteStore::EventLog(long long afterId) {
    Json::Value entries(Json::arrayValue);
    // The result code is dropped: when the thread gets no connection, the caller receives an empty
    // array, the same as for a log with nothing after afterId.
    onConnection(this, [&](Connection* c) -> int {
        entries = ReadEvents(c->db, afterId);
        return 0;
    });
    return entries;
}

long long SqliteStore::LastEventId() {
    long long last = 0;
    // Without a connection the answer stays 0.
    onConnection(this, [&](Connection* c) -> int {
        last = LastEvent(c->db);
        return 0;
    });
    return last;
}

Json::Value SqliteStore::EventLogPage(const EventFilter& filter, long long* matching) {
    *matching = 0;
    Json::Value page(Json::arrayValue);
    onConnection(this, [&](Connection* c) -> int {
        page = ReadEventPage(c->db, filter, matching);
        return 0;
    });
    return page;
}

bool SqliteStore::StillTheStoreFile(std::string* error) const {
    return memory_ || StillTheOpenedFile(path_, identity_, error);
}

bool SqliteStore::BeginUnit(std::string* error) {
    Connection* c = ThreadConnection(error);
    if (!c) {
        return false;
    }
    // Units do not nest. The check comes before BEGIN so that the caller gets a clear message and
    // the open unit keeps its state.
    if (c->inUnit) {
        if (error) {
            *error = "a unit of work is open already on this thread";
        }
        return false;
    }
    // A store whose file is gone would take the writes and lose them.
    if (!StillTheStoreFile(error)) {
        return false;
    }
    // The write lock is taken at once: the old values the call reads are
    // still the values when it commits.
    if (!Use(c, kBegin).Run()) {
        if (error) {
            *error = std::string("cannot begin a transaction on ") + path_ + ": " +
                     sqlite3_errmsg(c->db);
        }
        return false;
    }
    // Set only once BEGIN has succeeded, so a failed begin leaves no unit for writeOnTarget to
    // join. The list and the reason start empty for each unit.
    c->inUnit = true;
    c->unlogged.clear();
    c->broken.clear();
    return true;
}

// Commits only if every recorded change has its log entry and no entry failed; otherwise the whole
// unit is rolled back. With two quota writes and one entry, one change is still waiting, so
// neither write is kept.
bool SqliteStore::CommitUnit(std::string* error) {
    Connection* c = ThreadConnection(error);
    if (!c || !c->inUnit) {
        if (c && error) {
            *error = "no unit of work is open on this thread";
        }
        return false;
    }
    // A copy, because RollbackUnit clears c->broken before the message is put together.
    std::string reason = c->broken;
    if (reason.empty() && !c->unlogged.empty()) {
        reason = "the change " + c->unlogged.front() + " has no entry in the event log";
    }
    // COMMIT is not even tried when a reason stands already. The message is read from SQLite here,
    // before the rollback can replace it.
    if (reason.empty() && !Use(c, kCommit).Run()) {
        reason = std::string("cannot commit on ") + path_ + ": " + sqlite3_errmsg(c->db);
    }
    if (!reason.empty()) {
        RollbackUnit();
        if (error) {
            *error = reason + "; nothing of the call was stored";
        }
        return false;
    }
    c->inUnit = false;
    c->unlogged.clear();
    return true;
}

// May be called with no unit open, as after a CommitUnit that failed and rolled back already; it
// then does nothing.
void SqliteStore::RollbackUnit() {
    Connection* c = ThreadConnection();
    if (!c || !c->inUnit) {
        return;
    }
    // A failed commit may have rolled back already; then there is nothing left.
    if (!sqlite3_get_autocommit(c->db)) {
        Use(c, kRollback).Run();
    }
    // The unit is over whatever became of the ROLLBACK, so the thread can begin another.
    c->inUnit = false;
    c->unlogged.clear();
    c->broken.clear();
}

void SqliteStore::BeginReading() {
    Connection* c = ThreadConnection();
    // Inside a unit the reads already share the unit's transaction, and on any other open
    // transaction a BEGIN would fail; in these cases nothing is started and EndReading has nothing
    // to end.
    if (c && !c->inUnit && !c->reading && sqlite3_get_autocommit(c->db)) {
        // If the BEGIN fails, reading stays false and the call's reads simply run each on its own.
        c->reading = Use(c, kBeginRead).Run();
    }
}

void SqliteStore::EndReading() {
    Connection* c = ThreadConnection();
    if (c && c->reading) {
        // Only a transaction that BeginReading started is ended here, so a unit of work on the
        // same connection is not cut short. COMMIT just releases the snapshot, as nothing was
        // written.
        c->reading = false;
        if (!sqlite3_get_autocommit(c->db)) {
            Use(c, kCommit).Run();
        }
    }
}

std::unique_ptr<Connection> SqliteStore::Connect(std::string* error) {
    std::unique_ptr<Connection> c(new Connection);
    // NOMUTEX turns off SQLite's own lock on the connection, which relies on a connection being
    // lent to one thread at a time. The URI flag is needed for a store in memory, whose name
    // carries the vfs as a parameter.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      (memory_ ? SQLITE_OPEN_URI : 0);
    auto fail = [&](const std::string& text) {
        if (error) {
            *error = text;
        }
        return nullptr;
    };
    // A failed open usually still yields a handle, which holds the error text and has to be
    // closed; it is in c->db already, so the destructor does that.
    if (sqlite3_open_v2(name_.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
        return fail("cannot open " + path_ + ": " +
                    (c->db ? sqlite3_errmsg(c->db) : "out of memory"));
    }
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
    // This setting belongs to the connection and not to the file, so each new one must set it. In
    // WAL mode FULL syncs the log at each commit, which is what lets a reported change survive a
    // power loss.
    if (!memory_) {
        std::string message;
        if (!exec(c->db, "PRAGMA synchronous=FULL", &message)) {
            return fail("cannot set synchronous=FULL on " + path_ + ": " + message);
        }
    }
    return c;
}

bool SqliteStore::Open(std::string* error) {
    // SQLite's count of its memory takes one lock for every allocation of
    // every connection; the connections of the threads would queue on it.
    // It can only be turned off before SQLite starts, else this is refused.
    static const int counting = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)counting;
    auto fail = [&](const std::string& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (memory_) {
        // The connections of one store share one database in memory.
        name_ = "file:/zirk-store-" + std::to_string(serial_) + "?vfs=memdb";
    } else {
        // Runs before SQLite touches the path, and reports its own reason when it refuses.
        if (!PrepareStoreFile(path_, error)) {
            return false;
        }
        name_ = path_;
    }
    std::unique_ptr<Connection> first = Connect(error);
    if (!first) {
        return false;
    }
    sqlite3* db = first->db;
    std::string message;
    if (!memory_) {
        if (queryText(db, "PRAGMA journal_mode=WAL") != "wal") {
            return fail("cannot switch " + path_ + " to WAL mode: " + sqlite3_errmsg(db));
        }
        if (!IdentityOf(path_, &identity_, error)) {
            return false;
        }
    }
    // The tables must exist before the loop below, since SQLite resolves table names when it
    // prepares a statement.
    if (!exec(db, kSchema, &message) || !exec(db, kEventLogTable, &message)) {
        return fail("cannot create the tables of " + path_ + ": " + message);
    }
    // The persistent flag tells SQLite that the statements are kept for long and reused. If one
    // fails, first goes out of scope and takes those already prepared with it.
    for (int i = 0; i < kStatementCount; ++i) {
        if (sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT,
                               &first->statements[i], nullptr) != SQLITE_OK) {
            return fail(std::string("cannot prepare a statement on ") + path_ + ": " +
                        sqlite3_errmsg(db));
        }
    }
    loadFaultsFromStore(first.get());
    // The first connection stays while the store is open, which keeps a
    // store in memory alive; threads are lent it like any other.
    idle_.push_back(first.get());
    // idle_ was given the raw pointer before this move empties first; the object stays at the same
    // address. No lock is taken, since OpenStore shares the store only after Open has returned.
    connections_.push_back(std::move(first));
    return true;
}

Connection* SqliteStore::ThreadConnection(std::string* error) {
    ThreadSlot& slot = tSlot;
    // The usual path: a thread that stays with one store gets its connection back without taking a
    // lock.
    if (slot.serial == serial_) {
        return slot.connection;
    }
    // The thread last used another store: its connection goes back there.
    if (std::shared_ptr<SqliteStore> previous = slot.store.lock()) {
        previous->GiveBack(slot.connection);
    }
    // Emptied before anything can fail, so an error below does not leave the thread with a
    // connection it has given back. The temporary's own destructor returns nothing, since its
    // store pointer is empty.
    slot = ThreadSlot();
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        if (!idle_.empty()) {
            c = idle_.back();
            idle_.pop_back();
        }
    }
    // Connecting and preparing happen outside the lock, so other threads can borrow and return
    // connections meanwhile.
    if (!c) {
        std::unique_ptr<Connection> made = Connect(error);
        if (!made) {
            return nullptr;
        }
        // As in Open, but the tables exist by now. On failure made closes the half-prepared
        // connection, which was never added to connections_.
        for (int i = 0; i < kStatementCount; ++i) {
            if (sqlite3_prepare_v3(made->db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT,
                                   &made->statements[i], nullptr) != SQLITE_OK) {
                if (error) {
                    *error = std::string("cannot prepare a statement on ") + path_ + ": " +
                             sqlite3_errmsg(made->db);
                }
                return nullptr;
            }
        }
        c = made.get();
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections_.push_back(std::move(made));
    }
    slot.serial = serial_;
    slot.connection = c;
    // Works because OpenStore creates the store through make_shared; a store held in any other way
    // would give an empty pointer, and the connection would not come back when the thread ends.
    slot.store = weak_from_this();
    return c;
}

void SqliteStore::GiveBack(Connection* c) {
    if (!c) {
        return;
    }
    // The cleanup must be done before the connection enters idle_, because another thread may take
    // it as soon as the lock is released and would otherwise inherit the transaction.
    if (c->reading || c->inUnit) {
        // A thread that ended inside a unit keeps none of it.
        if (!sqlite3_get_autocommit(c->db)) {
            Use(c, kRollback).Run();
        }
        c->inUnit = false;
        c->reading = false;
        c->unlogged.clear();
        c->broken.clear();
    }
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    idle_.push_back(c);
}

}  // namespace detail

using detail::Connection;
using detail::gStore;
using detail::gStoreMutex;
using detail::Use;

namespace {

// The open store and the calling thread's connection to it, for the control
// functions; null when none is open or the connection fails (*error then
// says why).
std::shared_ptr<detail::SqliteStore> openedStore(Connection** c, std::string* error) {
    std::shared_ptr<detail::SqliteStore> store;
    {
        // Held only for the copy; opening a connection can take long and must not block OpenStore
        // or CloseStore.
        std::lock_guard<std::mutex> lock(gStoreMutex);
        store = gStore;
    }
    if (!store) {
        if (error) {
            *error = "no store is open";
        }
        return nullptr;
    }
    *c = store->ThreadConnection(error);
    // The caller has to keep the returned pointer for as long as it uses *c, since the store owns
    // the connection.
    return *c ? store : nullptr;
}

}  // namespace

bool OpenStore(const std::string& path, std::string* error) {
    // The former store is closed before the new one is tried, so a failed open leaves no store at
    // all.
    CloseStore();
    const bool memory = path.empty() || path == ":memory:";
    std::shared_ptr<detail::SqliteStore> store =
        std::make_shared<detail::SqliteStore>(memory ? ":memory:" : path, memory);
    if (!store->Open(error)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(gStoreMutex);
        // The store becomes visible only when Open has finished, so other threads never meet one
        // without tables or statements.
        gStore = store;
    }
    detail::InstallBackend(store);
    return true;
}

void CloseStore() {
    // Withdrawn first, so that service calls starting from now on no longer find the store.
    detail::InstallBackend(nullptr);
    std::shared_ptr<detail::SqliteStore> closing;
    {
        std::lock_guard<std::mutex> lock(gStoreMutex);
        // Takes the pointer out under the lock but lets it go after the lock, so closing the
        // connections does not hold up others that want gStoreMutex.
        closing = std::move(gStore);
    }
    // The connections close with the store, once the last call in flight
    // lets it go.
    closing.reset();
    // Clears the faults in force only; those saved in the store's settings remain and are read
    // again when it is next opened.
    detail::InstallFaults({}, Json::Value(Json::arrayValue));
}

Json::Value StoreSettings() {
    Connection* c = nullptr;
    const std::shared_ptr<detail::SqliteStore> store = openedStore(&c, nullptr);
    if (!store) {
        return Json::Value();
    }
    Json::Value settings(Json::objectValue);
    settings["path"] = store->path();
    settings["memory"] = store->memory();
    auto pragma = [c](const char* sql) { return detail::queryText(c->db, sql); };
    settings["journal_mode"] = pragma("PRAGMA journal_mode");
    // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA
    static const char* const kSynchronous[] = {"off", "normal", "full", "extra"};
    const std::string synchronous = pragma("PRAGMA synchronous");
    const int level = synchronous.empty() ? -1 : std::atoi(synchronous.c_str());
    settings["synchronous"] = level >= 0 && level <= 3 ? kSynchronous[level] : synchronous;
    settings["busy_timeout_ms"] = std::atoi(pragma("PRAGMA busy_timeout").c_str());
    return settings;
}

bool LoadScenario(const Json::Value& scenario, std::string* error) {
    detail::Scenario parsed;
    // Parsed in full before the store is touched, so a malformed scenario changes nothing.
    if (!detail::ParseScenario(scenario, &parsed, error)) {
        return false;
    }
    Connection* c = nullptr;
    const std::shared_ptr<detail::SqliteStore> store = openedStore(&c, error);
    if (!store) {
        if (error && detail::CurrentBackend()) {
            *error = "the system's accounts and quotas take no scenario";
        }
        return false;
    }
    sqlite3* db = c->db;
    // Builds its message before the caller returns, and so before the transaction's destructor
    // issues its ROLLBACK and overwrites SQLite's last error.
    auto fail = [&](const char* what) {
        if (error) {
            *error = std::string("cannot write the scenario (") + what + "): " + sqlite3_errmsg(db);
        }
        return false;
    };
    // The whole load is one transaction: other connections see the old scenario or the new one,
    // and any failure below brings the old one back. It cannot start while this thread has a unit
    // of work open.
    detail::Transaction transaction(c);
    if (!transaction.open()) {
        return fail("begin");
    }
    std::string message;
    // Clears the tables a scenario fills. The settings table is not among them; its faults row is
    // overwritten further down.
    if (!detail::exec(db,
                      "DELETE FROM users; DELETE FROM groups; DELETE FROM memberships; "
                      "DELETE FROM volumes; DELETE FROM shares; DELETE FROM user_quotas; "
                      "DELETE FROM group_quotas;",
                      &message)) {
        return fail("clear");
    }
    // Statements of a load are used once, so they are not kept.
    detail::Prepared users, groups, members, volumes, shares, userQuotas, groupQuotas;
    if (!users.Prepare(db, "INSERT INTO users(seq, name, uid) VALUES(?1, ?2, ?3)") ||
        !groups.Prepare(db, "INSERT INTO groups(seq, name, gid) VALUES(?1, ?2, ?3)") ||
        !members.Prepare(db, "INSERT INTO memberships(uid, gid) VALUES(?1, ?2)") ||
        !volumes.Prepare(db,
                         "INSERT INTO volumes(seq, number, location, kind, text, mounted, "
                         "mount_path, quota) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)") ||
        !shares.Prepare(
            db, "INSERT INTO shares(seq, name, description, volume) VALUES(?1, ?2, ?3, ?4)") ||
        !userQuotas.Prepare(
            db, "INSERT INTO user_quotas(target, uid, quota, usage) VALUES(?1, ?2, ?3, ?4)") ||
        !groupQuotas.Prepare(db,
                             "INSERT INTO group_quotas(target, gid, quota) VALUES(?1, ?2, ?3)")) {
        return fail("prepare");
    }
    // seq is the position counted from 1, so the first group gets 1; listings that order by seq
    // then repeat the scenario's order.
    for (size_t i = 0; i < parsed.groups.size(); ++i) {
        Use use(groups.get());
        if (!use.Int(1, static_cast<sqlite3_int64>(i + 1))
                 .Text(2, parsed.groups[i].name)
                 .Int(3, parsed.groups[i].gid)
                 .Run()) {
            return fail("groups");
        }
    }
    for (size_t i = 0; i < parsed.users.size(); ++i) {
        const detail::Scenario::User& user = parsed.users[i];
        {
            Use use(users.get());
            if (!use.Int(1, static_cast<sqlite3_int64>(i + 1))
                     .Text(2, user.name)
                     .Int(3, user.uid)
                     .Run()) {
                return fail("users");
            }
        }
        // No seq is given, so SQLite numbers the memberships in the order of insertion. A group
        // listed twice for one user breaks UNIQUE(uid, gid) and fails the load.
        for (unsigned int gid : user.gids) {
            Use use(members.get());
            if (!use.Int(1, user.uid).Int(2, gid).Run()) {
                return fail("memberships");
            }
        }
    }
    for (size_t i = 0; i < parsed.volumes.size(); ++i) {
        const detail::VolumeRow& volume = parsed.volumes[i];
        Use use(volumes.get());
        if (!use.Int(1, static_cast<sqlite3_int64>(i + 1))
                 .Int(2, volume.number)
                 .Int(3, volume.location)
                 .Int(4, volume.kind)
                 .Text(5, volume.text)
                 .Int(6, volume.mounted ? 1 : 0)
                 .Text(7, volume.mountPath)
                 .Int(8, volume.quota ? 1 : 0)
                 .Run()) {
            return fail("volumes");
        }
    }
    for (size_t i = 0; i < parsed.shares.size(); ++i) {
        const detail::ShareRow& share = parsed.shares[i];
        Use use(shares.get());
        if (!use.Int(1, static_cast<sqlite3_int64>(i + 1))
                 .Text(2, share.name)
                 .Text(3, share.description)
                 .Text(4, share.volume)
                 .Run()) {
            return fail("shares");
        }
    }
    // The target is stored as it stands, so it must already have the form that targetKey makes, or
    // the quota reads would not find the row.
    for (const detail::Scenario::Quota& quota : parsed.userQuotas) {
        Use use(userQuotas.get());
        if (!use.Text(1, quota.target)
                 .Int(2, quota.id)
                 .Int(3, detail::toStored(quota.quota))
                 .Int(4, detail::toStored(quota.usage))
                 .Run()) {
            return fail("user_quotas");
        }
    }
    for (const detail::Scenario::Quota& quota : parsed.groupQuotas) {
        Use use(groupQuotas.get());
        if (!use.Text(1, quota.target)
                 .Int(2, quota.id)
                 .Int(3, detail::toStored(quota.quota))
                 .Run()) {
            return fail("group_quotas");
        }
    }
    // Saved in the same transaction, so the stored faults always belong to the stored scenario.
    if (!detail::saveFaults(c, parsed.faultsSource)) {
        return fail("faults");
    }
    if (!transaction.Commit()) {
        return fail("commit");
    }
    // The faults take effect in the process only after the commit; a failed load leaves the former
    // ones in force.
    detail::InstallFaults(std::move(parsed.faults), parsed.faultsSource);
    return true;
}

namespace {

// Runs a query and hands each row to a callback.
template <class Row>
bool eachRow(sqlite3* db, const char* sql, Row&& row) {
    detail::Prepared statement;
    if (!statement.Prepare(db, sql)) {
        return false;
    }
    int rc;
    // The callback sees the statement on its current row and must copy what it keeps, as the next
    // step invalidates it. False means that the query failed, perhaps after some rows had been
    // handed over.
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        row(statement.get());
    }
    return rc == SQLITE_DONE;
}

// A quota entry of the columns target, id and quota: the account by name,
// or by id where the store has no account of that id; the target
// "volume:PATH" or "share:NAME" as the member "volume" or "share".
Json::Value quotaEntry(sqlite3_stmt* s, const std::map<unsigned int, std::string>& names,
                       const char* nameKey, const char* idKey) {
    Json::Value quota(Json::objectValue);
    const unsigned int id = detail::idColumn(s, 1);
    auto name = names.find(id);
    if (name != names.end()) {
        quota[nameKey] = name->second;
    } else {
        quota[idKey] = id;
    }
    // Split at the first colon only, so later ones stay in the key: "share:docs" gives the member
    // "share" with "docs", and "volume:/a:b" gives "volume" with "/a:b".
    const std::string target = detail::textColumn(s, 0);
    const size_t colon = target.find(':');
    quota[target.substr(0, colon)] = target.substr(colon + 1);
    quota["quota"] = Json::UInt64(detail::fromStored(sqlite3_column_int64(s, 2)));
    return quota;
}

}  // namespace

Json::Value ExportScenario() {
    Json::Value scenario(Json::objectValue);
    Connection* c = nullptr;
    const std::shared_ptr<detail::SqliteStore> store = openedStore(&c, nullptr);
    if (!store) {
        return scenario;
    }
    sqlite3* db = c->db;
    // One read transaction, so that the parts agree with each other.
    const bool ownTransaction = sqlite3_get_autocommit(db) != 0;
    // In a unit of work the reads already share one transaction; a BEGIN would fail there, and the
    // COMMIT at the end would commit the unit too early.
    if (ownTransaction) {
        detail::exec(db, "BEGIN", nullptr);
    }
    using detail::textColumn;
    // The order of the queries matters: groups fill groupNames, which the memberships need, and
    // memberships fill memberOf, which the users need. The quotas come last because quotaEntry
    // looks up both name maps.
    std::map<unsigned int, std::string> groupNames;
    std::map<unsigned int, std::string> userNames;
    Json::Value groups(Json::arrayValue);
    eachRow(db, "SELECT name, gid FROM groups ORDER BY seq", [&](sqlite3_stmt* s) {
        Json::Value group(Json::objectValue);
        group["name"] = textColumn(s, 0);
        group["gid"] = static_cast<Json::UInt>(sqlite3_column_int64(s, 1));
        groupNames[group["gid"].asUInt()] = group["name"].asString();
        groups.append(group);
    });
    std::map<unsigned int, Json::Value> memberOf;
    eachRow(db, "SELECT uid, gid FROM memberships ORDER BY seq", [&](sqlite3_stmt* s) {
        const unsigned int uid = static_cast<unsigned int>(sqlite3_column_int64(s, 0));
        const unsigned int gid = static_cast<unsigned int>(sqlite3_column_int64(s, 1));
        Json::Value& list = memberOf[uid];
        // A uid seen for the first time gets a null value from the map, which is made an array
        // before the append.
        if (list.isNull()) {
            list = Json::Value(Json::arrayValue);
        }
        list.append(groupNames[gid]);
    });
    Json::Value users(Json::arrayValue);
    eachRow(db, "SELECT name, uid FROM users ORDER BY seq", [&](sqlite3_stmt* s) {
        Json::Value user(Json::objectValue);
        user["name"] = textColumn(s, 0);
        const unsigned int uid = static_cast<unsigned int>(sqlite3_column_int64(s, 1));
        user["uid"] = uid;
        userNames[uid] = user["name"].asString();
        // A user in no group gets an empty array, not null.
        user["groups"] = memberOf.count(uid) ? memberOf[uid] : Json::Value(Json::arrayValue);
        users.append(user);
    });
    Json::Value volumes(Json::arrayValue);
    eachRow(db,
            "SELECT number, location, kind, text, mount_path, mounted, quota FROM volumes "
            "ORDER BY seq",
            [&](sqlite3_stmt* s) {
                Json::Value volume(Json::objectValue);
                volume["number"] = sqlite3_column_int(s, 0);
                volume["location"] = sqlite3_column_int(s, 1);
                volume["kind"] = sqlite3_column_int(s, 2);
                volume["text"] = textColumn(s, 3);
                volume["mount_path"] = textColumn(s, 4);
                volume["mounted"] = sqlite3_column_int(s, 5) != 0;
                volume["quota"] = sqlite3_column_int(s, 6) != 0;
                volumes.append(volume);
            });
    Json::Value shares(Json::arrayValue);
    eachRow(db, "SELECT name, description, volume FROM shares ORDER BY seq", [&](sqlite3_stmt* s) {
        Json::Value share(Json::objectValue);
        share["name"] = textColumn(s, 0);
        share["description"] = textColumn(s, 1);
        share["volume"] = textColumn(s, 2);
        shares.append(share);
    });
    Json::Value userQuotas(Json::arrayValue);
    eachRow(db, "SELECT target, uid, quota, usage FROM user_quotas ORDER BY target, uid",
            [&](sqlite3_stmt* s) {
                Json::Value quota = quotaEntry(s, userNames, "user", "uid");
                // quotaEntry reads columns 0 to 2; usage is the extra column 3 that group quotas
                // do not have.
                quota["usage"] = Json::UInt64(detail::fromStored(sqlite3_column_int64(s, 3)));
                userQuotas.append(quota);
            });
    Json::Value groupQuotas(Json::arrayValue);
    eachRow(
        db, "SELECT target, gid, quota FROM group_quotas ORDER BY target, gid",
        [&](sqlite3_stmt* s) { groupQuotas.append(quotaEntry(s, groupNames, "group", "gid")); });
    scenario["users"] = users;
    scenario["groups"] = groups;
    scenario["volumes"] = volumes;
    scenario["shares"] = shares;
    scenario["user_quotas"] = userQuotas;
    scenario["group_quotas"] = groupQuotas;
    // Taken from the faults in force in the process, not from the settings table.
    scenario["faults"] = detail::FaultsInForce();
    if (ownTransaction) {
        detail::exec(db, "COMMIT", nullptr);
    }
    return scenario;
}

bool SetFaults(const Json::Value& faults, std::string* error) {
    std::vector<detail::Fault> parsed;
    // Checked before anything is saved or installed, so an invalid list leaves the present faults
    // as they are.
    if (!detail::ParseFaults(faults, "faults", &parsed, error)) {
        return false;
    }
    const Json::Value source = faults.isNull() ? Json::Value(Json::arrayValue) : faults;
    Connection* c = nullptr;
    const std::shared_ptr<detail::SqliteStore> store = openedStore(&c, nullptr);
    // Saved first and installed afterwards, so a failed save leaves the old faults in force. With
    // no store open the faults are installed for the process alone.
    if (store && !detail::saveFaults(c, source)) {
        if (error) {
            *error = std::string("cannot store the faults: ") + sqlite3_errmsg(c->db);
        }
        return false;
    }
    detail::InstallFaults(std::move(parsed), source);
    return true;
}

void ClearFaults() {
    Connection* c = nullptr;
    // The saved list is emptied as well, so the faults do not return when the store is next
    // opened. Without a store only those in force are cleared.
    if (const std::shared_ptr<detail::SqliteStore> store = openedStore(&c, nullptr)) {
        detail::saveFaults(c, Json::Value(Json::arrayValue));
    }
    detail::InstallFaults({}, Json::Value(Json::arrayValue));
}

bool BeginUnit(std::string* error) {
    // The shared pointer keeps the backend alive during the call even if the store is closed
    // meanwhile. With the SQLite store the unit belongs to the calling thread's connection, so the
    // same thread must commit it or roll it back.
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    if (!backend) {
        if (error) {
            *error = "no store is open";
        }
        return false;
    }
    return backend->BeginUnit(error);
}

bool CommitUnit(std::string* error) {
    // The backend is looked up afresh and not remembered from BeginUnit. If another store was
    // opened in between, its connection has no unit open and the commit is refused.
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    if (!backend) {
        if (error) {
            *error = "the store was closed during the call";
        }
        return false;
    }
    return backend->CommitUnit(error);
}

void RollbackUnit() {
    if (const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend()) {
        backend->RollbackUnit();
    }
}

void BeginReading() {
    // Without a backend nothing happens. With the SQLite store the read transaction sits on the
    // calling thread's connection, so EndReading must be called on the same thread.
    if (detail::Backend* backend = detail::BackendForCall()) {
        backend->BeginReading();
    }
}

void EndReading() {
    if (detail::Backend* backend = detail::BackendForCall()) {
        backend->EndReading();
    }
}

}  // namespace services
}  // namespace zirk
