// Shared internals of the services: the error state, the operation table,
// faults and the per-request bookkeeping (trace and record accounting). Not
// part of the interface towards modules or the host.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/backend.h"
#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {

constexpr const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Records a failure in the calling thread's error state. file must outlive
// the thread (a literal).
void SetError(int code, const char* file, int line);
// A backend's system call failed: text (the call, its target, errno) goes
// into the file text of the error that the operation then records. Returns
// kErrSystemCall.
int SystemCallFailed(std::string text);
#define ZIRK_SERVICES_ERROR(code)                                                            \
    ::zirk::services::detail::SetError((code), ::zirk::services::detail::BaseName(__FILE__), \
                                       __LINE__)

// Every operation of platform/services.h, by the name faults and the trace use.
enum class Op : int {
    kUserGet,
    kUserAlloc,
    kUserFree,
    kGroupGet,
    kGroupAlloc,
    kGroupFree,
    kGroupGetGID,
    kMountVolInfoEnum,
    kMountVolInfoFree,
    kMountVolInfoSearch,
    kToUIVolumeStr,
    kShareEnum,
    kShareGet,
    kShareFree,
    kUsrQuotaGet,
    kGrpQuotaGet,
    kUsrQuotaSet,
    kGrpQuotaSet,
    kUnitTrans,
    kSzListAlloc,
    kSzListRemoveAll,
    kSzListGet,
    kSzListFree,
    kErrGet,
    kErrorGetFile,
    kErrorGetLine,
    kErrSetEx,
    kLogSet1,
    kCount,
};

enum class ResultKind { kInt, kPointer, kVoid, kFloat, kText };

struct OpInfo {
    const char* name;
    ResultKind result;
    bool lookup;  // may take the effect "no_record"
};

const OpInfo& Info(Op op);
bool FindOp(const std::string& name, Op* op);

enum class Effect { kFail, kNull, kNoRecord };

struct Fault {
    bool byCall = false;
    Op op = Op::kCount;
    std::vector<long long> calls;  // byCall: the call ordinals that fail
    Json::Value args;              // null: any arguments
    std::vector<long long> nth;    // empty: every matching call
    long long result = -1;
    double floatResult = -1.0;
    int error = kErrInjected;
    bool errorGiven = false;
    Effect effect = Effect::kFail;
};

// Checks a "faults" list; the messages name the entry as where[i].
bool ParseFaults(const Json::Value& faults, const std::string& where, std::vector<Fault>* out,
                 std::string* error);
// Puts faults in force for every thread; counters start again.
void InstallFaults(std::vector<Fault> faults, const Json::Value& source);
Json::Value FaultsInForce();

// Numbers compare by value whatever their JSON type; everything else as JSON.
bool SameValue(const Json::Value& a, const Json::Value& b);

class FaultSet;
struct ScopeState;

// One services call: counts it, decides whether a fault fires, and traces it.
class Call {
  public:
    explicit Call(Op op);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Whether the arguments need rendering (trace, or a fault that matches
    // arguments on this operation).
    bool WantsArgs() const;
    // Takes the rendered arguments (null when not wanted) and returns the
    // fault that fires on this call, if any.
    const Fault* Decide(Json::Value args);
    template <class Render>
    const Fault* Start(Render&& render) {
        return Decide(WantsArgs() ? render() : Json::Value());
    }

    // Applies the error part of a fired fault.
    void InjectError(const Fault& fault) const;

    // The results: each is traced only when the request traces, so that
    // an untraced call builds no JSON at all.
    int Int(int result) {
        if (tracing_) {
            Finish(Json::Value(result));
        }
        return result;
    }
    float Float(float result);
    void Void() {
        if (tracing_) {
            Finish(Json::Value());
        }
    }
    template <class T>
    T* Pointer(T* result) {
        if (tracing_) {
            Finish(Json::Value(result != nullptr));
        }
        return result;
    }
    std::string Text(std::string result);

  private:
    void Finish(Json::Value result);

    Op op_;
    ScopeState* scope_;
    bool tracing_;
    std::shared_ptr<FaultSet> faults_;
    long long ordinal_ = 0;
    Json::Value args_;
    bool finished_ = false;
};

// Record accounting.
enum class RecordKind { kUser, kGroup, kShare, kVolumeList, kStringList };
void Register(const void* record, RecordKind kind, std::string what);
// True when the record was handed out as kind and may now be deleted; else
// the problem is noted (double free, foreign or wrong kind) and the caller
// must leave the memory alone. op names the releasing operation.
bool Unregister(const void* record, RecordKind kind, const char* op);
// For the trace: "" when the record is live, else "released:WHAT" or
// "foreign".
std::string DeadRecordText(const void* record, RecordKind kind);

// The scenario, checked and ready to be written.
struct Scenario {
    struct User {
        std::string name;
        unsigned int uid = 0;
        std::vector<unsigned int> gids;
    };
    struct Quota {
        std::string target;  // "volume:PATH" or "share:NAME"
        unsigned int id = 0;
        uint64_t quota = 0;
        uint64_t usage = 0;
    };
    std::vector<User> users;
    std::vector<GroupRow> groups;
    std::vector<VolumeRow> volumes;
    std::vector<ShareRow> shares;
    std::vector<Quota> userQuotas;
    std::vector<Quota> groupQuotas;
    std::vector<Fault> faults;
    Json::Value faultsSource{Json::arrayValue};
};

bool ParseScenario(const Json::Value& json, Scenario* out, std::string* error);

}  // namespace detail
}  // namespace services
}  // namespace zirk
