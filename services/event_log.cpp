// The event-log table: what is written, how it is read back.
#include "services/event_log.h"

#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {

// Writes log entries as rows of one SQLite table and turns rows back into JSON. The free functions
// work on a connection or prepared insert that the caller supplies; EventLogFile owns a connection
// and an insert of its own and takes its mutex around them in Append, Read, ReadPage, Last, Defer
// and Flush. Open has to create the table before it prepares the insert. Both readers pass their
// rows to eventEntry, which goes by column position, so their column lists must keep the same
// order.
const char kEventLogTable[] = R"sql(
CREATE TABLE IF NOT EXISTS event_log(
    id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, category INTEGER NOT NULL,
    level INTEGER NOT NULL, event_id INTEGER NOT NULL, account TEXT, old_text TEXT,
    new_text TEXT, target TEXT);
)sql";

// The id is left out so that SQLite assigns it. With AUTOINCREMENT ids rise and are not reused
// after a deletion, which lets a reader pass the last id it saw as afterId.
const char kInsertEventSql[] =
    "INSERT INTO event_log(time, category, level, event_id, account, old_text, new_text, target) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

namespace {

const int kBusyTimeoutMs = 5000;

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive the call. A
// null text is stored as SQL NULL, distinct from an empty string.
bool bindText(sqlite3_stmt* statement, int index, const char* text) {
    return (text ? sqlite3_bind_text(statement, index, text, -1, SQLITE_TRANSIENT)
                 : sqlite3_bind_null(statement, index)) == SQLITE_OK;
}

}  // namespace

bool InsertEvent(sqlite3_stmt* insert, int category, int level, unsigned int eventId,
                 const char* account, const char* oldText, const char* newText,
                 const char* target) {
    // The chain stops at the first bind that fails. The event id is bound as 64 bits, so
    // 4294967295 is stored as that number and not as -1.
    const bool bound =
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(time(nullptr))) == SQLITE_OK &&
        sqlite3_bind_int64(insert, 2, category) == SQLITE_OK &&
        sqlite3_bind_int64(insert, 3, level) == SQLITE_OK &&
        sqlite3_bind_int64(insert, 4, eventId) == SQLITE_OK && bindText(insert, 5, account) &&
        bindText(insert, 6, oldText) && bindText(insert, 7, newText) && bindText(insert, 8, target);
    // An INSERT gives no rows, so SQLITE_DONE is its success. After a failed bind the step is
    // skipped and no partly filled row is written.
    const bool written = bound && sqlite3_step(insert) == SQLITE_DONE;
    // Runs on failure too: a stepped statement takes new bindings only after a reset. The reset
    // keeps the old bindings, so they are cleared separately.
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return written;
}

namespace {

Json::Value eventEntry(sqlite3_stmt* statement) {
    auto text = [&](int column) {
        // The text is fetched before its byte count, because this call may convert the value and
        // the count must fit the result. SQL NULL becomes JSON null.
        const unsigned char* value = sqlite3_column_text(statement, column);
        return value ? Json::Value(std::string(
                           reinterpret_cast<const char*>(value),
                           static_cast<size_t>(sqlite3_column_bytes(statement, column))))
                     : Json::Value();
    };
    Json::Value entry(Json::objectValue);
    entry["id"] = Json::Int64(sqlite3_column_int64(statement, 0));
    entry["time"] = Json::Int64(sqlite3_column_int64(statement, 1));
    entry["category"] = sqlite3_column_int(statement, 2);
    entry["level"] = sqlite3_column_int(statement, 3);
    // Read as 64 bits and then narrowed, the reverse of the widening in InsertEvent.
    entry["event_id"] = static_cast<Json::UInt>(sqlite3_column_int64(statement, 4));
    entry["account"] = text(5);
    entry["old"] = text(6);
    entry["new"] = text(7);
    entry["target"] = text(8);
    return entry;
}

// One prepared statement, finalized on every path.
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Gives a null Statement when the SQL cannot be prepared, so callers test it before use;
// unique_ptr does not run its deleter on null.
Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    return Statement(statement, sqlite3_finalize);
}

}  // namespace

// afterId is exclusive, so 0 gives the whole table. An empty array stands for no later entries as
// well as for a query that could not be prepared.
Json::Value ReadEvents(sqlite3* db, long long afterId) {
    Json::Value entries(Json::arrayValue);
    const Statement statement =
        prepare(db,
                "SELECT id, time, category, level, event_id, account, old_text, new_text, target "
                "FROM event_log WHERE id > ?1 ORDER BY id");
    if (!statement) {
        return entries;
    }
    sqlite3_bind_int64(statement.get(), 1, afterId);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        entries.append(eventEntry(statement.get()));
    }
    return entries;
}

// matching counts what the filter lets through, without the id bounds or the limit. With ids 1 to
// 10, no filter, afterId 0, beforeId 8 and limit 3, the query finds 7, 6, 5; the result is 5, 6, 7
// and matching is 10.
Json::Value ReadEventPage(sqlite3* db, const EventFilter& filter, long long* matching) {
    Json::Value entries(Json::arrayValue);
    *matching = 0;
    // A filter left out is bound as NULL, which lets every entry through.
    const std::string where =
        " FROM event_log WHERE (?1 IS NULL OR account = ?1) AND "
        "(?2 IS NULL OR target = ?2 OR target = ?3)";
    const auto bindFilter = [&](sqlite3_stmt* statement) {
        const auto bind = [statement](int index, const std::string* text) {
            if (text) {
                sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(statement, index);
            }
        };
        bind(1, filter.account.empty() ? nullptr : &filter.account);
        const std::string* first = filter.targets.empty() ? nullptr : &filter.targets[0];
        bind(2, first);
        // A single target is bound twice, so the second comparison adds nothing. With no target
        // both are NULL and the condition passes.
        bind(3, filter.targets.size() > 1 ? &filter.targets[1] : first);
    };
    const Statement count = prepare(db, "SELECT COUNT(*)" + where);
    const Statement page = prepare(
        db, "SELECT id, time, category, level, event_id, account, old_text, new_text, target" +
                where + " AND id > ?4 AND id < ?5 ORDER BY id DESC LIMIT ?6");
    if (!count || !page) {
        return entries;
    }
    bindFilter(count.get());
    if (sqlite3_step(count.get()) == SQLITE_ROW) {
        *matching = sqlite3_column_int64(count.get(), 0);
    }
    bindFilter(page.get());
    sqlite3_bind_int64(page.get(), 4, filter.afterId);
    // A beforeId of 0 or less means no upper bound; the largest 64-bit value takes its place.
    sqlite3_bind_int64(
        page.get(), 5,
        filter.beforeId > 0 ? filter.beforeId : std::numeric_limits<sqlite3_int64>::max());
    sqlite3_bind_int64(page.get(), 6, filter.limit);
    // LIMIT must cut a descending order to keep the newest entries; the loop below then restores
    // oldest first.
    std::vector<Json::Value> newestFirst;
    while (sqlite3_step(page.get()) == SQLITE_ROW) {
        newestFirst.push_back(eventEntry(page.get()));
    }
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
        entries.append(std::move(*it));
    }
    return entries;
}

// MAX over an empty table is NULL, which COALESCE turns into 0. A failed query gives 0 as well.
long long LastEvent(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    long long last = 0;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(id), 0) FROM event_log", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        last = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return last;
}

std::unique_ptr<EventLogFile> EventLogFile::Open(const std::string& path, std::string* error) {
    std::unique_ptr<EventLogFile> log(new EventLogFile);
    // The message is built while log still holds the connection, since sqlite3_errmsg reads from
    // it. Returning null then lets log's destructor close whatever was opened.
    auto fail = [&](const std::string& what) {
        if (error) {
            *error = "cannot open the event log " + path + " (" + what +
                     "): " + (log->db_ ? sqlite3_errmsg(log->db_) : "out of memory");
        }
        return nullptr;
    };
    // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ must be held for each
    // use of db_ once the log is shared.
    if (sqlite3_open_v2(path.c_str(), &log->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail("open");
    }
    sqlite3_busy_timeout(log->db_, kBusyTimeoutMs);
    sqlite3_stmt* mode = nullptr;
    const bool wal =
        sqlite3_prepare_v2(log->db_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) == "wal";
    sqlite3_finalize(mode);
    if (!wal) {
        return fail("WAL mode");
    }
    if (sqlite3_exec(log->db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(log->db_, kEventLogTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("table");
    }
    if (sqlite3_prepare_v3(log->db_, kInsertEventSql, -1, SQLITE_PREPARE_PERSISTENT, &log->insert_,
                           nullptr) != SQLITE_OK) {
        return fail("prepare");
    }
    return log;
}

// The statement goes first, as sqlite3_close refuses a connection that still has one. Both calls
// accept null, which a partly completed Open leaves behind.
EventLogFile::~EventLogFile() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

// The lock also keeps one entry's bindings in the shared insert_ from mixing with another's.
int EventLogFile::Append(int category, int level, unsigned int eventId, const char* account,
                         const char* oldText, const char* newText, const char* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    return InsertEvent(insert_, category, level, eventId, account, oldText, newText, target)
               ? 0
               : kErrStore;
}

Json::Value EventLogFile::Read(long long afterId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadEvents(db_, afterId);
}

Json::Value EventLogFile::ReadPage(const EventFilter& filter, long long* matching) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadEventPage(db_, filter, matching);
}

long long EventLogFile::Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return LastEvent(db_);
}

// In WAL mode NORMAL leaves out the sync after each commit that FULL makes.
int EventLogFile::Defer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK
               ? 0
               : kErrStore;
}

int EventLogFile::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A checkpoint syncs the log file first, and with it every entry since
    // Defer.
    const bool synced = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr,
                                                  nullptr) == SQLITE_OK;
    // FULL is restored even when the checkpoint failed, so later appends sync again; 0 needs both
    // steps to succeed.
    const bool full =
        sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
    return synced && full ? 0 : kErrStore;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
