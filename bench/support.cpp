/*
 * Gives the benchmark programs their common ground: a main routine, a generated quota scenario, a
 * temporary folder, access to the loaded module, and a replay of the service calls a method makes.
 * Module::Trace dispatches a method and returns its calls as JSON; Replay::Compile turns such a
 * list into steps with arguments and slots resolved, and Replay::run issues them straight to the
 * services, comparing the answers only when asked. Compile has to succeed before a run, and the
 * two must agree on slot numbers and volume order. Two flags are shared: gTiny, read from the
 * command line before sizes are chosen, and gFailed, which decides the exit status of Main.
 */
#include "bench/support.h"

#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/log_capture.h"
#include "host/services_unit.h"
#include "platform/services.h"
#include "platform/webapi.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {

namespace {

// A plain bool is enough here, as Main sets it before it registers or runs a benchmark. gFailed is
// atomic because Fail may be called from several benchmark threads.
bool gTiny = false;
std::atomic<bool> gFailed{false};

}  // namespace

bool Tiny() {
    return gTiny;
}

// Switches to the small sizes by environment or by option, and removes each --tiny from the
// arguments. That has to happen before benchmark::ReportUnrecognizedArguments sees them, which
// would reject the option. An unset variable or "0" leaves the full sizes, but --tiny still wins
// over it.
void TakeTinyFlag(int* argc, char** argv) {
    const char* env = getenv("ZIRK_BENCH_TINY");
    gTiny = env != nullptr && strcmp(env, "") != 0 && strcmp(env, "0") != 0;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (strcmp(argv[i], "--tiny") == 0) {
            gTiny = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    // Keeps the argument list null-terminated after shortening. With {"bench", "--tiny", "--x"}
    // kept ends at 2, so argv[2] becomes null; kept never exceeds the old count, whose slot held
    // the terminator already.
    argv[kept] = nullptr;
}

// Depends on TakeTinyFlag having run. A size computed during static initialization would get the
// full value whatever the command line says, so sizes belong in registerAll or later.
int Size(int full, int tiny) {
    return gTiny ? tiny : full;
}

// Marks the benchmark as failed and makes Main return 1, since the library alone would only report
// the error. SkipWithError does not leave the calling function, so the caller still has to return.
void Fail(benchmark::State& state, const std::string& message) {
    gFailed = true;
    state.SkipWithError(message.c_str());
}

// The order is fixed: the tiny flag first, then the library's own options, then registration,
// which may depend on both. The teardown runs once all benchmarks are done. Unknown arguments end
// the program before registerAll, and then teardown is not called either.
int Main(int argc, char** argv, void (*registerAll)(), void (*teardown)()) {
    TakeTinyFlag(&argc, argv);
    // A benchmark measures the module, not the system log.
    host::SetLogForwarding(false, false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown();
    return gFailed ? 1 : 0;
}

// Adds the "min" aggregate that the report prefers over the median. The library applies the
// function to CPU time and wall time separately, so the two minima of one benchmark may come from
// different repetitions. Aggregates need more than one repetition; with a single one the report
// uses the plain run.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* benchmark) {
    return benchmark->Unit(kUnit)->ComputeStatistics("min", [](const std::vector<double>& runs) {
        return *std::min_element(runs.begin(), runs.end());
    });
}

const char kUser[] = "alice";
const char kGroup[] = "staff";
// Equals the per-share volume of QuotaScenario only when that is built with 16 volumes, as its
// path is VolumePath(volumes + 1). A change to one needs the other changed too.
const char kPerShareVolume[] = "/volume17";

// The number is padded to five digits, so names sort in numeric order up to 99999: 7 gives
// "share00007".
std::string ShareName(int index) {
    char name[32];
    snprintf(name, sizeof name, "share%05d", index);
    return name;
}

std::string VolumePath(int index) {
    return "/volume" + std::to_string(index);
}

namespace {

std::string teamName(int index) {
    return "team" + std::to_string(index);
}

// The two key names choose the kind of entry: "user" or "group" for the account, "volume" or
// "share" for the target. One helper thus serves all four combinations.
Json::Value quotaEntry(const char* accountKey, const char* account, const char* targetKey,
                       const std::string& target, Json::UInt64 quota) {
    Json::Value entry(Json::objectValue);
    entry[accountKey] = account;
    entry[targetKey] = target;
    entry["quota"] = quota;
    return entry;
}

}  // namespace

// Builds one user who belongs to kGroup and to kTeams further groups, and gives the user and each
// of those groups a quota on every target. Targets are the plain volumes followed by the shares:
// 16 volumes and 1,000 shares make 1,016 targets, each with one user entry and 1 + kTeams group
// entries. The values follow from the indexes alone, so equal arguments give equal scenarios.
Json::Value QuotaScenario(int shares, int volumes) {
    Json::Value scenario(Json::objectValue);
    // The references taken here and below point into scenario while more members are added.
    // JsonCpp keeps members and elements in a map, so insertions do not move them.
    Json::Value& groups = scenario["groups"] = Json::Value(Json::arrayValue);
    Json::Value& user = scenario["users"][0];
    user["name"] = kUser;
    user["uid"] = 1026;
    Json::Value& memberOf = user["groups"] = Json::Value(Json::arrayValue);
    groups[0]["name"] = kGroup;
    groups[0]["gid"] = 100;
    memberOf.append(kGroup);
    for (int team = 1; team <= kTeams; ++team) {
        Json::Value group(Json::objectValue);
        group["name"] = teamName(team);
        // Starts above kGroup's 100, so that no team shares its gid.
        group["gid"] = 200 + team;
        groups.append(group);
        memberOf.append(teamName(team));
    }

    std::vector<std::pair<const char*, std::string>> targets;
    Json::Value& volumeList = scenario["volumes"] = Json::Value(Json::arrayValue);
    // Runs one past the plain volumes. The extra, last volume is of the per-share kind and holds
    // all the shares; it is not a target itself, because quotas there belong to its shares.
    for (int number = 1; number <= volumes + 1; ++number) {
        Json::Value volume(Json::objectValue);
        volume["number"] = number;
        volume["location"] = 0;
        volume["kind"] = number == volumes + 1 ? ZIRK_VOL_KIND_PER_SHARE : 0;
        volume["mount_path"] = VolumePath(number);
        volume["mounted"] = true;
        volume["quota"] = true;
        volumeList.append(volume);
        if (number <= volumes) {
            targets.emplace_back("volume", VolumePath(number));
        }
    }
    Json::Value& shareList = scenario["shares"] = Json::Value(Json::arrayValue);
    for (int index = 1; index <= shares; ++index) {
        Json::Value share(Json::objectValue);
        share["name"] = ShareName(index);
        share["description"] = "Shared folder " + std::to_string(index) + " of the team";
        share["volume"] = VolumePath(volumes + 1);
        shareList.append(share);
        targets.emplace_back("share", ShareName(index));
    }

    Json::Value& userQuotas = scenario["user_quotas"] = Json::Value(Json::arrayValue);
    Json::Value& groupQuotas = scenario["group_quotas"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < targets.size(); ++i) {
        const char* key = targets[i].first;
        const std::string& target = targets[i].second;
        // The limits cycle with the target's index: i = 9 gives 1024 * 2 = 2048 for the user and
        // 2048 * 2 = 4096 for kGroup.
        Json::Value quota = quotaEntry("user", kUser, key, target, 1024 * (1 + i % 8));
        quota["usage"] = Json::UInt64(i * 1048576 + 524288);
        userQuotas.append(quota);
        groupQuotas.append(quotaEntry("group", kGroup, key, target, 2048 * (1 + i % 4)));
        for (int team = 1; team <= kTeams; ++team) {
            // On one target each team has a different limit, as the offset i % 16 is the same for
            // all of them: team 3 at i = 18 gets 12288 + 2 = 12290.
            groupQuotas.append(quotaEntry("group", teamName(team).c_str(), key, target,
                                          4096 * static_cast<Json::UInt64>(team) + i % 16));
        }
    }
    return scenario;
}

// Names the teams without kGroup. The first append turns the absent member into an array.
Json::Value InspectParams() {
    Json::Value params(Json::objectValue);
    for (int team = 1; team <= kTeams; ++team) {
        params["groups"].append(teamName(team));
    }
    params["support_share_quota"] = true;
    return params;
}

Json::Value GetParams() {
    Json::Value params(Json::objectValue);
    params["name"] = kUser;
    params["support_share_quota"] = true;
    return params;
}

// The scenario is loaded only into a store that opened, and error comes from whichever step failed
// first.
bool OpenScenarioStore(const std::string& path, const Json::Value& scenario, std::string* error) {
    return services::OpenStore(path, error) && services::LoadScenario(scenario, error);
}

namespace {

// Passes on the result of remove(): a value other than zero makes nftw stop the walk, so the rest
// of the folder stays.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

}  // namespace

TempFolder::TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zirk-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. On failure
    // path_ stays empty, which is also what tells the destructor that there is nothing to remove.
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        // FTW_DEPTH visits the contents before their folder, as remove() fails on a folder that is
        // not empty. FTW_PHYS keeps the walk from following symbolic links, so a link is removed
        // and not what it points to. At most 16 descriptors are open at a time.
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Sets the unit of work before loading the module. The constructor does not report the outcome of
// the load itself; the message goes to error_.
Module::Module() {
    dispatcher_.UseUnitOfWork(host::ServicesUnitOfWork());
    dispatcher_.LoadModule(ZIRK_MODULE_PATH, &error_);
}

// Finds a method of version 1 of the one API by its exact name. The result is nullptr when no row
// matches, so test it before passing the row on to CallHandler.
const host::MethodRow* Module::row(const std::string& method) const {
    for (const host::MethodRow& row : dispatcher_.Rows()) {
        if (row.api == "ZIRK.Core.Quota" && row.version == 1 && row.method == method) {
            return &row;
        }
    }
    return nullptr;
}

// Calls the handler directly, with none of the dispatcher's work around it. Success takes exactly
// one answer: a handler that answers twice, or not at all, counts as failed even if it reports no
// error.
bool Module::CallHandler(const host::MethodRow& row, const Json::Value& params) const {
    ZIRK::APIRequest request(params);
    ZIRK::APIResponse response;
    row.handler(&request, &response);
    return response.AnswerCount() == 1 && response.IsSuccess();
}

// The scope has to exist before the dispatch and be read before it ends, as it collects the calls
// in between. The response itself is dropped; only the calls are of interest.
Json::Value Module::Trace(const std::string& method, const Json::Value& params) const {
    services::RequestScope scope(true);
    dispatcher_.Dispatch("ZIRK.Core.Quota", 1, method, params);
    return scope.Calls();
}

// Replay.

namespace {

// An operation needs three places kept in step: this list, a row in kOpNames so that Compile
// recognizes it, and a case in Replay::run so that it is executed. If it has arguments, Compile
// needs a case as well.
enum Op : int {
    kUserGet,
    kUserAlloc,
    kUserFree,
    kGroupGet,
    kGroupAlloc,
    kGroupFree,
    kGroupGetGID,
    kVolumeEnum,
    kVolumeFree,
    kVolumeSearch,
    kVolumeName,
    kShareEnum,
    kShareGet,
    kShareFree,
    kUsrQuotaGet,
    kGrpQuotaGet,
    kUsrQuotaSet,
    kGrpQuotaSet,
    kUnitTrans,
    kListAlloc,
    kListRemoveAll,
    kListGet,
    kListFree,
    kErrGet,
    kErrFile,
    kErrLine,
    kErrSet,
    kLogSet,
};

struct OpName {
    const char* name;
    Op op;
};

// Compile searches this table once per traced call, and a name that is not in it makes the whole
// trace fail. Steps carry the number found here, so run compares no strings.
const OpName kOpNames[] = {
    {"ZIRKUserGet", kUserGet},
    {"ZIRKUserAlloc", kUserAlloc},
    {"ZIRKUserFree", kUserFree},
    {"ZIRKGroupGet", kGroupGet},
    {"ZIRKGroupAlloc", kGroupAlloc},
    {"ZIRKGroupFree", kGroupFree},
    {"ZIRKGroupGetGID", kGroupGetGID},
    {"ZIRKMountVolInfoEnum", kVolumeEnum},
    {"ZIRKMountVolInfoFree", kVolumeFree},
    {"ZIRKMountVolInfoSearch", kVolumeSearch},
    {"ToUIVolumeStr", kVolumeName},
    {"ZIRKShareEnumByMntPathAndEnumType", kShareEnum},
    {"ZIRKShareGet", kShareGet},
    {"ZIRKShareFree", kShareFree},
    {"ZIRKQuotaUsrQuotaGet", kUsrQuotaGet},
    {"ZIRKQuotaGrpQuotaGet", kGrpQuotaGet},
    {"ZIRKQuotaUsrQuotaSet", kUsrQuotaSet},
    {"ZIRKQuotaGrpQuotaSet", kGrpQuotaSet},
    {"ZIRKUnitTrans", kUnitTrans},
    {"TALIXSzListAlloc", kListAlloc},
    {"TALIXSzListRemoveAll", kListRemoveAll},
    {"TALIXSzListGet", kListGet},
    {"TALIXSzListFree", kListFree},
    {"TALIXErrGet", kErrGet},
    {"TALIXErrorGetFile", kErrFile},
    {"TALIXErrorGetLine", kErrLine},
    {"TALIXErrSetEx", kErrSet},
    {"ZIRKLogSet1", kLogSet},
};

const char kSharePrefix[] = "share:";
// Both limits size fixed arrays in run. Compile enforces them, through ShareSlots and through its
// check of the volume count, so run can index without checks of its own.
const int kMaxShareSlots = 8;
const int kMaxVolumes = 64;

// Keeps a null argument apart from a string without characters, since the services may treat them
// differently. Anything that is not a string, a number included, is marked null.
Replay::Text textOf(const Json::Value& value) {
    Replay::Text text;
    text.null = !value.isString();
    if (!text.null) {
        text.value = value.asString();
    }
    return text;
}

// Which share slot holds the record the trace shows as "share:NAME", as the
// module's owners hold them while the trace is read.
class ShareSlots {
  public:
    // Only slots in use count, as a dropped slot keeps its old name. If two slots hold the same
    // share, the lowest one answers.
    int Find(const std::string& rendered) const {
        for (int i = 0; i < kMaxShareSlots; ++i) {
            if (used_[i] && names_[i] == rendered) {
                return i;
            }
        }
        return -1;
    }
    // Reserves the slot at once and clears the name of its former holder; the caller names it when
    // the lookup turns out to have succeeded. Returns -1 when all slots are taken.
    int Take() {
        for (int i = 0; i < kMaxShareSlots; ++i) {
            if (!used_[i]) {
                used_[i] = true;
                names_[i].clear();
                return i;
            }
        }
        return -1;
    }
    void Name(int slot, const std::string& rendered) { names_[slot] = rendered; }
    void Drop(int slot) { used_[slot] = false; }

  private:
    bool used_[kMaxShareSlots] = {};
    std::string names_[kMaxShareSlots];
};

}  // namespace

// Translates a recorded trace into steps, doing the searching and parsing here so that none of it
// falls into a timed run. It follows the shares through the trace in call order, since the same
// slot can serve different shares over time. On false, steps_ may hold the calls before the bad
// one and is not fit for a replay.
bool Replay::Compile(const Json::Value& calls, std::string* error) {
    steps_.clear();
    // The trace shows a volume by its mount path; its place in the list is
    // what the replay goes by, and the list's release shows the order.
    std::vector<std::string> order;
    // Only the first release that shows a list counts. If there is none, order stays empty and a
    // later quota call on a volume fails as an unknown target.
    for (const Json::Value& call : calls) {
        const Json::Value& list = call["args"][0];
        if (call["op"].asString() == "ZIRKMountVolInfoFree" && list.isArray()) {
            for (const Json::Value& path : list) {
                order.push_back(path.asString());
            }
            break;
        }
    }
    if (order.size() > static_cast<size_t>(kMaxVolumes)) {
        if (error) {
            *error = "more than " + std::to_string(kMaxVolumes) + " volumes";
        }
        return false;
    }
    // The place of a mount path in that order: with "/volume1" and "/volume2" released in turn,
    // "/volume2" gives 1. Unknown paths and values that are not strings give -1.
    auto volumeAt = [&](const Json::Value& rendered) {
        for (size_t i = 0; i < order.size(); ++i) {
            if (rendered.isString() && order[i] == rendered.asString()) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    ShareSlots shares;
    for (Json::ArrayIndex index = 0; index < calls.size(); ++index) {
        const Json::Value& call = calls[index];
        const std::string name = call["op"].asString();
        const Json::Value& args = call["args"];
        const Json::Value& result = call["result"];
        Step step;
        step.op = -1;
        for (const OpName& known : kOpNames) {
            if (name == known.name) {
                step.op = known.op;
            }
        }
        // Always returns false, so a call that cannot be compiled is reported and left in one
        // statement. Calls are counted from 1 in the message, and error may be null.
        auto fail = [&](const std::string& why) {
            if (error) {
                *error = "call " + std::to_string(index + 1) + " (" + name + "): " + why;
            }
            return false;
        };
        if (step.op < 0) {
            return fail("not a services operation the replay knows");
        }
        // The trace shows a returned pointer as true or false, which run matches with 1 or 0.
        // Integers are compared as they are, and other results, such as null or text, are not
        // checked.
        if (result.isBool()) {
            step.checkPointer = true;
            step.expected = result.asBool() ? 1 : 0;
        } else if (result.isIntegral()) {
            step.checkInt = true;
            step.expected = result.asInt64();
        }
        // A target is a volume by its mount path or a share record in a slot.
        auto target = [&](const Json::Value& rendered) {
            const std::string text = rendered.isString() ? rendered.asString() : "";
            if (text.compare(0, strlen(kSharePrefix), kSharePrefix) == 0) {
                step.shareTarget = true;
                step.slot = shares.Find(text);
            } else {
                step.slot = volumeAt(rendered);
            }
            return step.slot >= 0;
        };
        switch (step.op) {
            case kUserGet:
            case kGroupGet:
            case kGroupGetGID:
                step.text[0] = textOf(args[0]);
                break;
            case kUserAlloc:
                step.text[0] = textOf(args[1]);
                // The texts after the name skip the two numbers: text[1] comes from args[4] and
                // text[4] from args[7]. Argument 0 is the output pointer, for which run uses its
                // own variable.
                for (int i = 1; i < 5; ++i) {
                    step.text[i] = textOf(args[i + 3]);
                }
                step.n[0] = args[2].asInt64();
                step.n[1] = args[3].asInt64();
                break;
            case kGroupAlloc:
                step.text[0] = textOf(args[1]);
                step.n[0] = args[2].asInt64();
                break;
            case kVolumeEnum:
                step.n[0] = args[0].asInt();
                step.n[1] = args[1].asInt();
                break;
            case kVolumeSearch:
                // Argument 1 is the search key, shown as an array of volume number, location and
                // mount path.
                step.n[0] = args[1][0].asInt();
                step.n[1] = args[1][1].asInt();
                step.text[0] = textOf(args[1][2]);
                break;
            case kVolumeName:
                step.n[0] = args[0].asInt();
                step.n[1] = args[1].asInt();
                break;
            case kShareEnum:
                step.text[0] = textOf(args[1]);
                step.n[0] = args[2].asInt();
                break;
            case kShareGet: {
                step.text[0] = textOf(args[0]);
                // A slot that holds a record is reused, as one slot serving
                // many lookups is; an empty one is a new owner.
                step.slot = args[1].isNull() ? shares.Take() : shares.Find(args[1].asString());
                if (step.slot < 0) {
                    return fail("no share slot for " + args[1].toStyledString());
                }
                // A failed lookup leaves the slot empty, free for the next owner.
                if (step.expected == 0 && !step.text[0].null) {
                    shares.Name(step.slot, kSharePrefix + step.text[0].value);
                } else {
                    shares.Drop(step.slot);
                }
                break;
            }
            case kShareFree:
                // Releasing null is a valid call and is replayed as one, with slot -1. Only a
                // release of a named share that no slot holds is an error.
                step.slot = args[0].isNull() ? -1 : shares.Find(args[0].asString());
                if (!args[0].isNull() && step.slot < 0) {
                    return fail("frees a share no slot holds");
                }
                break;
            case kUsrQuotaGet:
                if (!target(args[0])) {
                    return fail("unknown target " + args[0].toStyledString());
                }
                step.n[0] = args[1].asInt64();
                // Remembers whether the limit was asked for, so that the replay passes a pointer
                // or null just as the traced call did.
                step.wantsLimit = !args[3].isNull();
                break;
            case kGrpQuotaGet:
                if (!target(args[0])) {
                    return fail("unknown target " + args[0].toStyledString());
                }
                // The group quota can be read for one gid or for a list of them in one call. The
                // two go to different overloads, so the step keeps the form the trace used.
                step.listForm = args[1].isArray();
                if (step.listForm) {
                    for (const Json::Value& gid : args[1]) {
                        step.gids.push_back(gid.asUInt());
                    }
                } else {
                    step.n[0] = args[1].asInt64();
                }
                break;
            case kUsrQuotaSet:
            case kGrpQuotaSet:
                if (!target(args[0])) {
                    return fail("unknown target " + args[0].toStyledString());
                }
                step.n[0] = args[1].asInt64();
                // Stored in a signed field; run casts it back to unsigned long long, which
                // restores the value.
                step.n[1] = static_cast<long long>(args[2].asUInt64());
                break;
            case kUnitTrans:
                step.n[0] = args[0].asInt();
                step.real = args[1].asDouble();
                // run hands this result to DoNotOptimize and leaves got at 0, so a comparison with
                // a whole number in the trace would report a false mismatch.
                step.checkInt = false;
                break;
            case kListAlloc:
                step.n[0] = args[0].asInt();
                break;
            case kListGet:
                step.n[0] = args[1].asInt();
                break;
            case kErrSet:
                step.n[0] = args[0].asInt();
                step.text[0] = textOf(args[1]);
                step.n[1] = args[2].asInt();
                break;
            case kLogSet:
                step.n[0] = args[0].asInt();
                step.n[1] = args[1].asInt();
                step.n[2] = args[2].asInt64();
                for (int i = 0; i < 4; ++i) {
                    step.text[i] = textOf(args[3 + i]);
                }
                break;
            // The remaining operations take no values from the trace: releases, clearing the list
            // and reading the error state work on what run holds itself.
            default:
                break;
        }
        // The error state's readers answer whatever the last failure left.
        if (step.op == kErrGet || step.op == kErrLine || step.op == kErrFile) {
            step.checkInt = false;
            step.checkPointer = false;
        }
        // The slot is freed for the calls after this one, which may take it for another share. run
        // does the same by setting its pointer to null at this step.
        if (step.op == kShareFree && step.slot >= 0) {
            shares.Drop(step.slot);
        }
        steps_.push_back(std::move(step));
    }
    return true;
}

// The comparison happens only if error is not null. With null the steps still run, but the answer
// is true whatever they return.
bool Replay::RunAndCheck(std::string* error) const {
    return run(error);
}

// Issues the steps in order and passes the handles from one call to the next through local
// variables: one user, one group, one volume list, one string list, and the shares by slot. With
// mismatch null nothing is compared. After a mismatch it goes on, so that the later releases in
// the trace still happen.
bool Replay::run(std::string* mismatch) const {
    ZIRKUSER* user = nullptr;
    ZIRKGROUP* group = nullptr;
    ZIRKVOLInfo* volumes = nullptr;
    PTALIXSZLIST list = nullptr;
    ZIRKSHARE* shares[kMaxShareSlots] = {};
    ZIRKVOLInfo* volumeAt[kMaxVolumes] = {};
    bool same = true;
    for (size_t index = 0; index < steps_.size(); ++index) {
        const Step& step = steps_[index];
        long long got = 0;
        // A lookup of a share also comes through here with its share slot, which stays within
        // volumeAt because there are fewer share slots than volumes; the value is then not used.
        ZIRKVOLInfo* volume = step.shareTarget || step.slot < 0 ? nullptr : volumeAt[step.slot];
        // The slot cannot be negative here, as Compile refuses a share target it does not find.
        ZIRKSHARE* share = step.shareTarget ? shares[step.slot] : nullptr;
        switch (step.op) {
            case kUserGet:
                got = ZIRKUserGet(step.text[0].get(), &user);
                break;
            case kUserAlloc:
                got = ZIRKUserAlloc(&user, step.text[0].get(), static_cast<unsigned>(step.n[0]),
                                    static_cast<unsigned>(step.n[1]), step.text[1].get(),
                                    step.text[2].get(), step.text[3].get(), step.text[4].get());
                break;
            case kUserFree:
                ZIRKUserFree(user);
                user = nullptr;
                break;
            case kGroupGet:
                got = ZIRKGroupGet(step.text[0].get(), &group);
                break;
            case kGroupAlloc: {
                // The step carries no members, so the group is allocated with a null list.
                PTALIXSZLIST members = nullptr;
                got = ZIRKGroupAlloc(&group, step.text[0].get(), static_cast<unsigned>(step.n[0]),
                                     &members);
                break;
            }
            case kGroupFree:
                ZIRKGroupFree(group);
                group = nullptr;
                break;
            case kGroupGetGID: {
                unsigned int gid = static_cast<unsigned int>(-1);
                got = ZIRKGroupGetGID(step.text[0].get(), &gid);
                break;
            }
            case kVolumeEnum: {
                volumes =
                    ZIRKMountVolInfoEnum(static_cast<int>(step.n[0]), static_cast<int>(step.n[1]));
                got = volumes != nullptr;
                int i = 0;
                // Fills volumeAt in the order of the list, the same order Compile took from its
                // release, so slot 1 is the second volume. The bound protects the array if this
                // store has more volumes than the trace showed.
                for (ZIRKVOLInfo* v = volumes; v != nullptr && i < kMaxVolumes; v = v->next) {
                    volumeAt[i++] = v;
                }
                break;
            }
            case kVolumeFree:
                // The pointers in volumeAt belong to this list and end with it.
                ZIRKMountVolInfoFree(volumes);
                volumes = nullptr;
                break;
            case kVolumeSearch: {
                ZIRKVOLSearchKey key;
                // Clears the fields of the key that the step does not set, so the search does not
                // depend on what was on the stack.
                memset(&key, 0, sizeof key);
                key.volNumber = static_cast<int>(step.n[0]);
                key.location = static_cast<int>(step.n[1]);
                key.szMountPath = step.text[0].get();
                ZIRKVOLInfo* found = nullptr;
                got = ZIRKMountVolInfoSearch(volumes, &key, &found);
                break;
            }
            case kVolumeName:
                // The result has no other use, and DoNotOptimize keeps the compiler from
                // discarding the work that is being timed.
                benchmark::DoNotOptimize(ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(
                    static_cast<int>(step.n[0]), static_cast<_tag_vol_location_>(step.n[1])));
                break;
            case kShareEnum:
                got = ZIRKShareEnumByMntPathAndEnumType(&list, step.text[0].get(),
                                                        static_cast<int>(step.n[0]));
                break;
            case kShareGet:
                // Passes the address of the slot, so a repeated lookup meets the record left there
                // by the one before, as in the traced calls.
                got = ZIRKShareGet(step.text[0].get(), &shares[step.slot]);
                break;
            case kShareFree:
                ZIRKShareFree(step.slot >= 0 ? shares[step.slot] : nullptr);
                if (step.slot >= 0) {
                    shares[step.slot] = nullptr;
                }
                break;
            case kUsrQuotaGet: {
                ZIRK_QUOTA quota;
                memset(&quota, 0, sizeof quota);
                unsigned long long limit = 0;
                unsigned long long* wanted = step.wantsLimit ? &limit : nullptr;
                const unsigned uid = static_cast<unsigned>(step.n[0]);
                // A share target sets share and leaves volume null, so share alone chooses the
                // overload. The other quota calls below decide in the same way.
                got = share ? ZIRKQuotaUsrQuotaGet(share, uid, quota, wanted)
                            : ZIRKQuotaUsrQuotaGet(volume, uid, quota, wanted);
                benchmark::DoNotOptimize(quota);
                break;
            }
            case kGrpQuotaGet: {
                unsigned long long value = 0;
                // The list form answers for all gids in one call, with a single value; the other
                // branch reads one gid.
                if (step.listForm) {
                    got = share ? ZIRKQuotaGrpQuotaGet(share, step.gids, value)
                                : ZIRKQuotaGrpQuotaGet(volume, step.gids, value);
                } else {
                    const unsigned gid = static_cast<unsigned>(step.n[0]);
                    got = share ? ZIRKQuotaGrpQuotaGet(share, gid, value)
                                : ZIRKQuotaGrpQuotaGet(volume, gid, value);
                }
                benchmark::DoNotOptimize(value);
                break;
            }
            case kUsrQuotaSet:
            case kGrpQuotaSet: {
                const unsigned id = static_cast<unsigned>(step.n[0]);
                const unsigned long long mb = static_cast<unsigned long long>(step.n[1]);
                if (step.op == kUsrQuotaSet) {
                    got = share ? ZIRKQuotaUsrQuotaSet(share, id, mb)
                                : ZIRKQuotaUsrQuotaSet(volume, id, mb);
                } else {
                    got = share ? ZIRKQuotaGrpQuotaSet(share, id, mb)
                                : ZIRKQuotaGrpQuotaSet(volume, id, mb);
                }
                break;
            }
            case kUnitTrans:
                benchmark::DoNotOptimize(
                    ZIRKUnitTrans(static_cast<int>(step.n[0]), static_cast<float>(step.real)));
                break;
            case kListAlloc:
                list = TALIXSzListAlloc(static_cast<int>(step.n[0]));
                got = list != nullptr;
                break;
            case kListRemoveAll:
                TALIXSzListRemoveAll(list);
                break;
            case kListGet:
                // Only the presence of an element is compared, as the trace records a pointer
                // result as true or false.
                got = TALIXSzListGet(list, static_cast<int>(step.n[0])) != nullptr;
                break;
            case kListFree:
                TALIXSzListFree(list);
                list = nullptr;
                break;
            case kErrGet:
                benchmark::DoNotOptimize(TALIXErrGet());
                break;
            case kErrFile:
                benchmark::DoNotOptimize(TALIXErrorGetFile());
                break;
            case kErrLine:
                benchmark::DoNotOptimize(TALIXErrorGetLine());
                break;
            case kErrSet:
                TALIXErrSetEx(static_cast<int>(step.n[0]), step.text[0].get(),
                              static_cast<int>(step.n[1]));
                break;
            case kLogSet:
                got = ZIRKLogSet1(static_cast<int>(step.n[0]), static_cast<int>(step.n[1]),
                                  static_cast<unsigned>(step.n[2]), step.text[0].get(),
                                  step.text[1].get(), step.text[2].get(), step.text[3].get());
                break;
            default:
                break;
        }
        // Reports the first difference only, since later ones often follow from it. An example is
        // "call 12 answered -1, the trace shows 0".
        if (mismatch && (step.checkInt || step.checkPointer) && got != step.expected && same) {
            same = false;
            *mismatch = "call " + std::to_string(index + 1) + " answered " + std::to_string(got) +
                        ", the trace shows " + std::to_string(step.expected);
        }
    }
    // Whatever a replay of a partial trace still holds goes back.
    for (ZIRKSHARE* share : shares) {
        if (share != nullptr) {
            ZIRKShareFree(share);
        }
    }
    // The release steps set their variable to null, so this frees only what is still held and
    // nothing twice.
    if (volumes != nullptr) {
        ZIRKMountVolInfoFree(volumes);
    }
    if (list != nullptr) {
        TALIXSzListFree(list);
    }
    if (user != nullptr) {
        ZIRKUserFree(user);
    }
    if (group != nullptr) {
        ZIRKGroupFree(group);
    }
    return same;
}

}  // namespace bench
}  // namespace zirk
