// The services operations that modules call. Each one is counted, may be
// made to fail by a fault, is traced when its request asks for it, and
// hands out only records that the accounting knows of.
#include <cstdlib>
#include <cstring>

#include "platform/services.h"
#include "services/internal.h"

using zirk::services::kErrBadArgument;
using zirk::services::detail::Call;
using zirk::services::detail::Effect;
using zirk::services::detail::Fault;
using zirk::services::detail::Op;
using zirk::services::detail::RecordKind;
namespace store = zirk::services::detail::store;
namespace detail = zirk::services::detail;

namespace {

Json::Value Args() {
    return Json::Value(Json::arrayValue);
}
template <class First, class... Rest>
Json::Value Args(First&& first, Rest&&... rest) {
    Json::Value args = Args(std::forward<Rest>(rest)...);
    Json::Value all(Json::arrayValue);
    all.append(Json::Value(std::forward<First>(first)));
    for (Json::Value& arg : args) {
        all.append(std::move(arg));
    }
    return all;
}

Json::Value TextArg(const char* text) {
    return text ? Json::Value(text) : Json::Value();
}

std::string InlineText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

char* CopyText(const char* text) {
    return strdup(text ? text : "");
}

// The trace shows a record by what it is: "user:NAME", "group:NAME",
// "share:NAME"; one that was released already or was never handed out by
// the services as "released:..." or "foreign", without reading it.
template <class T>
Json::Value RenderRecord(const T* record, RecordKind kind, const char* prefix) {
    if (!record) {
        return Json::Value();
    }
    std::string dead = detail::DeadRecordText(record, kind);
    if (!dead.empty()) {
        return dead;
    }
    return std::string(prefix) + (record->szName ? record->szName : "");
}

Json::Value RenderUser(const ZIRKUSER* user) {
    return RenderRecord(user, RecordKind::kUser, "user:");
}
Json::Value RenderGroup(const ZIRKGROUP* group) {
    return RenderRecord(group, RecordKind::kGroup, "group:");
}
Json::Value RenderShare(const ZIRKSHARE* share) {
    return RenderRecord(share, RecordKind::kShare, "share:");
}

// A volume is shown as its mount path. Volumes lie inside a list, so they
// are not accounted one by one.
Json::Value RenderVolume(const ZIRKVOLInfo* volume) {
    if (!volume) {
        return Json::Value();
    }
    return InlineText(volume->szMountPath, sizeof volume->szMountPath);
}

// A volume list as the mount paths of its volumes, in list order.
Json::Value RenderVolumeList(const ZIRKVOLInfo* list) {
    if (!list) {
        return Json::Value();
    }
    std::string dead = detail::DeadRecordText(list, RecordKind::kVolumeList);
    if (!dead.empty()) {
        return dead;
    }
    Json::Value paths(Json::arrayValue);
    for (const ZIRKVOLInfo* volume = list; volume; volume = volume->next) {
        paths.append(RenderVolume(volume));
    }
    return paths;
}

// A string list as "list(N)", N being its entry count.
Json::Value RenderList(const TALIXSZLIST* list) {
    if (!list) {
        return Json::Value();
    }
    std::string dead = detail::DeadRecordText(list, RecordKind::kStringList);
    if (!dead.empty()) {
        return dead;
    }
    return "list(" + std::to_string(list->nItem) + ")";
}

Json::Value RenderQuota(const ZIRK_QUOTA& quota) {
    Json::Value value(Json::objectValue);
    value["limit"] = static_cast<double>(quota.limitMB);
    value["usage"] = Json::UInt64(quota.usedBytes);
    return value;
}

Json::Value RenderGids(const std::list<unsigned int>& gids) {
    Json::Value ids(Json::arrayValue);
    for (unsigned int gid : gids) {
        ids.append(gid);
    }
    return ids;
}

Json::Value RenderU64(const unsigned long long* value) {
    return value ? Json::Value(Json::UInt64(*value)) : Json::Value();
}

ZIRKUSER* NewUser(const char* name, unsigned int uid) {
    ZIRKUSER* user = static_cast<ZIRKUSER*>(calloc(1, sizeof(ZIRKUSER)));
    user->szName = CopyText(name);
    user->uid = uid;
    detail::Register(user, RecordKind::kUser, std::string("user:") + user->szName);
    return user;
}

ZIRKGROUP* NewGroup(const char* name, unsigned int gid) {
    ZIRKGROUP* group = static_cast<ZIRKGROUP*>(calloc(1, sizeof(ZIRKGROUP)));
    group->szName = CopyText(name);
    group->gid = gid;
    detail::Register(group, RecordKind::kGroup, std::string("group:") + group->szName);
    return group;
}

ZIRKSHARE* NewShare(const store::ShareRow& row) {
    ZIRKSHARE* share = static_cast<ZIRKSHARE*>(calloc(1, sizeof(ZIRKSHARE)));
    share->szName = CopyText(row.name.c_str());
    share->szDescription = CopyText(row.description.c_str());
    detail::Register(share, RecordKind::kShare, "share:" + row.name);
    return share;
}

// Frees only what the accounting agrees was handed out and is still live:
// a double or foreign free is reported, never carried out.
void ReleaseShare(ZIRKSHARE* share, const char* op) {
    if (!share || !detail::Unregister(share, RecordKind::kShare, op)) {
        return;
    }
    free(share->szName);
    free(share->szDescription);
    free(share);
}

TALIXSZLIST* NewList(int capacity) {
    TALIXSZLIST* list = static_cast<TALIXSZLIST*>(calloc(1, sizeof(TALIXSZLIST)));
    list->nCapacity = capacity;
    list->items = static_cast<char**>(
        calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), sizeof(char*)));
    detail::Register(list, RecordKind::kStringList, "string list");
    return list;
}

void DeleteListMemory(TALIXSZLIST* list) {
    for (int i = 0; i < list->nItem; ++i) {
        free(list->items[i]);
    }
    free(list->items);
    free(list);
}

store::Target VolumeTarget(const ZIRKVOLInfo* volume) {
    return store::Target{false, InlineText(volume->szMountPath, sizeof volume->szMountPath)};
}

store::Target ShareTarget(const ZIRKSHARE* share) {
    return store::Target{true, share->szName ? share->szName : ""};
}

// The common part of the int operations' fault handling.
int Injected(Call& call, const Fault& fault) {
    call.InjectError(fault);
    return call.Int(static_cast<int>(fault.result));
}

int UserQuotaGet(Call& call, const store::Target& target, unsigned int uid, ZIRK_QUOTA& quota,
                 unsigned long long* groupLimitMB) {
    uint64_t limit = 0;
    uint64_t usage = 0;
    uint64_t groupLimit = 0;
    if (const int rc = store::ReadUserQuota(target, uid, &limit, &usage,
                                            groupLimitMB ? &groupLimit : nullptr)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    quota.limitMB = static_cast<float>(limit);
    quota.usedBytes = usage;
    if (groupLimitMB) {
        *groupLimitMB = groupLimit;
    }
    return call.Int(0);
}

int GroupQuotaGet(Call& call, const store::Target& target, const std::vector<unsigned int>& gids,
                  bool single, unsigned long long& quotaMB) {
    uint64_t value = 0;
    if (const int rc = store::ReadGroupQuota(target, gids, single, &value)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    quotaMB = value;
    return call.Int(0);
}

int QuotaSet(Call& call, const store::Target& target, unsigned int id, unsigned long long mb,
             bool user) {
    const int rc =
        user ? store::WriteUserQuota(target, id, mb) : store::WriteGroupQuota(target, id, mb);
    if (rc) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    return call.Int(0);
}

}  // namespace

int ZIRKUserGet(const char* name, ZIRKUSER** user) {
    Call call(Op::kUserGet);
    if (const Fault* fault = call.Start(
            [&] { return Args(TextArg(name), user ? RenderUser(*user) : Json::Value()); })) {
        if (fault->effect == Effect::kNoRecord) {
            if (user) {
                *user = nullptr;
            }
            call.InjectError(*fault);
            return call.Int(0);
        }
        return Injected(call, *fault);
    }
    if (!name || !user) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    store::UserRow row;
    if (const int rc = store::FindUser(name, &row)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *user = NewUser(row.name.c_str(), row.uid);
    return call.Int(0);
}

int ZIRKUserAlloc(ZIRKUSER** user, const char* name, unsigned int uid, unsigned int gid,
                  const char* fullName, const char* homeDir, const char* shell, const char* email) {
    Call call(Op::kUserAlloc);
    if (const Fault* fault = call.Start([&] {
            return Args(user ? RenderUser(*user) : Json::Value(), TextArg(name), uid, gid,
                        TextArg(fullName), TextArg(homeDir), TextArg(shell), TextArg(email));
        })) {
        return Injected(call, *fault);
    }
    if (!user) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    *user = NewUser(name, uid);
    return call.Int(0);
}

void ZIRKUserFree(ZIRKUSER* user) {
    Call call(Op::kUserFree);
    if (const Fault* fault = call.Start([&] { return Args(RenderUser(user)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (user && detail::Unregister(user, RecordKind::kUser, "ZIRKUserFree")) {
        free(user->szName);
        free(user);
    }
    call.Void();
}

int ZIRKGroupGet(const char* name, ZIRKGROUP** group) {
    Call call(Op::kGroupGet);
    if (const Fault* fault = call.Start(
            [&] { return Args(TextArg(name), group ? RenderGroup(*group) : Json::Value()); })) {
        if (fault->effect == Effect::kNoRecord) {
            if (group) {
                *group = nullptr;
            }
            call.InjectError(*fault);
            return call.Int(0);
        }
        return Injected(call, *fault);
    }
    if (!name || !group) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    store::GroupRow row;
    if (const int rc = store::FindGroup(name, &row)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *group = NewGroup(row.name.c_str(), row.gid);
    return call.Int(0);
}

int ZIRKGroupAlloc(ZIRKGROUP** group, const char* name, unsigned int gid, PTALIXSZLIST* members) {
    Call call(Op::kGroupAlloc);
    if (const Fault* fault = call.Start([&] {
            return Args(group ? RenderGroup(*group) : Json::Value(), TextArg(name), gid,
                        members ? RenderList(*members) : Json::Value());
        })) {
        return Injected(call, *fault);
    }
    if (!group) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // The group record carries no member list, so there is nothing to copy.
    *group = NewGroup(name, gid);
    return call.Int(0);
}

void ZIRKGroupFree(ZIRKGROUP* group) {
    Call call(Op::kGroupFree);
    if (const Fault* fault = call.Start([&] { return Args(RenderGroup(group)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (group && detail::Unregister(group, RecordKind::kGroup, "ZIRKGroupFree")) {
        free(group->szName);
        free(group);
    }
    call.Void();
}

int ZIRKGroupGetGID(const char* name, unsigned int* gid) {
    Call call(Op::kGroupGetGID);
    if (const Fault* fault = call.Start(
            [&] { return Args(TextArg(name), gid ? Json::Value(*gid) : Json::Value()); })) {
        return Injected(call, *fault);
    }
    if (!name || !gid) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    store::GroupRow row;
    if (const int rc = store::FindGroup(name, &row)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *gid = row.gid;
    return call.Int(0);
}

ZIRKVOLInfo* ZIRKMountVolInfoEnum(int filter, int flags) {
    Call call(Op::kMountVolInfoEnum);
    if (const Fault* fault = call.Start([&] { return Args(filter, flags); })) {
        call.InjectError(*fault);
        return call.Pointer<ZIRKVOLInfo>(nullptr);
    }
    std::vector<store::VolumeRow> rows;
    if (const int rc = store::Volumes(&rows)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Pointer<ZIRKVOLInfo>(nullptr);
    }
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
        snprintf(volume.szText, sizeof volume.szText, "%s", rows[i].text.c_str());
        volume.mounted = rows[i].mounted ? 1 : 0;
        snprintf(volume.szMountPath, sizeof volume.szMountPath, "%s", rows[i].mountPath.c_str());
        volume.quotaEnabled = rows[i].quota ? 1 : 0;
        volume.next = i + 1 < rows.size() ? &list[i + 1] : nullptr;
    }
    detail::Register(list, RecordKind::kVolumeList,
                     "volume list (" + std::to_string(rows.size()) + " volumes)");
    return call.Pointer(list);
}

void ZIRKMountVolInfoFree(ZIRKVOLInfo* list) {
    Call call(Op::kMountVolInfoFree);
    if (const Fault* fault = call.Start([&] { return Args(RenderVolumeList(list)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (list && detail::Unregister(list, RecordKind::kVolumeList, "ZIRKMountVolInfoFree")) {
        delete[] list;
    }
    call.Void();
}

int ZIRKMountVolInfoSearch(ZIRKVOLInfo* list, const ZIRKVOLSearchKey* key, ZIRKVOLInfo** found) {
    Call call(Op::kMountVolInfoSearch);
    if (const Fault* fault = call.Start([&] {
            Json::Value renderedKey;
            if (key) {
                renderedKey = Args(key->volNumber, key->location, TextArg(key->szMountPath));
            }
            return Args(RenderVolumeList(list), renderedKey,
                        found ? RenderVolume(*found) : Json::Value());
        })) {
        return Injected(call, *fault);
    }
    if (!key || !key->szMountPath || !found) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    *found = nullptr;
    for (ZIRKVOLInfo* volume = list; volume; volume = volume->next) {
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

std::string Volume::ToUIVolumeStr(int volNumber, _tag_vol_location_ location) {
    Call call(Op::kToUIVolumeStr);
    if (const Fault* fault =
            call.Start([&] { return Args(volNumber, static_cast<int>(location)); })) {
        call.InjectError(*fault);
        return call.Text(std::string());
    }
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

int ZIRKShareEnumByMntPathAndEnumType(PTALIXSZLIST* list, const char* mountPath, int enumType) {
    Call call(Op::kShareEnum);
    if (const Fault* fault = call.Start([&] {
            return Args(list ? RenderList(*list) : Json::Value(), TextArg(mountPath), enumType);
        })) {
        return Injected(call, *fault);
    }
    if (!list || !*list || !mountPath ||
        !detail::DeadRecordText(*list, RecordKind::kStringList).empty()) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    std::vector<std::string> names;
    if (const int rc = store::ShareNames(mountPath, &names)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    TALIXSZLIST* current = *list;
    const long long needed =
        static_cast<long long>(current->nItem) + static_cast<long long>(names.size());
    if (needed > current->nCapacity) {
        long long capacity = current->nCapacity > 0 ? current->nCapacity : 16;
        while (capacity < needed) {
            capacity *= 2;
        }
        // A caller that kept the old pointer now holds freed memory.
        TALIXSZLIST* larger = NewList(static_cast<int>(capacity));
        for (int i = 0; i < current->nItem; ++i) {
            larger->items[i] = current->items[i];
        }
        larger->nItem = current->nItem;
        current->nItem = 0;
        if (detail::Unregister(current, RecordKind::kStringList,
                               "ZIRKShareEnumByMntPathAndEnumType")) {
            DeleteListMemory(current);
        }
        current = larger;
        *list = larger;
    }
    for (const std::string& name : names) {
        current->items[current->nItem++] = CopyText(name.c_str());
    }
    return call.Int(0);
}

int ZIRKShareGet(const char* name, ZIRKSHARE** share) {
    Call call(Op::kShareGet);
    const Fault* fault = call.Start(
        [&] { return Args(TextArg(name), share ? RenderShare(*share) : Json::Value()); });
    if (!share) {
        if (fault) {
            return Injected(call, *fault);
        }
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    // One slot serves many lookups: whatever it held goes first, also when
    // this lookup then fails.
    ReleaseShare(*share, "ZIRKShareGet");
    *share = nullptr;
    if (fault) {
        if (fault->effect == Effect::kNoRecord) {
            call.InjectError(*fault);
            return call.Int(0);
        }
        return Injected(call, *fault);
    }
    if (!name) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    store::ShareRow row;
    if (const int rc = store::FindShare(name, &row)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    *share = NewShare(row);
    return call.Int(0);
}

void ZIRKShareFree(ZIRKSHARE* share) {
    Call call(Op::kShareFree);
    if (const Fault* fault = call.Start([&] { return Args(RenderShare(share)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    ReleaseShare(share, "ZIRKShareFree");
    call.Void();
}

int ZIRKQuotaUsrQuotaGet(ZIRKVOLInfo* volume, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB) {
    Call call(Op::kUsrQuotaGet);
    if (const Fault* fault = call.Start([&] {
            return Args(RenderVolume(volume), uid, RenderQuota(quota), RenderU64(groupLimitMB));
        })) {
        return Injected(call, *fault);
    }
    if (!volume) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return UserQuotaGet(call, VolumeTarget(volume), uid, quota, groupLimitMB);
}

int ZIRKQuotaUsrQuotaGet(ZIRKSHARE* share, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB) {
    Call call(Op::kUsrQuotaGet);
    if (const Fault* fault = call.Start([&] {
            return Args(RenderShare(share), uid, RenderQuota(quota), RenderU64(groupLimitMB));
        })) {
        return Injected(call, *fault);
    }
    if (!share) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return UserQuotaGet(call, ShareTarget(share), uid, quota, groupLimitMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long& quotaMB) {
    Call call(Op::kGrpQuotaGet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderVolume(volume), gid, RenderU64(&quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!volume) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return GroupQuotaGet(call, VolumeTarget(volume), {gid}, true, quotaMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, unsigned int gid, unsigned long long& quotaMB) {
    Call call(Op::kGrpQuotaGet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderShare(share), gid, RenderU64(&quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!share) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return GroupQuotaGet(call, ShareTarget(share), {gid}, true, quotaMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB) {
    Call call(Op::kGrpQuotaGet);
    if (const Fault* fault = call.Start(
            [&] { return Args(RenderVolume(volume), RenderGids(gids), RenderU64(&limitMB)); })) {
        return Injected(call, *fault);
    }
    if (!volume) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return GroupQuotaGet(call, VolumeTarget(volume), {gids.begin(), gids.end()}, false, limitMB);
}

int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB) {
    Call call(Op::kGrpQuotaGet);
    if (const Fault* fault = call.Start(
            [&] { return Args(RenderShare(share), RenderGids(gids), RenderU64(&limitMB)); })) {
        return Injected(call, *fault);
    }
    if (!share) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return GroupQuotaGet(call, ShareTarget(share), {gids.begin(), gids.end()}, false, limitMB);
}

int ZIRKQuotaUsrQuotaSet(ZIRKVOLInfo* volume, unsigned int uid, unsigned long long quotaMB) {
    Call call(Op::kUsrQuotaSet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderVolume(volume), uid, Json::UInt64(quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!volume) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return QuotaSet(call, VolumeTarget(volume), uid, quotaMB, true);
}

int ZIRKQuotaUsrQuotaSet(ZIRKSHARE* share, unsigned int uid, unsigned long long quotaMB) {
    Call call(Op::kUsrQuotaSet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderShare(share), uid, Json::UInt64(quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!share) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return QuotaSet(call, ShareTarget(share), uid, quotaMB, true);
}

int ZIRKQuotaGrpQuotaSet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long quotaMB) {
    Call call(Op::kGrpQuotaSet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderVolume(volume), gid, Json::UInt64(quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!volume) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return QuotaSet(call, VolumeTarget(volume), gid, quotaMB, false);
}

int ZIRKQuotaGrpQuotaSet(ZIRKSHARE* share, unsigned int gid, unsigned long long quotaMB) {
    Call call(Op::kGrpQuotaSet);
    if (const Fault* fault =
            call.Start([&] { return Args(RenderShare(share), gid, Json::UInt64(quotaMB)); })) {
        return Injected(call, *fault);
    }
    if (!share) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Int(-1);
    }
    return QuotaSet(call, ShareTarget(share), gid, quotaMB, false);
}

float ZIRKUnitTrans(int code, float value) {
    Call call(Op::kUnitTrans);
    if (const Fault* fault = call.Start([&] { return Args(code, static_cast<double>(value)); })) {
        call.InjectError(*fault);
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
            return call.Float(value);
    }
}

PTALIXSZLIST TALIXSzListAlloc(int capacity) {
    Call call(Op::kSzListAlloc);
    if (const Fault* fault = call.Start([&] { return Args(capacity); })) {
        call.InjectError(*fault);
        return call.Pointer<TALIXSZLIST>(nullptr);
    }
    if (capacity < 0) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Pointer<TALIXSZLIST>(nullptr);
    }
    return call.Pointer(NewList(capacity));
}

void TALIXSzListRemoveAll(PTALIXSZLIST list) {
    Call call(Op::kSzListRemoveAll);
    if (const Fault* fault = call.Start([&] { return Args(RenderList(list)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (list) {
        for (int i = 0; i < list->nItem; ++i) {
            free(list->items[i]);
            list->items[i] = nullptr;
        }
        list->nItem = 0;
    }
    call.Void();
}

const char* TALIXSzListGet(PTALIXSZLIST list, int index) {
    Call call(Op::kSzListGet);
    if (const Fault* fault = call.Start([&] { return Args(RenderList(list), index); })) {
        call.InjectError(*fault);
        return call.Pointer<const char>(nullptr);
    }
    if (!list || index < 0 || index >= list->nItem) {
        ZIRK_SERVICES_ERROR(kErrBadArgument);
        return call.Pointer<const char>(nullptr);
    }
    return call.Pointer<const char>(list->items[index]);
}

void TALIXSzListFree(PTALIXSZLIST list) {
    Call call(Op::kSzListFree);
    if (const Fault* fault = call.Start([&] { return Args(RenderList(list)); })) {
        call.InjectError(*fault);
        return call.Void();
    }
    if (list && detail::Unregister(list, RecordKind::kStringList, "TALIXSzListFree")) {
        DeleteListMemory(list);
    }
    call.Void();
}

int ZIRKLogSet1(int category, int level, unsigned int eventId, const char* account,
                const char* oldText, const char* newText, const char* target) {
    Call call(Op::kLogSet1);
    if (const Fault* fault = call.Start([&] {
            return Args(category, level, eventId, TextArg(account), TextArg(oldText),
                        TextArg(newText), TextArg(target));
        })) {
        return Injected(call, *fault);
    }
    if (const int rc =
            store::AppendEvent(category, level, eventId, account, oldText, newText, target)) {
        ZIRK_SERVICES_ERROR(rc);
        return call.Int(-1);
    }
    return call.Int(0);
}
