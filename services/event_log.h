// The event log's table and its reader, the same in the SQLite store and in
// the system backend's own file.
#pragma once

#include <json/json.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {

extern const char kEventLogTable[];
// Binds time, category, level, event id, account, old text, new text, target.
extern const char kInsertEventSql[];

// Runs a prepared kInsertEventSql with the entry; resets it after. True when
// it is written.
bool InsertEvent(sqlite3_stmt* insert, int category, int level, unsigned int eventId,
                 const char* account, const char* oldText, const char* newText, const char* target);
// Entries with an id above afterId, oldest first, as EventLog() gives them.
Json::Value ReadEvents(sqlite3* db, long long afterId);
// The page EventLogPage() of store_control.h gives.
Json::Value ReadEventPage(sqlite3* db, const EventFilter& filter, long long* matching);
long long LastEvent(sqlite3* db);

// An event log in a SQLite file of its own (WAL, synchronous=FULL): an entry
// is on disk when Append returns.
class EventLogFile {
  public:
    static std::unique_ptr<EventLogFile> Open(const std::string& path, std::string* error);
    ~EventLogFile();
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    // 0 or kErrStore.
    int Append(int category, int level, unsigned int eventId, const char* account,
               const char* oldText, const char* newText, const char* target);
    Json::Value Read(long long afterId);
    Json::Value ReadPage(const EventFilter& filter, long long* matching);
    long long Last();
    // While deferred, an entry is in the file's log when Append returns (a
    // process that dies keeps it) and reaches the disk with Flush, once for
    // many entries. 0 or kErrStore.
    int Defer();
    int Flush();

  private:
    EventLogFile() = default;

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace detail
}  // namespace services
}  // namespace zirk
