// The per-thread error state, faults on demand, the request scope with its
// trace, and the accounting of records handed out.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/services.h"
#include "services/internal.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// One thread's last error. file points either at the text SetError was given, which is not copied
// and so has to outlive the state, or at ownFile in this same struct. It is not null: a null
// argument becomes the empty string.
struct ErrorState {
    int code = 0;
    const char* file = "";
    int line = 0;
    char ownFile[256] = {0};  // TALIXErrSetEx copies its caller's text here
};
thread_local ErrorState tError;
// What a backend said about the system call that failed, for the next error
// the thread records.
thread_local std::string tSystemCallText;

// Info indexes this table with the numeric value of an Op, so the rows have to stand in the order
// of that enum. The assertion below compares the number of rows, not their order. The last field
// marks the lookups, the operations that accept the effect "no_record".
const OpInfo kOps[] = {
    {"ZIRKUserGet", ResultKind::kInt, true},
    {"ZIRKUserAlloc", ResultKind::kInt, false},
    {"ZIRKUserFree", ResultKind::kVoid, false},
    {"ZIRKGroupGet", ResultKind::kInt, true},
    {"ZIRKGroupAlloc", ResultKind::kInt, false},
    {"ZIRKGroupFree", ResultKind::kVoid, false},
    {"ZIRKGroupGetGID", ResultKind::kInt, false},
    {"ZIRKMountVolInfoEnum", ResultKind::kPointer, false},
    {"ZIRKMountVolInfoFree", ResultKind::kVoid, false},
    {"ZIRKMountVolInfoSearch", ResultKind::kInt, false},
    {"ToUIVolumeStr", ResultKind::kText, false},
    {"ZIRKShareEnumByMntPathAndEnumType", ResultKind::kInt, false},
    {"ZIRKShareGet", ResultKind::kInt, true},
    {"ZIRKShareFree", ResultKind::kVoid, false},
    {"ZIRKQuotaUsrQuotaGet", ResultKind::kInt, false},
    {"ZIRKQuotaGrpQuotaGet", ResultKind::kInt, false},
    {"ZIRKQuotaUsrQuotaSet", ResultKind::kInt, false},
    {"ZIRKQuotaGrpQuotaSet", ResultKind::kInt, false},
    {"ZIRKUnitTrans", ResultKind::kFloat, false},
    {"TALIXSzListAlloc", ResultKind::kPointer, false},
    {"TALIXSzListRemoveAll", ResultKind::kVoid, false},
    {"TALIXSzListGet", ResultKind::kPointer, false},
    {"TALIXSzListFree", ResultKind::kVoid, false},
    {"TALIXErrGet", ResultKind::kInt, false},
    {"TALIXErrorGetFile", ResultKind::kPointer, false},
    {"TALIXErrorGetLine", ResultKind::kInt, false},
    {"TALIXErrSetEx", ResultKind::kVoid, false},
    {"ZIRKLogSet1", ResultKind::kInt, false},
};
static_assert(sizeof(kOps) / sizeof(kOps[0]) == static_cast<size_t>(Op::kCount),
              "one row per operation");

}  // namespace

// Records an error for the calling thread, replacing the one before. The pointer is kept as it is,
// except when a system call's text has to be added: then the combined text is built in ownFile and
// file is pointed there.
void SetError(int code, const char* file, int line) {
    tError.code = code;
    tError.file = file ? file : "";
    tError.line = line;
    // The pending text is used up by the next error whatever its code, but shown only with
    // kErrSystemCall. Otherwise the text of one failed system call could turn up later beside an
    // unrelated one. A combined text over 255 characters is cut.
    if (!tSystemCallText.empty()) {
        if (code == kErrSystemCall) {
            snprintf(tError.ownFile, sizeof tError.ownFile, "%s (%s)", tError.file,
                     tSystemCallText.c_str());
            tError.file = tError.ownFile;
        }
        tSystemCallText.clear();
    }
}

// Stores the text for the SetError that follows on this thread and returns the code to go with it,
// so a backend can keep the reason and return the failure in one statement.
int SystemCallFailed(std::string text) {
    tSystemCallText = std::move(text);
    return kErrSystemCall;
}

const OpInfo& Info(Op op) {
    return kOps[static_cast<int>(op)];
}

// Finds an operation by its table name. On false *op is left as it was.
bool FindOp(const std::string& name, Op* op) {
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
        if (name == kOps[i].name) {
            *op = static_cast<Op>(i);
            return true;
        }
    }
    // The one operation that also answers to a qualified C++ name; both spellings give the same
    // Op.
    if (name == "ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr") {
        *op = Op::kToUIVolumeStr;
        return true;
    }
    return false;
}

// Equality for fault arguments, by value rather than by JSON type: a signed 5, an unsigned 5 and
// 5.0 are all equal. Booleans are kept out of the number rule, so true does not equal 1. Arrays
// and objects are compared by the same rule at every depth.
bool SameValue(const Json::Value& a, const Json::Value& b) {
    if (a.isNumeric() && b.isNumeric() && !a.isBool() && !b.isBool()) {
        const bool aWhole = a.isInt64() || a.isUInt64();
        const bool bWhole = b.isInt64() || b.isUInt64();
        // Two integers are compared as integers, because a double cannot tell large neighbours
        // apart: 9007199254740992 and 9007199254740993 would become the same double.
        if (a.type() != Json::realValue && b.type() != Json::realValue && aWhole && bWhole) {
            if (a.isInt64() && b.isInt64()) {
                return a.asInt64() == b.asInt64();
            }
            if (a.isUInt64() && b.isUInt64()) {
                return a.asUInt64() == b.asUInt64();
            }
            // Here one value is negative and the other is above the signed 64-bit range, so they
            // share no common type and cannot be equal.
            return false;
        }
        // At least one side is a real number, so both are compared as doubles.
        return a.asDouble() == b.asDouble();
    }
    if (a.isArray() && b.isArray()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
            if (!SameValue(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.isObject() && b.isObject()) {
        if (a.size() != b.size()) {
            return false;
        }
        // With the sizes equal, finding each key of a in b is enough to prove that the key sets
        // are the same.
        for (const std::string& key : a.getMemberNames()) {
            if (!b.isMember(key) || !SameValue(a[key], b[key])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// One installed list of faults, shared by the calls that took a snapshot of it. The list, its
// source and its generation do not change after construction; the counters do, and are atomic
// because calls outside any scope may come from several threads.
class FaultSet {
  public:
    // unscopedCounts_ is sized from the member faults_, not from the parameter, which has been
    // moved from by then. This depends on faults_ being declared before it.
    FaultSet(std::vector<Fault> faults, Json::Value source, uint64_t generation)
        : faults_(std::move(faults)),
          source_(std::move(source)),
          generation_(generation),
          unscopedCounts_(faults_.size()) {}

    const std::vector<Fault>& faults() const { return faults_; }
    const Json::Value& source() const { return source_; }
    uint64_t generation() const { return generation_; }
    bool empty() const { return faults_.empty(); }
    // Only a fault with "args" looks at the arguments, and only on its op.
    bool WantsArgs(Op op) const {
        // A fault by call ordinal is skipped because its match depends on the position of the call
        // alone.
        for (const Fault& fault : faults_) {
            if (!fault.byCall && fault.op == op && !fault.args.isNull()) {
                return true;
            }
        }
        return false;
    }
    // Both counters are raised before they are returned, so the first call is number 1, as in the
    // "call" and "nth" lists.
    long long NextUnscopedCall() { return ++unscopedCalls_; }
    long long CountUnscoped(size_t index) { return ++unscopedCounts_[index]; }

  private:
    std::vector<Fault> faults_;
    Json::Value source_;
    uint64_t generation_;
    std::atomic<long long> unscopedCalls_{0};
    std::vector<std::atomic<long long>> unscopedCounts_;
};

namespace {

// Guards gFaults and gFaultGeneration. gAnyFaults repeats whether a set is installed, so that a
// call with no faults in force does not take the lock.
std::mutex gFaultsMutex;
std::shared_ptr<FaultSet> gFaults;
std::atomic<bool> gAnyFaults{false};
// Raised before use, so the first set has generation 1 and a new scope, which starts at 0, does
// not match any set.
uint64_t gFaultGeneration = 0;

// The returned pointer keeps the set alive for the whole call, even if another set is installed
// meanwhile. Null means no faults.
std::shared_ptr<FaultSet> faultSnapshot() {
    if (!gAnyFaults.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    return gFaults;
}

// Returns false in every case, so a parser can report and leave in one statement. A null error
// drops the text.
bool fail(std::string* error, const std::string& where, const std::string& text) {
    if (error) {
        *error = where + ": " + text;
    }
    return false;
}

// Goes by the stored type, so a real number is refused even when its value is whole, such as 3.0.
bool isWhole(const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// A positive ordinal, or an array of them.
bool parseOrdinals(const Json::Value& v, std::vector<long long>* out) {
    if (isWhole(v)) {
        // isInt64 refuses an unsigned value too large for long long before asInt64 converts it.
        if (!v.isInt64() || v.asInt64() < 1) {
            return false;
        }
        out->push_back(v.asInt64());
        return true;
    }
    // An empty array is refused, because Decide reads an empty nth list as "every matching call".
    if (!v.isArray() || v.empty()) {
        return false;
    }
    for (const Json::Value& n : v) {
        if (!isWhole(n) || !n.isInt64() || n.asInt64() < 1) {
            return false;
        }
        out->push_back(n.asInt64());
    }
    return true;
}

bool contains(const std::vector<long long>& list, long long n) {
    for (long long v : list) {
        if (v == n) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Checks the JSON list and appends one Fault per entry to out. Null counts as an empty list.
// Parsing stops at the first bad entry, and the entries before it are already in out by then, so
// the list is of use only when the result is true.
bool ParseFaults(const Json::Value& faults, const std::string& where, std::vector<Fault>* out,
                 std::string* error) {
    if (faults.isNull()) {
        return true;
    }
    if (!faults.isArray()) {
        return fail(error, where, "must be an array");
    }
    for (Json::ArrayIndex i = 0; i < faults.size(); ++i) {
        const Json::Value& entry = faults[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!entry.isObject()) {
            return fail(error, at, "must be an object");
        }
        // An unknown key is an error, so that a misspelt "nth" does not quietly turn into a fault
        // that fires on every call.
        for (const std::string& key : entry.getMemberNames()) {
            static const char* const kKeys[] = {"op",     "args",  "nth",   "call",
                                                "result", "error", "effect"};
            bool known = false;
            for (const char* k : kKeys) {
                known = known || key == k;
            }
            if (!known) {
                return fail(error, at, "unknown key \"" + key + "\"");
            }
        }
        Fault fault;
        const bool hasOp = entry.isMember("op");
        const bool hasCall = entry.isMember("call");
        // Equal flags mean that both keys are there or neither is.
        if (hasOp == hasCall) {
            return fail(error, at, "needs exactly one of \"op\" and \"call\"");
        }
        std::string label = at;
        if (hasOp) {
            if (!entry["op"].isString()) {
                return fail(error, at, "\"op\" must be a string");
            }
            const std::string name = entry["op"].asString();
            // Messages from here on also name the operation, for example: faults[2] (ZIRKUserGet):
            // "args" must be an array, when where is "faults".
            label = at + " (" + name + ")";
            if (!FindOp(name, &fault.op)) {
                return fail(error, at, "unknown operation \"" + name + "\"");
            }
            if (entry.isMember("args")) {
                if (!entry["args"].isArray()) {
                    return fail(error, label, "\"args\" must be an array");
                }
                fault.args = entry["args"];
            }
            if (entry.isMember("nth") && !parseOrdinals(entry["nth"], &fault.nth)) {
                return fail(error, label, "\"nth\" must be a positive integer or an array of them");
            }
        } else {
            fault.byCall = true;
            if (entry.isMember("args") || entry.isMember("nth")) {
                return fail(error, at, "\"args\" and \"nth\" go with \"op\", not \"call\"");
            }
            if (!parseOrdinals(entry["call"], &fault.calls)) {
                return fail(error, at, "\"call\" must be a positive integer or an array of them");
            }
        }
        if (entry.isMember("result")) {
            const Json::Value& result = entry["result"];
            // hasOp is tested first because an entry with "call" names no operation, and fault.op
            // then says nothing about where the fault will land.
            const bool floatOp = hasOp && Info(fault.op).result == ResultKind::kFloat;
            if (floatOp && result.isNumeric() && !result.isBool()) {
                fault.floatResult = result.asDouble();
            } else if (isWhole(result) && result.isInt()) {
                fault.result = result.asInt();
                // A whole number fills both fields, so it also serves an operation that returns a
                // float, including one hit by call ordinal.
                fault.floatResult = static_cast<double>(fault.result);
            } else {
                return fail(error, label, "\"result\" must be a 32-bit integer");
            }
        }
        if (entry.isMember("error")) {
            if (!isWhole(entry["error"]) || !entry["error"].isInt()) {
                return fail(error, label, "\"error\" must be a 32-bit integer");
            }
            fault.error = entry["error"].asInt();
            // Kept apart from the code itself so that InjectError can tell an error that was asked
            // for from the default one.
            fault.errorGiven = true;
        }
        if (entry.isMember("effect")) {
            if (!entry["effect"].isString()) {
                return fail(error, label, "\"effect\" must be a string");
            }
            const std::string effect = entry["effect"].asString();
            if (effect == "fail") {
                fault.effect = Effect::kFail;
            } else if (effect == "null") {
                fault.effect = Effect::kNull;
                // With "call" the operation is not known until the fault fires, so the effect
                // cannot be checked here; InjectError decides at that point whether it applies.
                if (hasOp && Info(fault.op).result != ResultKind::kPointer) {
                    return fail(error, label,
                                "\"null\" applies only to an operation that returns a pointer");
                }
            } else if (effect == "no_record") {
                fault.effect = Effect::kNoRecord;
                if (hasOp && !Info(fault.op).lookup) {
                    return fail(error, label,
                                "\"no_record\" applies only to ZIRKUserGet, ZIRKGroupGet and "
                                "ZIRKShareGet");
                }
            } else {
                return fail(error, label, "unknown effect \"" + effect + "\"");
            }
        }
        out->push_back(std::move(fault));
    }
    return true;
}

// Replaces the whole set; an empty list turns faults off. Calls already running keep the snapshot
// they took. A new set starts with fresh counters, even when its entries are the same as before.
void InstallFaults(std::vector<Fault> faults, const Json::Value& source) {
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    // Read before the list is moved into the new set.
    const bool any = !faults.empty();
    gFaults =
        any ? std::make_shared<FaultSet>(std::move(faults), source, ++gFaultGeneration) : nullptr;
    gAnyFaults.store(any, std::memory_order_release);
}

// Gives back the JSON as it was passed to InstallFaults, or an empty array when no faults are in
// force.
Json::Value FaultsInForce() {
    std::lock_guard<std::mutex> lock(gFaultsMutex);
    return gFaults ? gFaults->source() : Json::Value(Json::arrayValue);
}

// What one request gathers. The trace, the call count and the fault counts are used by the scope's
// own thread without a lock; live and problems are used under the mutex.
struct ScopeState {
    uint64_t serial = 0;
    bool trace = false;
    Json::Value calls{Json::arrayValue};
    long long callCount = 0;
    // The generation that faultCounts belongs to. The counts are indexed by position in that set,
    // so they mean nothing for another one.
    uint64_t faultGeneration = 0;
    std::vector<long long> faultCounts;
    // The scope that was current on this thread when this one began; it becomes current again when
    // this one ends.
    ScopeState* previous = nullptr;
    // Another thread may release a record of this scope.
    std::mutex mutex;
    std::unordered_set<const void*> live;
    std::vector<std::string> problems;
};

namespace {

thread_local ScopeState* tScope = nullptr;

// A record handed out and not yet released. scope is a serial rather than a pointer, so a release
// after the scope has ended finds nothing in gScopes instead of reaching a deleted state. 0 means
// no scope.
struct LiveRecord {
    RecordKind kind;
    uint64_t scope;
    std::string what;
};

// Kept after a release so that a second release can be named as such. serial ties it to its own
// entry in freedOrder.
struct FreedRecord {
    std::string what;
    uint64_t serial;
};

// The records are kept in shards by address, each under a lock of its own,
// so that threads handing out and taking back records do not queue on one.
// Locks are taken in this order: a shard, the scopes, a scope.
constexpr size_t kShards = 32;
// 65536 releases in all, which is 2048 for each of the 32 shards. A double free that comes after
// its release was forgotten is reported as an address not handed out.
const size_t kFreedMemory = (1 << 16) / kShards;
const size_t kUnscopedProblemMemory = 1000;

struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, LiveRecord> live;
    std::unordered_map<const void*, FreedRecord> freed;
    std::deque<std::pair<const void*, uint64_t>> freedOrder;
    uint64_t freedSerial = 0;
};

// Never destroyed: a record a module kept past the end of the program is
// still reachable from here, so the leak checker does not report what the
// record accounting already reported.
Shard* const gShards = new Shard[kShards];

// The low four bits are dropped because addresses aligned to 16 have them all zero; without the
// shift such addresses would share two shards. For example, 0x1230 becomes 0x123, which is 291,
// and 291 % 32 gives shard 3.
Shard& shardOf(const void* record) {
    return gShards[(reinterpret_cast<uintptr_t>(record) >> 4) % kShards];
}

std::mutex gScopesMutex;
std::unordered_map<uint64_t, ScopeState*> gScopes;
// Raised before use, so the first scope is 1 and 0 stays free to mean "no scope".
std::atomic<uint64_t> gScopeSerial{0};
std::mutex gUnscopedMutex;
std::deque<std::string> gUnscopedProblems;

const char* kindName(RecordKind kind) {
    switch (kind) {
        case RecordKind::kUser:
            return "user record";
        case RecordKind::kGroup:
            return "group record";
        case RecordKind::kShare:
            return "share record";
        case RecordKind::kVolumeList:
            return "volume list";
        case RecordKind::kStringList:
            return "string list";
    }
    return "record";
}

// Files the problem under the current scope of the calling thread, which need not be the scope the
// record was handed out in. Outside any scope it goes to a shared list that drops its oldest entry
// beyond 1000. Unregister calls this with a shard locked, which fits the lock order.
void noteProblem(std::string text) {
    if (tScope) {
        std::lock_guard<std::mutex> lock(tScope->mutex);
        tScope->problems.push_back(std::move(text));
        return;
    }
    std::lock_guard<std::mutex> lock(gUnscopedMutex);
    gUnscopedProblems.push_back(std::move(text));
    if (gUnscopedProblems.size() > kUnscopedProblemMemory) {
        gUnscopedProblems.pop_front();
    }
}

std::string addressText(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

// Enters a record as live, under the current scope of the calling thread if there is one. The same
// address is also put in the scope's own set, which is what Unreleased counts.
void Register(const void* record, RecordKind kind, std::string what) {
    Shard& shard = shardOf(record);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.live[record] = LiveRecord{kind, tScope ? tScope->serial : 0, std::move(what)};
    // The allocator may hand out an address again once it was released.
    shard.freed.erase(record);
    if (tScope) {
        std::lock_guard<std::mutex> scopeLock(tScope->mutex);
        tScope->live.insert(record);
    }
}

// Returns true when the record was live and of the given kind; it is then moved from live to
// freed. On false a problem is noted under the name in op and the record's entry stays as it was.
bool Unregister(const void* record, RecordKind kind, const char* op) {
    Shard& shard = shardOf(record);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(record);
    if (it == shard.live.end()) {
        auto freed = shard.freed.find(record);
        if (freed != shard.freed.end()) {
            noteProblem(std::string(op) + ": double free of " + freed->second.what);
        } else {
            noteProblem(std::string(op) + ": " + addressText(record) +
                        " was not handed out by the services");
        }
        return false;
    }
    // A record released as the wrong kind stays live, so it is also reported as unreleased unless
    // a correct release follows.
    if (it->second.kind != kind) {
        noteProblem(std::string(op) + ": " + it->second.what + " is a " +
                    kindName(it->second.kind) + ", not a " + kindName(kind));
        return false;
    }
    if (it->second.scope != 0) {
        // The lock on the scopes is held until the record is out of the scope's set. The
        // destructor of RequestScope needs the same lock before it deletes the state, so the scope
        // cannot vanish in between.
        std::lock_guard<std::mutex> scopesLock(gScopesMutex);
        auto scope = gScopes.find(it->second.scope);
        if (scope != gScopes.end()) {
            std::lock_guard<std::mutex> scopeLock(scope->second->mutex);
            scope->second->live.erase(record);
        }
    }
    const uint64_t serial = ++shard.freedSerial;
    shard.freed[record] = FreedRecord{std::move(it->second.what), serial};
    shard.freedOrder.emplace_back(record, serial);
    // Forgets one old release. If an address was released as 1, handed out again and released as
    // 9, the queue entry with 1 no longer matches and goes alone, while the entry with 9 stays in
    // freed.
    if (shard.freedOrder.size() > kFreedMemory) {
        auto oldest = shard.freed.find(shard.freedOrder.front().first);
        // An address released again since then is remembered by its later release.
        if (oldest != shard.freed.end() &&
            oldest->second.serial == shard.freedOrder.front().second) {
            shard.freed.erase(oldest);
        }
        shard.freedOrder.pop_front();
    }
    // Erased last, because the steps above still read the entry through it.
    shard.live.erase(it);
    return true;
}

// Tells why a record cannot be used as the given kind: an empty text when it can, otherwise "wrong
// kind:" or "released:" followed by its description, or "foreign" for an address that is not
// remembered.
std::string DeadRecordText(const void* record, RecordKind kind) {
    Shard& shard = shardOf(record);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(record);
    if (it != shard.live.end()) {
        return it->second.kind == kind ? std::string() : "wrong kind:" + it->second.what;
    }
    auto freed = shard.freed.find(record);
    if (freed != shard.freed.end()) {
        return "released:" + freed->second.what;
    }
    return "foreign";
}

// Takes the scope and the faults once, so that the whole call works with the same ones. In a scope
// each call is numbered, faults or not, so "call": 3 means the third call of the request. Outside
// a scope, numbering runs across all threads and starts anew with each installed set.
Call::Call(Op op)
    : op_(op), scope_(tScope), tracing_(scope_ && scope_->trace), faults_(faultSnapshot()) {
    if (scope_) {
        ordinal_ = ++scope_->callCount;
    } else if (faults_) {
        ordinal_ = faults_->NextUnscopedCall();
    }
}

Call::~Call() {
    // A traced call that left without reporting a result still gets its entry, with a null result.
    if (tracing_ && !finished_) {
        Finish(Json::Value());
    }
}

// Says whether the arguments will be looked at, by the trace or by a fault, so that their JSON
// need not be built otherwise.
bool Call::WantsArgs() const {
    return tracing_ || (faults_ && faults_->WantsArgs(op_));
}

// Chooses the fault for this call, or null. The arguments are kept for the trace even without
// faults. The pointer leads into the set that this Call holds, so it is valid as long as the Call
// is.
const Fault* Call::Decide(Json::Value args) {
    args_ = std::move(args);
    if (!faults_) {
        return nullptr;
    }
    const std::vector<Fault>& faults = faults_->faults();
    // On the first call of a scope under a new set the counts are sized to that set and start at
    // zero; faultCounts[i] below depends on this.
    if (scope_ && scope_->faultGeneration != faults_->generation()) {
        scope_->faultGeneration = faults_->generation();
        scope_->faultCounts.assign(faults.size(), 0);
    }
    // The first fault in the list that fits wins, but the loop goes on, so that the counters of
    // later faults still advance for this call.
    const Fault* fired = nullptr;
    for (size_t i = 0; i < faults.size(); ++i) {
        const Fault& fault = faults[i];
        if (fault.byCall) {
            if (!fired && contains(fault.calls, ordinal_)) {
                fired = &fault;
            }
            continue;
        }
        if (fault.op != op_) {
            continue;
        }
        if (!fault.args.isNull()) {
            // The given arguments are matched as a prefix: ["bob"] fits a call with ["bob", 5],
            // but not one with fewer arguments than the fault lists.
            if (!args_.isArray() || args_.size() < fault.args.size()) {
                continue;
            }
            bool match = true;
            for (Json::ArrayIndex a = 0; a < fault.args.size() && match; ++a) {
                match = SameValue(fault.args[a], args_[a]);
            }
            if (!match) {
                continue;
            }
        }
        // Counted once operation and arguments fit, so nth numbers the matching calls. With args
        // ["bob"] and nth 2, the calls alice, bob, bob give no count, 1 and 2, and the third call
        // fails.
        const long long n = scope_ ? ++scope_->faultCounts[i] : faults_->CountUnscoped(i);
        if (!fired && (fault.nth.empty() || contains(fault.nth, n))) {
            fired = &fault;
        }
    }
    return fired;
}

void Call::InjectError(const Fault& fault) const {
    // "null" and "no_record" stand for an empty answer, not a failure, where
    // they apply; a fault by call ordinal may land on an operation they do
    // not apply to, and that call fails like any other.
    const bool emptyAnswer =
        (fault.effect == Effect::kNull && Info(op_).result == ResultKind::kPointer) ||
        (fault.effect == Effect::kNoRecord && Info(op_).lookup);
    // A ZIRKUserGet fault with "no_record" and no "error" thus records no error; adding "error" to
    // the entry makes it record that code.
    if (!emptyAnswer || fault.errorGiven) {
        ZIRK_SERVICES_ERROR(fault.error);
    }
}

float Call::Float(float result) {
    if (tracing_) {
        // JSON has no form for infinity or NaN, so the trace shows null for them. The caller still
        // gets the value unchanged.
        Finish(std::isfinite(result) ? Json::Value(static_cast<double>(result)) : Json::Value());
    }
    return result;
}

std::string Call::Text(std::string result) {
    if (tracing_) {
        Finish(Json::Value(result));
    }
    return result;
}

// Only a traced call comes here.
void Call::Finish(Json::Value result) {
    // Keeps the destructor from adding a second entry for the same call.
    finished_ = true;
    Json::Value entry(Json::objectValue);
    entry["op"] = Info(op_).name;
    entry["args"] = args_.isArray() ? args_ : Json::Value(Json::arrayValue);
    entry["result"] = std::move(result);
    scope_->calls.append(std::move(entry));
}

}  // namespace detail

// Derives from ScopeState so that the code in detail can work with a scope without knowing
// RequestScope.
struct RequestScope::State : detail::ScopeState {};

// Makes this the current scope of the calling thread. Scopes on a thread nest: each points back to
// the one before, so they have to end in reverse order and on the thread that began them.
RequestScope::RequestScope(bool trace) : state_(new State) {
    state_->serial = ++detail::gScopeSerial;
    state_->trace = trace;
    state_->previous = detail::tScope;
    {
        std::lock_guard<std::mutex> lock(detail::gScopesMutex);
        detail::gScopes[state_->serial] = state_;
    }
    detail::tScope = state_;
}

RequestScope::~RequestScope() {
    // Once out of the scopes, no release on another thread reaches this one.
    {
        // This lock is given up before the shards are taken below. Unregister takes a shard first
        // and the scopes second, so holding both here in the opposite order could deadlock.
        std::lock_guard<std::mutex> lock(detail::gScopesMutex);
        detail::gScopes.erase(state_->serial);
    }
    // What the request left behind is still tracked, as handed out outside
    // any scope.
    for (const void* record : state_->live) {
        detail::Shard& shard = detail::shardOf(record);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.live.find(record);
        // Since the scope left the map, another thread may have released the record and the
        // address may have been handed out again. The serial shows whether the entry still belongs
        // to this scope.
        if (it != shard.live.end() && it->second.scope == state_->serial) {
            it->second.scope = 0;
        }
    }
    if (detail::tScope == state_) {
        detail::tScope = state_->previous;
    }
    delete state_;
}

// A copy of the trace so far, in the order the calls finished; an empty array when tracing is off.
// It takes no lock, so it belongs on the scope's own thread.
Json::Value RequestScope::Calls() const {
    return state_->calls;
}

int RequestScope::Unreleased() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->live.size());
}

// Lists the noted problems in the order they occurred, then the records still live, sorted by
// text.
Json::Value RequestScope::Problems() const {
    Json::Value problems(Json::arrayValue);
    std::vector<const void*> live;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const std::string& text : state_->problems) {
            problems.append(text);
        }
        // The addresses are copied so that the scope's lock is free before a shard is locked, as
        // the lock order demands.
        live.assign(state_->live.begin(), state_->live.end());
    }
    std::vector<std::string> left;
    for (const void* record : live) {
        detail::Shard& shard = detail::shardOf(record);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.live.find(record);
        // A record released by another thread since the copy was made is left out.
        if (it != shard.live.end()) {
            left.push_back("unreleased: " + it->second.what);
        }
    }
    // The set has no fixed order; sorting makes the report the same from run to run.
    std::sort(left.begin(), left.end());
    for (const std::string& text : left) {
        problems.append(text);
    }
    return problems;
}

// Shards are locked one after another, so while other threads hand out or release records the sum
// need not match any single moment.
int OutstandingRecords() {
    size_t count = 0;
    for (size_t i = 0; i < detail::kShards; ++i) {
        std::lock_guard<std::mutex> lock(detail::gShards[i].mutex);
        count += detail::gShards[i].live.size();
    }
    return static_cast<int>(count);
}

// Returns a copy and leaves the list in place, so a later call gives the same problems again.
Json::Value UnscopedProblems() {
    std::lock_guard<std::mutex> lock(detail::gUnscopedMutex);
    Json::Value problems(Json::arrayValue);
    for (const std::string& text : detail::gUnscopedProblems) {
        problems.append(text);
    }
    return problems;
}

}  // namespace services
}  // namespace zirk

// The error state, as modules see it.

using zirk::services::detail::Call;
using zirk::services::detail::Fault;
using zirk::services::detail::Op;

// Reading the error is an operation like the others: it is counted and can be made to fail.
// Without a fault it leaves the error state unchanged.
int TALIXErrGet() {
    Call call(Op::kErrGet);
    if (const Fault* fault = call.Start([] { return Json::Value(Json::arrayValue); })) {
        call.InjectError(*fault);
        return call.Int(static_cast<int>(fault->result));
    }
    return call.Int(zirk::services::detail::tError.code);
}

// The pointer may lead into this thread's own buffer, whose text changes when a later error is
// written there. A caller that needs it longer has to copy it.
const char* TALIXErrorGetFile() {
    Call call(Op::kErrorGetFile);
    if (const Fault* fault = call.Start([] { return Json::Value(Json::arrayValue); })) {
        call.InjectError(*fault);
        return call.Pointer<const char>(nullptr);
    }
    return call.Pointer<const char>(zirk::services::detail::tError.file);
}

int TALIXErrorGetLine() {
    Call call(Op::kErrorGetLine);
    if (const Fault* fault = call.Start([] { return Json::Value(Json::arrayValue); })) {
        call.InjectError(*fault);
        return call.Int(static_cast<int>(fault->result));
    }
    return call.Int(zirk::services::detail::tError.line);
}

// Unlike SetError this copies the file text, so the caller's buffer may go away afterwards. When a
// fault fires, the caller's error is not stored.
void TALIXErrSetEx(int code, const char* file, int line) {
    Call call(Op::kErrSetEx);
    const Fault* fault = call.Start([&] {
        Json::Value args(Json::arrayValue);
        args.append(code);
        // A null file appears in the arguments as JSON null, apart from an empty text, though both
        // are stored as an empty text below.
        args.append(file ? Json::Value(file) : Json::Value());
        args.append(line);
        return args;
    });
    if (fault) {
        call.InjectError(*fault);
        return call.Void();
    }
    zirk::services::detail::ErrorState& state = zirk::services::detail::tError;
    // A text over 255 characters is cut to fit the buffer, with its terminating zero.
    snprintf(state.ownFile, sizeof state.ownFile, "%s", file ? file : "");
    state.code = code;
    state.file = state.ownFile;
    state.line = line;
    call.Void();
}
