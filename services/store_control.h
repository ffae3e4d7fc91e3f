// Control of the storage services stand-in, for the host program and tests:
// which store the services work on, what is in it, which calls fail, and what
// one request asked of the services and left unreleased.
//
// The services operations of platform/services.h work on the one store that
// is open in the process. Everything here is safe to call from several threads.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace zirk {
namespace services {

// Error codes that TALIXErrGet reports after a failed services call.
enum ErrorCode : int {
    kErrBadArgument = 0x0E01,    // null or malformed argument
    kErrNotFound = 0x0E02,       // no such user, group or share
    kErrNoSuchVolume = 0x0E03,   // no volume at that mount path
    kErrQuotaDisabled = 0x0E04,  // quota write on a volume whose quota flag is 0
    kErrStore = 0x0E05,          // the SQLite store failed
    kErrNoStore = 0x0E06,        // no store is open
    kErrNotSupported = 0x0E07,   // not supported here (the system backend)
    kErrSystemCall = 0x0E08,     // a system call failed; the file text says which, with errno
    kErrInjected = 0x0E0F,       // a fault without "error" fired
};

// Opens the process-wide store: a SQLite file, created if missing, or an
// in-memory store for "" or ":memory:". Closes the store that was open.
// False, with a message in *error, when the file cannot be opened.
bool OpenStore(const std::string& path, std::string* error);
void CloseStore();
bool IsStoreOpen();
// {"path", "memory", "journal_mode", "synchronous", "busy_timeout_ms"} of the
// open store; null when none is open.
Json::Value StoreSettings();

// A unit of work on the calling thread, for one call that changes state:
// the store changes the thread makes from BeginUnit to CommitUnit are kept
// together or not at all, and a quota change is kept only with its
// event-log entry. Other threads read what was committed last. A unit does
// not nest. False, with the reason, when no unit can be opened (no store,
// the store's file deleted or replaced since it was opened, the store
// failing) or when its changes could not be kept; a unit that fails to
// commit keeps nothing.
bool BeginUnit(std::string* error);
bool CommitUnit(std::string* error);
void RollbackUnit();
// Around a call that only reads, on the calling thread: one view of the
// store for the whole call (one read transaction on the SQLite store, which
// holds back no writer in WAL mode), and far fewer locks taken than one per
// statement. Nothing on the system backend.
void BeginReading();
void EndReading();

// Opens the system backend instead of a store: the accounts of the system
// (NSS), the volumes and shares of the configuration file, kernel quotas.
// The event log is the configuration's "event_log", else the path that
// defaultEventLog gives (asked only then; false from it is a failure with its
// message). False, with a message in *error, when the configuration is
// refused or the event log cannot be opened. Closed by CloseStore.
bool OpenSystem(const std::string& configFile,
                bool (*defaultEventLog)(std::string* path, std::string* error), std::string* error);
// Whether the process may read and set other users' quotas (CAP_SYS_ADMIN).
bool HasQuotaPrivilege();

// For the host's page, on either backend: {"users": [...], "groups": [...]},
// the names of the accounts (the system's within the configured id range),
// each list in byte order; and [{"mount_path", "mounted", "quota", "kind"}]
// per volume in enumeration order. Null when nothing is open or the backend
// failed.
Json::Value AccountNames();
Json::Value VolumeStates();

// Replaces the whole content of the open store (accounts, volumes, shares,
// quotas and faults; the event log is kept) with a scenario, all or nothing.
// A scenario that is not valid is refused with a message naming the entry.
bool LoadScenario(const Json::Value& scenario, std::string* error);
// The content of the open store, as a scenario that LoadScenario accepts.
Json::Value ExportScenario();

// Replaces the faults in force with the list given (the scenario's "faults").
bool SetFaults(const Json::Value& faults, std::string* error);
void ClearFaults();

// Event-log entries with an id above afterId, oldest first, each
// {"id", "time", "category", "level", "event_id", "account", "old", "new",
// "target"}.
Json::Value EventLog(long long afterId = 0);
long long LastEventId();

// Which entries of the event log to read: those with an id between afterId
// and beforeId (0: no bound), of one account and of up to two target texts
// ("" and empty: any), the newest limit of them.
struct EventFilter {
    long long afterId = 0;
    long long beforeId = 0;
    std::string account;
    std::vector<std::string> targets;
    long long limit = 100;
};
// The entries the filter selects, oldest first; *matching is how many the
// account and target filters let through, whatever the ids.
Json::Value EventLogPage(const EventFilter& filter, long long* matching);

// The bookkeeping of one request on the calling thread, from construction to
// destruction: the ordinals that faults count, the trace of the calls made,
// and the records and lists handed out and taken back. Scopes do not nest.
class RequestScope {
  public:
    explicit RequestScope(bool trace);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    // [{"op": NAME, "args": [...], "result": R}, ...] in call order; empty
    // without trace.
    Json::Value Calls() const;
    // Records and lists handed out during the scope and not yet released.
    int Unreleased() const;
    // One text per accounting fault: a double free, a free of something not
    // handed out, a record left unreleased.
    Json::Value Problems() const;

    struct State;

  private:
    State* state_;
};

// Records and lists handed out (inside or outside any scope) and not yet
// released, and the accounting faults of calls made outside any scope.
int OutstandingRecords();
Json::Value UnscopedProblems();

}  // namespace services
}  // namespace zirk
