// The services operations that modules call. Each one is counted, may be
// made to fail by a fault, is traced when its request asks for it, and
// hands out only records that the accounting knows of.
#include <cstdlib>
#include <cstring>

#include "platform/services.h"
#include "services/internal.h"

using zirk::services::kErrBadArgument;
using zirk::services::detail::Backend;
using zirk::services::detail::Call;
using zirk::services::detail::Effect;
using zirk::services::detail::Fault;
using zirk::services::detail::Op;
using zirk::services::detail::RecordKind;
using zirk::services::detail::Target;
namespace detail = zirk::services::detail;

namespace {

// Runs work on the backend in force; no backend is kErrNoStore.
template <class Work>
int onBackend(Work&& work) {
    // The backend is asked for anew on each call. The result is work's own, 0 or an error code
    // that the callers pass to the error state.
    Backend* backend = zirk::services::detail::BackendForCall();
    return backend ? work(*backend) : zirk::services::kErrNoStore;
}

// Ends the recursion of the template below with an empty array.
Json::Value argArray() {
    return Json::Value(Json::arrayValue);
}
// Builds the array from the back: for (a, b, c) it first makes [b, c], then starts a new array
// with a and moves the others in behind it, so the trace keeps the argument order.
template <class First, class... Rest>
Json::Value argArray(First&& first, Rest&&... rest) {
    Json::Value args = argArray(std::forward<Rest>(rest)...);
    Json::Value all(Json::arrayValue);
    all.append(Json::Value(std::forward<First>(first)));
    for (Json::Value& arg : args) {
        all.append(std::move(arg));
    }
    return all;
}

// Keeps a null pointer (JSON null) apart from an empty string in the trace.
Json::Value textArg(const char* text) {
    return text ? Json::Value(text) : Json::Value();
}

// The length is bounded by the field, so a field filled to its last byte without a terminator is
// not read past its end.
std::string inlineText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The copy comes from malloc, which is why the Delete functions use free on it. A null text
// becomes an empty string, so names in records made here are not null for that reason.
char* copyText(const char* text) {
    return strdup(text ? text : "");
}

// A volume is shown as its mount path. Volumes lie inside a list, so they
// are not accounted one by one.
Json::Value renderVolume(const ZIRKVOLInfo* volume) {
    if (!volume) {
        return Json::Value();
    }
    return inlineText(volume->szMountPath, sizeof volume->szMountPath);
}

// "user:NAME", "group:NAME", "share:NAME".
Json::Value named(const char* prefix, const char* name) {
    // A null name leaves just the prefix, such as "user:".
    return std::string(prefix) + (name ? name : "");
}

// What differs between the kinds of record the services hand out: the kind
// the accounting knows it by, how the trace shows a live one, and how its
// memory goes. The accounts also say how they are looked up.
template <class Record>
struct Traits;

// The member pointers let accountGet and newAccount serve users and groups with one body: kFind
// fills a Row, and the number at kRowId is stored in the record at kId.
template <>
struct Traits<ZIRKUSER> {
    static constexpr RecordKind kKind = RecordKind::kUser;
    static constexpr const char* kPrefix = "user:";
    static constexpr unsigned int ZIRKUSER::*kId = &ZIRKUSER::uid;
    using Row = detail::UserRow;
    static constexpr unsigned int Row::*kRowId = &Row::uid;
    static constexpr int (Backend::*kFind)(const char*, Row*) = &Backend::FindUser;
    static Json::Value Show(const ZIRKUSER& user) { return named(kPrefix, user.szName); }
    // Frees the name before the record that points to it. Any further string the record comes to
    // own must be freed here too.
    static void Delete(ZIRKUSER* user) {
        free(user->szName);
        free(user);
    }
};

// Has the same shape as the user traits, and needs it: accountGet uses each of these members by
// name.
template <>
struct Traits<ZIRKGROUP> {
    static constexpr RecordKind kKind = RecordKind::kGroup;
    static constexpr const char* kPrefix = "group:";
    static constexpr unsigned int ZIRKGROUP::*kId = &ZIRKGROUP::gid;
    using Row = detail::GroupRow;
    static constexpr unsigned int Row::*kRowId = &Row::gid;
    static constexpr int (Backend::*kFind)(const char*, Row*) = &Backend::FindGroup;
    static Json::Value Show(const ZIRKGROUP& group) { return named(kPrefix, group.szName); }
    static void Delete(ZIRKGROUP* group) {
        free(group->szName);
        free(group);
    }
};

// There is no Row, id or lookup here because shares do not go through accountGet; newShare fills
// them from a ShareRow.
template <>
struct Traits<ZIRKSHARE> {
    static constexpr RecordKind kKind = RecordKind::kShare;
    static constexpr const char* kPrefix = "share:";
    static Json::Value Show(const ZIRKSHARE& share) { return named(kPrefix, share.szName); }
    // Both strings belong to the record, as newShare copies them.
    static void Delete(ZIRKSHARE* share) {
        free(share->szName);
        free(share->szDescription);
        free(share);
    }
};

// A volume record handed out is the head of a volume list, shown as the
// mount paths of its volumes in list order.
template <>
struct Traits<ZIRKVOLInfo> {
    static constexpr RecordKind kKind = RecordKind::kVolumeList;
    static Json::Value Show(const ZIRKVOLInfo& list) {
        Json::Value paths(Json::arrayValue);
        // Follows the next pointers, so the head must still be live; renderRecord checks that
        // first.
        for (const ZIRKVOLInfo* volume = &list; volume; volume = volume->next) {
            paths.append(renderVolume(volume));
        }
        return paths;
    }
    // One block for the whole list.
    static void Delete(ZIRKVOLInfo* list) { delete[] list; }
};

// A string list is shown as "list(N)", N being its entry count.
template <>
struct Traits<TALIXSZLIST> {
    static constexpr RecordKind kKind = RecordKind::kStringList;
    // Shows the number of entries in use, not the capacity, and leaves the texts out.
    static Json::Value Show(const TALIXSZLIST& list) {
        return "list(" + std::to_string(list.nItem) + ")";
    }
    // Frees exactly the first nItem strings. Code that moves strings to another list must set
    // nItem to 0 first, as ZIRKShareEnumByMntPathAndEnumType does.
    static void Delete(TALIXSZLIST* list) {
        for (int i = 0; i < list->nItem; ++i) {
            free(list->items[i]);
        }
        free(list->items);
        free(list);
    }
};

// A record in the trace; one that was released already or was never handed
// out by the services is shown as "released:..." or "foreign", without
// reading it.
template <class Record>
Json::Value renderRecord(const Record* record) {
    if (!record) {
        return Json::Value();
    }
    // This must come before Show, which dereferences the record. The kind takes part in the
    // lookup, so an address is judged as this type of record.
    std::string dead = detail::DeadRecordText(record, Traits<Record>::kKind);
    if (!dead.empty()) {
        return dead;
    }
    return Traits<Record>::Show(*record);
}

// The limit is in megabytes and the usage in bytes; the trace shows both unconverted.
Json::Value renderQuota(const ZIRK_QUOTA& quota) {
    Json::Value value(Json::objectValue);
    value["limit"] = static_cast<double>(quota.limitMB);
    value["usage"] = Json::UInt64(quota.usedBytes);
    return value;
}

Json::Value renderGids(const std::list<unsigned int>& gids) {
    Json::Value ids(Json::arrayValue);
    for (unsigned int gid : gids) {
        ids.append(gid);
    }
    return ids;
}

// A null pointer, which is how a caller leaves out the group limit, is shown as JSON null.
Json::Value renderU64(const unsigned long long* value) {
    return value ? Json::Value(Json::UInt64(*value)) : Json::Value();
}

// Creates an account record and makes it known to the accounting, so that its free operation will
// accept it. calloc leaves the fields not set here at zero, and the name is a copy the record
// owns.
template <class Record>
Record* newAccount(const char* name, unsigned int id) {
    Record* record = static_cast<Record*>(calloc(1, sizeof(Record)));
    record->szName = copyText(name);
    record->*Traits<Record>::kId = id;
    // The label is built from the copied name, because name itself may be null.
    detail::Register(record, Traits<Record>::kKind,
                     Traits<Record>::kPrefix + std::string(record->szName));
    return record;
}

// Copies the row's strings, so the share outlives the row, and registers it as "share:" and its
// name.
ZIRKSHARE* newShare(const detail::ShareRow& row) {
    ZIRKSHARE* share = static_cast<ZIRKSHARE*>(calloc(1, sizeof(ZIRKSHARE)));
    share->szName = copyText(row.name.c_str());
    share->szDescription = copyText(row.description.c_str());
    detail::Register(share, RecordKind::kShare, Traits<ZIRKSHARE>::kPrefix + row.name);
    return share;
}

TALIXSZLIST* newList(int capacity) {
    TALIXSZLIST* list = static_cast<TALIXSZLIST*>(calloc(1, sizeof(TALIXSZLIST)));
    list->nCapacity = capacity;
    // Capacity 0 still gets one slot, since calloc of zero bytes may return null. nCapacity stays
    // 0, so the first name appended makes ZIRKShareEnumByMntPathAndEnumType grow the list.
    list->items = static_cast<char**>(
        calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), sizeof(char*)));
    detail::Register(list, RecordKind::kStringList, "string list");
    return list;
}

// Frees only what the accounting agrees was handed out and is still live:
// a double or foreign free is reported, never carried out. op names the
// releasing operation.
template <class Record>
void release(Record* record, Op op) {
    // A null record is passed over without a report. Unregister has to agree before Delete runs,
    // because Delete reads the record to find the memory it owns.
    if (record && detail::Unregister(record, Traits<Record>::kKind, detail::Info(op).name)) {
        Traits<Record>::Delete(record);
    }
}

// The common part of the int operations' fault handling.
int injected(Call& call, const Fault& fault) {
    // Sets the fault's error before the result is traced. The result is -1 unless the fault
    // carries another.
    call.InjectError(fault);
    return call.Int(static_cast<int>(fault.result));
}

// The free operations. A fault on one leaves the record with the services.
template <class Record>
void freeOp(Op op, Record* record) {
    Call call(op);
    // The lambda runs only when the arguments are wanted, and it does so here, before the release,
    // while the record can still be read.
    if (const Fault* fault = call.Start([&] { return argArray(renderRecord(record)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    release(record, op);
    call.Void();
}

// The account lookups. A fault that finds no record empties the slot and
// still succeeds.
template <class Record>
int accountGet(Op op, const char* name, Record** slot) {
    using Kind = Traits<Record>;
    // A record already in the slot is shown in the trace but not released when the slot is
    // overwritten; the caller frees it. ZIRKShareGet differs here.
    Call call(op);
    if (const Fault* fault = call.Start(
            [&] { return argArray(textArg(name), slot ? renderRecord(*slot) : Json::Value()); })) {
        // The result is 0 with an empty slot, so a caller has to look at the slot as well as the
        // return value.
        if (fault->effect == Effect::kNoRecord) {
            if (slot) {
                *slot = nullptr;
            }
            call.InjectError(*fault);
            return call.Int(0);
        }
        return injected(call, *fault);
    }
    // Checked after the fault decision, so a call with bad arguments is still counted and can
    // still be faulted.
    if (!name || !slot) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    typename Kind::Row row;
    // kFind is called through a member pointer on the backend in force. When it fails, the slot
    // keeps what it held and the code goes to the error state.
    if (const int rc = onBackend([&](Backend& b) { return (b.*Kind::kFind)(name, &row); })) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *slot = newAccount<Record>(row.name.c_str(), row.*Kind::kRowId);
    return call.Int(0);
}

// A quota operation takes a volume or a share; the trace shows it first
// among the arguments, the store knows it as a target.
Json::Value renderTarget(const ZIRKVOLInfo* volume) {
    // The overload follows the record type: a volume is read directly, since it may sit in the
    // middle of a list and have no registration of its own.
    return renderVolume(volume);
}
Json::Value renderTarget(const ZIRKSHARE* share) {
    // A share is registered by itself, so a released one shows up as such.
    return renderRecord(share);
}
// The flag tells the two kinds of target apart: false for a volume, known by its mount path, true
// for a share, known by its name. Both overloads dereference their argument, so quotaOp checks for
// null before calling them.
Target targetOf(const ZIRKVOLInfo* volume) {
    return Target{false, inlineText(volume->szMountPath, sizeof volume->szMountPath)};
}
Target targetOf(const ZIRKSHARE* share) {
    return Target{true, share->szName ? share->szName : ""};
}

// What every quota operation does around its store part, on a volume as on
// a share: it is counted and may be faulted, and a null target is refused.
// render takes the rendered target and gives all the arguments; work takes
// the store's target and returns 0 or the store's error code, filling the
// caller's outputs only on success.
template <class Record, class Render, class Work>
int quotaOp(Op op, Record* record, Render&& render, Work&& work) {
    // The order matters: the fault is decided first, so even a null target is counted and traced,
    // and renderTarget copes with null.
    Call call(op);
    if (const Fault* fault = call.Start([&] { return render(renderTarget(record)); })) {
        return injected(call, *fault);
    }
    if (!record) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // A nonzero code from work goes into the error state; the module itself sees only -1.
    if (const int rc = work(targetOf(record))) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    return call.Int(0);
}

template <class Record>
int userQuotaGet(Record* record, unsigned int uid, ZIRK_QUOTA& quota,
                 unsigned long long* groupLimitMB) {
    // The quota and the group limit are also rendered as arguments, so the trace shows what they
    // held before the call.
    return quotaOp(
        Op::kUsrQuotaGet, record,
        [&](Json::Value target) {
            return argArray(std::move(target), uid, renderQuota(quota), renderU64(groupLimitMB));
        },
        [&](const Target& target) {
            // The store writes into locals, and the caller's variables are set only after it has
            // succeeded.
            uint64_t limit = 0;
            uint64_t usage = 0;
            uint64_t groupLimit = 0;
            // When the caller passes no group limit the backend gets null as well, so it knows
            // that the value is not wanted.
            if (const int rc = onBackend([&](Backend& b) {
                    return b.ReadUserQuota(target, uid, &limit, &usage,
                                           groupLimitMB ? &groupLimit : nullptr);
                })) {
                return rc;
            }
            // A float holds whole numbers exactly up to 16777216, so a limit of 16777217 MB comes
            // back as 16777216. The usage stays an integer.
            quota.limitMB = static_cast<float>(limit);
            quota.usedBytes = usage;
            if (groupLimitMB) {
                *groupLimitMB = groupLimit;
            }
            return 0;
        });
}

// single tells the backend whether the caller named one group or gave a list. A list that holds
// just one gid still arrives with single false.
int readGroupLimit(const Target& target, const std::vector<unsigned int>& gids, bool single,
                   unsigned long long& quotaMB) {
    uint64_t value = 0;
    if (const int rc =
            onBackend([&](Backend& b) { return b.ReadGroupQuota(target, gids, single, &value); })) {
        return rc;
    }
    // Reached only on success, so a failed read leaves the caller's value alone.
    quotaMB = value;
    return 0;
}

template <class Record>
int groupQuotaGet(Record* record, unsigned int gid, unsigned long long& quotaMB) {
    // The one gid becomes a vector of one element, with single set to true.
    return quotaOp(
        Op::kGrpQuotaGet, record,
        [&](Json::Value target) { return argArray(std::move(target), gid, renderU64(&quotaMB)); },
        [&](const Target& target) { return readGroupLimit(target, {gid}, true, quotaMB); });
}

template <class Record>
int groupQuotaGet(Record* record, const std::list<unsigned int>& gids,
                  unsigned long long& limitMB) {
    return quotaOp(
        Op::kGrpQuotaGet, record,
        [&](Json::Value target) {
            return argArray(std::move(target), renderGids(gids), renderU64(&limitMB));
        },
        [&](const Target& target) {
            // The gids are copied from the list to a vector, the type the backend takes, in the
            // same order.
            return readGroupLimit(target, {gids.begin(), gids.end()}, false, limitMB);
        });
}

// write picks the backend method and op the name used for faults and the trace. The two are passed
// separately, so callers must keep them matched: a user operation with WriteUserQuota, a group one
// with WriteGroupQuota.
template <class Record>
int quotaSet(Op op, Record* record, unsigned int id, unsigned long long quotaMB,
             int (Backend::*write)(const Target&, unsigned int, uint64_t)) {
    return quotaOp(
        op, record,
        [&](Json::Value target) { return argArray(std::move(target), id, Json::UInt64(quotaMB)); },
        [&](const Target& target) {
            // The amount is handed on in megabytes, without conversion.
            return onBackend([&](Backend& b) { return (b.*write)(target, id, quotaMB); });
        });
}

}  // namespace

// On success the slot holds a new record that the caller gives back through ZIRKUserFree.
int ZIRKUserGet(const char* name, ZIRKUSER** user) {
    return accountGet(Op::kUserGet, name, user);
}

// Builds a record from the arguments alone, without asking the backend, so it works with no store
// in force. The record takes the name and the uid, and a null name becomes an empty one.
int ZIRKUserAlloc(ZIRKUSER** user, const char* name, unsigned int uid, unsigned int gid,
                  const char* fullName, const char* homeDir, const char* shell, const char* email) {
    Call call(Op::kUserAlloc);
    if (const Fault* fault = call.Start([&] {
            return argArray(user ? renderRecord(*user) : Json::Value(), textArg(name), uid, gid,
                            textArg(fullName), textArg(homeDir), textArg(shell), textArg(email));
        })) {
        return injected(call, *fault);
    }
    // Only the slot is required; the texts may be null.
    if (!user) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    *user = newAccount<ZIRKUSER>(name, uid);
    return call.Int(0);
}

// A null user is counted and traced like any other call but releases nothing.
void ZIRKUserFree(ZIRKUSER* user) {
    freeOp(Op::kUserFree, user);
}

// The slot's type selects the group traits, and with them FindGroup.
int ZIRKGroupGet(const char* name, ZIRKGROUP** group) {
    return accountGet(Op::kGroupGet, name, group);
}

// Like ZIRKUserAlloc this does not consult the backend, so the group need not exist in the store.
int ZIRKGroupAlloc(ZIRKGROUP** group, const char* name, unsigned int gid, PTALIXSZLIST* members) {
    Call call(Op::kGroupAlloc);
    if (const Fault* fault = call.Start([&] {
            return argArray(group ? renderRecord(*group) : Json::Value(), textArg(name), gid,
                            members ? renderRecord(*members) : Json::Value());
        })) {
        return injected(call, *fault);
    }
    if (!group) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // The group record carries no member list, so there is nothing to copy.
    *group = newAccount<ZIRKGROUP>(name, gid);
    return call.Int(0);
}

void ZIRKGroupFree(ZIRKGROUP* group) {
    freeOp(Op::kGroupFree, group);
}

// Uses the same lookup as ZIRKGroupGet but hands out a number instead of a record, so there is
// nothing to free. On failure the caller's gid is unchanged.
int ZIRKGroupGetGID(const char* name, unsigned int* gid) {
    Call call(Op::kGroupGetGID);
    if (const Fault* fault = call.Start(
            [&] { return argArray(textArg(name), gid ? Json::Value(*gid) : Json::Value()); })) {
        return injected(call, *fault);
    }
    if (!name || !gid) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    detail::GroupRow row;
    if (const int rc = onBackend([&](Backend& b) { return b.FindGroup(name, &row); })) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *gid = row.gid;
    return call.Int(0);
}

// Gives the head of a linked list that the caller frees as a whole. Null can mean a fault, a store
// error or simply no volumes; in the last case no error is recorded.
ZIRKVOLInfo* ZIRKMountVolInfoEnum(int filter, int flags) {
    Call call(Op::kMountVolInfoEnum);
    if (const Fault* fault = call.Start([&] { return argArray(filter, flags); })) {
        call.InjectError(*fault);
        return call.Pointer<ZIRKVOLInfo>(nullptr);
    }
    std::vector<detail::VolumeRow> rows;
    if (const int rc = onBackend([&](Backend& b) { return b.Volumes(&rows); })) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Pointer<ZIRKVOLInfo>(nullptr);
    }
    // A list is represented by its first volume, so an empty one can only be null.
    if (rows.empty()) {
        return call.Pointer<ZIRKVOLInfo>(nullptr);
    }
    // One block for the whole list: its head is what ZIRKMountVolInfoFree takes.
    ZIRKVOLInfo* list = new ZIRKVOLInfo[rows.size()]();
    for (size_t i = 0; i < rows.size(); ++i) {
        ZIRKVOLInfo& volume = list[i];
        volume.volNumber = rows[i].number;
        volume.location = static_cast<_tag_vol_location_>(rows[i].location);
        volume.kind = rows[i].kind;
        // snprintf cuts a text that is too long for the field and still terminates it. The mount
        // path below is treated the same way.
        snprintf(volume.szText, sizeof volume.szText, "%s", rows[i].text.c_str());
        volume.mounted = rows[i].mounted ? 1 : 0;
        snprintf(volume.szMountPath, sizeof volume.szMountPath, "%s", rows[i].mountPath.c_str());
        volume.quotaEnabled = rows[i].quota ? 1 : 0;
        // Links each element to its neighbour in the block: three rows give 0 to 1, 1 to 2, and
        // null after 2. The block must not be moved afterwards, as these are plain addresses.
        volume.next = i + 1 < rows.size() ? &list[i + 1] : nullptr;
    }
    // Only the head is registered, so passing a later volume to the free operation is refused as
    // foreign.
    detail::Register(list, RecordKind::kVolumeList,
                     "volume list (" + std::to_string(rows.size()) + " volumes)");
    return call.Pointer(list);
}

void ZIRKMountVolInfoFree(ZIRKVOLInfo* list) {
    freeOp(Op::kMountVolInfoFree, list);
}

// Returns 1 when a volume has exactly the key's mount path, 0 when none has, and -1 on an error.
// The match points into the caller's list: it must not be freed by itself and ends with the list.
int ZIRKMountVolInfoSearch(ZIRKVOLInfo* list, const ZIRKVOLSearchKey* key, ZIRKVOLInfo** found) {
    Call call(Op::kMountVolInfoSearch);
    if (const Fault* fault = call.Start([&] {
            Json::Value renderedKey;
            if (key) {
                renderedKey = argArray(key->volNumber, key->location, textArg(key->szMountPath));
            }
            return argArray(renderRecord(list), renderedKey,
                            found ? renderVolume(*found) : Json::Value());
        })) {
        return injected(call, *fault);
    }
    // A null list is allowed and simply finds nothing, which fits an enumeration that gave no
    // volumes.
    if (!key || !key->szMountPath || !found) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    *found = nullptr;
    for (ZIRKVOLInfo* volume = list; volume; volume = volume->next) {
        // The comparison is bounded by the field. The length check refuses a key that could not
        // fit there with its terminator, which might otherwise match a field filled to its last
        // byte.
        if (strncmp(volume->szMountPath, key->szMountPath, sizeof volume->szMountPath) == 0 &&
            strlen(key->szMountPath) < sizeof volume->szMountPath) {
            *found = volume;
            return call.Int(1);
        }
    }
    return call.Int(0);
}

namespace ZIRK {
namespace PVX {
namespace STORAGE_WEBUTILS {

// Volume number 3 gives "Volume 3", "Expansion Volume 3" or "External Volume 3", depending on the
// location. A fault gives an empty string.
std::string Volume::ToUIVolumeStr(int volNumber, _tag_vol_location_ location) {
    Call call(Op::kToUIVolumeStr);
    if (const Fault* fault =
            call.Start([&] { return argArray(volNumber, static_cast<int>(location)); })) {
        call.InjectError(*fault);
        return call.Text(std::string());
    }
    // Stays in force for any location other than the two tested below.
    const char* prefix = "Volume ";
    if (location == ZIRK_VOL_LOCATION_EXPANSION) {
        prefix = "Expansion Volume ";
    } else if (location == ZIRK_VOL_LOCATION_EXTERNAL) {
        prefix = "External Volume ";
    }
    return call.Text(prefix + std::to_string(volNumber));
}

}  // namespace STORAGE_WEBUTILS
}  // namespace PVX
}  // namespace ZIRK

// Appends the share names for the mount path to the entries already in the list. When the list is
// too small a larger one takes its place in *list, so callers must read the pointer again after
// the call.
int ZIRKShareEnumByMntPathAndEnumType(PTALIXSZLIST* list, const char* mountPath, int enumType) {
    Call call(Op::kShareEnum);
    if (const Fault* fault = call.Start([&] {
            return argArray(list ? renderRecord(*list) : Json::Value(), textArg(mountPath),
                            enumType);
        })) {
        return injected(call, *fault);
    }
    // The list is about to be written to, so besides the null checks the accounting must confirm
    // that it is live and is a string list.
    if (!list || !*list || !mountPath ||
        !detail::DeadRecordText(*list, RecordKind::kStringList).empty()) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // The names are collected before the list is touched, so a store error leaves it as it was.
    std::vector<std::string> names;
    if (const int rc = onBackend([&](Backend& b) { return b.ShareNames(mountPath, &names); })) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    TALIXSZLIST* current = *list;
    // Added as long long so that the sum of two large counts does not overflow an int.
    const long long needed =
        static_cast<long long>(current->nItem) + static_cast<long long>(names.size());
    if (needed > current->nCapacity) {
        // Doubles until the names fit: with capacity 16, 10 entries and 30 new names, 40 are
        // needed, and 16 grows to 32 and then 64. A list without capacity starts from 16, since
        // doubling 0 would not end.
        long long capacity = current->nCapacity > 0 ? current->nCapacity : 16;
        while (capacity < needed) {
            capacity *= 2;
        }
        // A caller that kept the old pointer now holds freed memory.
        TALIXSZLIST* larger = newList(static_cast<int>(capacity));
        // The string pointers move over without copying, so a text obtained earlier from
        // TALIXSzListGet stays valid.
        for (int i = 0; i < current->nItem; ++i) {
            larger->items[i] = current->items[i];
        }
        larger->nItem = current->nItem;
        // The strings now belong to the larger list. With a count of 0 the release frees only the
        // old array and record, not the strings.
        current->nItem = 0;
        // Going through release lets the accounting know that the old list is gone, so a later use
        // of it is shown as released.
        release(current, Op::kShareEnum);
        current = larger;
        *list = larger;
    }
    for (const std::string& name : names) {
        // The growth step above has made sure that there is a slot for each name.
        current->items[current->nItem++] = copyText(name.c_str());
    }
    return call.Int(0);
}

int ZIRKShareGet(const char* name, ZIRKSHARE** share) {
    Call call(Op::kShareGet);
    // Decided before the slot is emptied so that the trace can show the record it held; the fault
    // itself is acted on further down.
    const Fault* fault = call.Start(
        [&] { return argArray(textArg(name), share ? renderRecord(*share) : Json::Value()); });
    // Without a slot there is nothing to empty, so this case is settled before the slot is read,
    // whether by the fault or as a bad argument.
    if (!share) {
        if (fault) {
            return injected(call, *fault);
        }
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // One slot serves many lookups: whatever it held goes first, also when
    // this lookup then fails.
    release(*share, Op::kShareGet);
    *share = nullptr;
    // By now the slot is null, so a faulted lookup does not leave the previous share behind. With
    // no_record the result is 0, and the empty slot alone tells the caller that nothing was found.
    if (fault) {
        if (fault->effect == Effect::kNoRecord) {
            call.InjectError(*fault);
            return call.Int(0);
        }
        return injected(call, *fault);
    }
    // Checked only after the release, so a null name empties the slot too.
    if (!name) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    detail::ShareRow row;
    if (const int rc = onBackend([&](Backend& b) { return b.FindShare(name, &row); })) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *share = newShare(row);
    return call.Int(0);
}

// After this the caller's pointer is dead. If it is still in a slot passed to ZIRKShareGet, the
// accounting notes a second release.
void ZIRKShareFree(ZIRKSHARE* share) {
    freeOp(Op::kShareFree, share);
}

// The volume and share overloads run the same template; the record type alone decides how the
// target is named. groupLimitMB may be null.
int ZIRKQuotaUsrQuotaGet(ZIRKVOLInfo* volume, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB) {
    return userQuotaGet(volume, uid, quota, groupLimitMB);
}

int ZIRKQuotaUsrQuotaGet(ZIRKSHARE* share, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB) {
    return userQuotaGet(share, uid, quota, groupLimitMB);
}

// Asks for one named group, in contrast to the overload that takes a list of gids.
int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long& quotaMB) {
    return groupQuotaGet(volume, gid, quotaMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, unsigned int gid, unsigned long long& quotaMB) {
    return groupQuotaGet(share, gid, quotaMB);
}

// Passes the whole list to the backend in one request and gets a single limit back.
int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB) {
    return groupQuotaGet(volume, gids, limitMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB) {
    return groupQuotaGet(share, gids, limitMB);
}

// Both user setters share one operation, so a fault or a call count on it covers volumes and
// shares together.
int ZIRKQuotaUsrQuotaSet(ZIRKVOLInfo* volume, unsigned int uid, unsigned long long quotaMB) {
    return quotaSet(Op::kUsrQuotaSet, volume, uid, quotaMB, &Backend::WriteUserQuota);
}

int ZIRKQuotaUsrQuotaSet(ZIRKSHARE* share, unsigned int uid, unsigned long long quotaMB) {
    return quotaSet(Op::kUsrQuotaSet, share, uid, quotaMB, &Backend::WriteUserQuota);
}

// The group setters are paired with WriteGroupQuota, under their own operation.
int ZIRKQuotaGrpQuotaSet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long quotaMB) {
    return quotaSet(Op::kGrpQuotaSet, volume, gid, quotaMB, &Backend::WriteGroupQuota);
}

int ZIRKQuotaGrpQuotaSet(ZIRKSHARE* share, unsigned int gid, unsigned long long quotaMB) {
    return quotaSet(Op::kGrpQuotaSet, share, gid, quotaMB, &Backend::WriteGroupQuota);
}

// Converts in steps of 1024, and 1048576 is two such steps: 1536 MB gives 1.5 GB, and 5 TB gives
// 5242880 MB.
float ZIRKUnitTrans(int code, float value) {
    Call call(Op::kUnitTrans);
    if (const Fault* fault =
            call.Start([&] { return argArray(code, static_cast<double>(value)); })) {
        call.InjectError(*fault);
        // Faults carry a separate float result for this operation, -1.0 unless set.
        return call.Float(static_cast<float>(fault->floatResult));
    }
    switch (code) {
        case ZIRK_UNIT_BYTES_TO_MB:
            return call.Float(value / 1048576.0f);
        case ZIRK_UNIT_MB_TO_GB:
            return call.Float(value / 1024.0f);
        case ZIRK_UNIT_MB_TO_TB:
            return call.Float(value / 1048576.0f);
        case ZIRK_UNIT_TB_TO_MB:
            return call.Float(value * 1048576.0f);
        default:
            // An unknown code returns the value unchanged and records no error.
            return call.Float(value);
    }
}

// The capacity is only a starting size, as enumeration replaces a list that is too small. 0 is
// accepted, a negative value refused.
PTALIXSZLIST TALIXSzListAlloc(int capacity) {
    Call call(Op::kSzListAlloc);
    if (const Fault* fault = call.Start([&] { return argArray(capacity); })) {
        call.InjectError(*fault);
        return call.Pointer<TALIXSZLIST>(nullptr);
    }
    if (capacity < 0) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Pointer<TALIXSZLIST>(nullptr);
    }
    return call.Pointer(newList(capacity));
}

// Empties the list but keeps its array and capacity, so it can be filled again without a new
// allocation. Texts obtained from TALIXSzListGet end here.
void TALIXSzListRemoveAll(PTALIXSZLIST list) {
    Call call(Op::kSzListRemoveAll);
    if (const Fault* fault = call.Start([&] { return argArray(renderRecord(list)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (list) {
        for (int i = 0; i < list->nItem; ++i) {
            free(list->items[i]);
            list->items[i] = nullptr;
        }
        // The count must drop to 0 with the strings gone, as the free operation and the trace go
        // by it.
        list->nItem = 0;
    }
    call.Void();
}

// The text still belongs to the list: the caller must not free it, and it lasts until the list is
// emptied or freed.
const char* TALIXSzListGet(PTALIXSZLIST list, int index) {
    Call call(Op::kSzListGet);
    if (const Fault* fault = call.Start([&] { return argArray(renderRecord(list), index); })) {
        call.InjectError(*fault);
        return call.Pointer<const char>(nullptr);
    }
    // Valid indices run from 0 to nItem - 1. In a list with 2 entries index 2 is refused, even
    // when the capacity is 16.
    if (!list || index < 0 || index >= list->nItem) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Pointer<const char>(nullptr);
    }
    return call.Pointer<const char>(list->items[index]);
}

// Frees the remaining strings along with the list, so TALIXSzListRemoveAll need not be called
// first.
void TALIXSzListFree(PTALIXSZLIST list) {
    freeOp(Op::kSzListFree, list);
}

// The four texts may be null; they are traced as JSON null and handed to the backend as they are.
int ZIRKLogSet1(int category, int level, unsigned int eventId, const char* account,
                const char* oldText, const char* newText, const char* target) {
    Call call(Op::kLogSet1);
    if (const Fault* fault = call.Start([&] {
            return argArray(category, level, eventId, textArg(account), textArg(oldText),
                            textArg(newText), textArg(target));
        })) {
        return injected(call, *fault);
    }
    if (const int rc = onBackend([&](Backend& b) {
            return b.AppendEvent(category, level, eventId, account, oldText, newText, target);
        })) {
        // The backend's own code goes to the error state, while the module gets -1.
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    return call.Int(0);
}
