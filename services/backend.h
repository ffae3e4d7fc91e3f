// The one interface behind the services operations: what a backend answers
// about accounts, volumes, shares, quotas and the event log. Counting,
// faults, the trace, the error state and the record accounting are done once
// above it (operations.cpp, call_bookkeeping.cpp); a backend only answers. Each
// backend is a file of its own and is chosen once, when the services open.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {

struct UserRow {
    std::string name;
    unsigned int uid = 0;
};
struct GroupRow {
    std::string name;
    unsigned int gid = 0;
};
struct VolumeRow {
    int number = 0;
    int location = 0;
    int kind = 0;
    std::string text;
    bool mounted = true;
    std::string mountPath;
    bool quota = true;
};
struct ShareRow {
    std::string name;
    std::string description;
    std::string volume;
};

// A quota target: a volume by mount path or a share by name.
struct Target {
    bool share = false;
    std::string key;
};

// Every function returns 0 or an error code of ErrorCode; outputs are filled
// only on success. Every one may be called from several threads at once.
class Backend {
  public:
    virtual ~Backend() = default;

    virtual int FindUser(const char* name, UserRow* row) = 0;
    virtual int FindGroup(const char* name, GroupRow* row) = 0;
    // A user's groups are the backend's business: ReadUserQuota's group
    // limit is the smallest non-zero quota among them.
    virtual int Volumes(std::vector<VolumeRow>* rows) = 0;
    virtual int ShareNames(const char* mountPath, std::vector<std::string>* names) = 0;
    virtual int FindShare(const char* name, ShareRow* row) = 0;
    // groupLimit may be null: then the groups are not read.
    virtual int ReadUserQuota(const Target& target, unsigned int uid, uint64_t* limit,
                              uint64_t* usage, uint64_t* groupLimit) = 0;
    // With several gids (single false), the smallest non-zero quota among
    // them, 0 for none.
    virtual int ReadGroupQuota(const Target& target, const std::vector<unsigned int>& gids,
                               bool single, uint64_t* limit) = 0;
    // Returns only once the change is durable.
    virtual int WriteUserQuota(const Target& target, unsigned int uid, uint64_t mb) = 0;
    virtual int WriteGroupQuota(const Target& target, unsigned int gid, uint64_t mb) = 0;
    virtual int AppendEvent(int category, int level, unsigned int eventId, const char* account,
                            const char* oldText, const char* newText, const char* target) = 0;

    // For the host, not the module: the names of the accounts a page may
    // offer, each list in byte order.
    virtual int AccountNames(std::vector<std::string>* users, std::vector<std::string>* groups) = 0;
    // The event log as EventLog() of store_control.h gives it.
    virtual Json::Value EventLog(long long afterId) = 0;
    virtual long long LastEventId() = 0;
    // A page of it as EventLogPage() of store_control.h gives it.
    virtual Json::Value EventLogPage(const EventFilter& filter, long long* matching) = 0;

    // The unit of work of one call that changes state, on the calling
    // thread (BeginUnit of store_control.h says what it promises). False,
    // with the reason, when it cannot be opened or its changes not kept.
    virtual bool BeginUnit(std::string* error) = 0;
    virtual bool CommitUnit(std::string* error) = 0;
    virtual void RollbackUnit() = 0;
    // Around a call that only reads (BeginReading of store_control.h).
    virtual void BeginReading() {}
    virtual void EndReading() {}
};

// The backend the services work on; null when none is open. A caller keeps
// the one it got for the whole of its call, so closing never pulls it away
// from under a call in flight.
std::shared_ptr<Backend> CurrentBackend();
// The backend for one services call on the calling thread, null when none
// is open: the thread keeps it alive until its next call after another
// backend is installed, or until it ends. No lock is taken while the
// backend in force stays.
Backend* BackendForCall();
// Replaces the backend in force (null: none).
void InstallBackend(std::shared_ptr<Backend> backend);

}  // namespace detail
}  // namespace services
}  // namespace zirk
