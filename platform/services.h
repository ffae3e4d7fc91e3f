// The storage server's system services, as a module sees them: accounts,
// shares, mounted volumes, quotas, unit conversion, error state, string lists,
// the event log and volume display names.
//
// Conventions: an int result is negative on failure (quota reads succeed only
// with 0); a pointer result is null for none. Every record or list handed out
// is released with its own free operation, each of which accepts null. Records
// are read, never written, by callers.
#pragma once

#include <cstdint>
#include <list>
#include <string>

// Inline text sizes of the volume record.
enum : int {
    ZIRK_VOL_TEXT_SIZE = 32,
    ZIRK_VOL_PATH_SIZE = 256,
};

struct ZIRKUSER {
    char* szName;
    unsigned int uid;
};

struct ZIRKGROUP {
    char* szName;
    unsigned int gid;
};

struct _tag_ZIRKSHARE {
    char* szName;
    char* szDescription;
};
typedef _tag_ZIRKSHARE ZIRKSHARE;

enum _tag_vol_location_ : int {
    ZIRK_VOL_LOCATION_INTERNAL = 0,
    ZIRK_VOL_LOCATION_EXPANSION = 1,
    ZIRK_VOL_LOCATION_EXTERNAL = 2,
};

// Kind of a volume whose quotas are set per shared folder.
enum : int { ZIRK_VOL_KIND_PER_SHARE = 3 };

// One volume of the list that ZIRKMountVolInfoEnum returns.
struct ZIRKVOLInfo {
    int volNumber;
    _tag_vol_location_ location;
    int kind;
    char szText[ZIRK_VOL_TEXT_SIZE];
    int mounted;
    char szMountPath[ZIRK_VOL_PATH_SIZE];
    int quotaEnabled;
    ZIRKVOLInfo* next;
};

// Search key of ZIRKMountVolInfoSearch; only the mount path is matched today,
// the first two fields are zero.
struct ZIRKVOLSearchKey {
    int volNumber;
    int location;
    const char* szMountPath;
};

// One account's quota on one volume or shared folder.
struct _tag_ZIRK_QUOTA_ {
    float limitMB;                 // 0 = no limit
    unsigned long long usedBytes;  // reported through ZIRKUnitTrans code 1
};
typedef _tag_ZIRK_QUOTA_ ZIRK_QUOTA;

// A list of texts. Callers read nItem and use TALIXSzListGet for entries.
struct _tag_TALIXSZLIST {
    int nItem;
    int nCapacity;
    char** items;
};
typedef _tag_TALIXSZLIST TALIXSZLIST;
typedef _tag_TALIXSZLIST* PTALIXSZLIST;

// Accounts.
int ZIRKUserGet(const char* name, ZIRKUSER** user);
int ZIRKUserAlloc(ZIRKUSER** user, const char* name, unsigned int uid, unsigned int gid,
                  const char* fullName, const char* homeDir, const char* shell, const char* email);
void ZIRKUserFree(ZIRKUSER* user);
int ZIRKGroupGet(const char* name, ZIRKGROUP** group);
// members: address of a member list to copy; a null list means no members.
int ZIRKGroupAlloc(ZIRKGROUP** group, const char* name, unsigned int gid, PTALIXSZLIST* members);
void ZIRKGroupFree(ZIRKGROUP* group);
int ZIRKGroupGetGID(const char* name, unsigned int* gid);

// Volumes. Both enumeration arguments are 0 for "every volume".
ZIRKVOLInfo* ZIRKMountVolInfoEnum(int filter, int flags);
void ZIRKMountVolInfoFree(ZIRKVOLInfo* list);
// Above 0: found, *found points into list. 0: not found. Negative: failure.
int ZIRKMountVolInfoSearch(ZIRKVOLInfo* list, const ZIRKVOLSearchKey* key, ZIRKVOLInfo** found);

namespace ZIRK {
namespace PVX {
namespace STORAGE_WEBUTILS {
class Volume {
  public:
    static std::string ToUIVolumeStr(int volNumber, _tag_vol_location_ location);
};
}  // namespace STORAGE_WEBUTILS
}  // namespace PVX
}  // namespace ZIRK

// Shares.
enum : int { ZIRK_SHARE_ENUM_ALL = 0x307 };
// Fills *list with the names of the shares on the volume mounted at
// mountPath. May replace *list with a larger list, releasing the old one.
int ZIRKShareEnumByMntPathAndEnumType(PTALIXSZLIST* list, const char* mountPath, int enumType);
// Releases a record already in *share before looking name up, so one slot
// can serve many lookups.
int ZIRKShareGet(const char* name, ZIRKSHARE** share);
void ZIRKShareFree(ZIRKSHARE* share);

// Quotas, in MB; 0 means no limit. A null target fails.
int ZIRKQuotaUsrQuotaGet(ZIRKVOLInfo* volume, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB);
int ZIRKQuotaUsrQuotaGet(ZIRKSHARE* share, unsigned int uid, ZIRK_QUOTA& quota,
                         unsigned long long* groupLimitMB);
int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long& quotaMB);
int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, unsigned int gid, unsigned long long& quotaMB);
// The limit that the listed groups together put on the target.
int ZIRKQuotaGrpQuotaGet(ZIRKVOLInfo* volume, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB);
int ZIRKQuotaGrpQuotaGet(ZIRKSHARE* share, const std::list<unsigned int>& gids,
                         unsigned long long& limitMB);
int ZIRKQuotaUsrQuotaSet(ZIRKVOLInfo* volume, unsigned int uid, unsigned long long quotaMB);
int ZIRKQuotaUsrQuotaSet(ZIRKSHARE* share, unsigned int uid, unsigned long long quotaMB);
int ZIRKQuotaGrpQuotaSet(ZIRKVOLInfo* volume, unsigned int gid, unsigned long long quotaMB);
int ZIRKQuotaGrpQuotaSet(ZIRKSHARE* share, unsigned int gid, unsigned long long quotaMB);

// Unit conversion. Codes: 1 usage bytes to MB, 2 MB to GB, 6 MB to TB,
// 3 TB to MB; any other code returns value unchanged.
enum : int {
    ZIRK_UNIT_BYTES_TO_MB = 1,
    ZIRK_UNIT_MB_TO_GB = 2,
    ZIRK_UNIT_TB_TO_MB = 3,
    ZIRK_UNIT_MB_TO_TB = 6,
};
float ZIRKUnitTrans(int code, float value);

// String lists.
PTALIXSZLIST TALIXSzListAlloc(int capacity);
void TALIXSzListRemoveAll(PTALIXSZLIST list);
const char* TALIXSzListGet(PTALIXSZLIST list, int index);
void TALIXSzListFree(PTALIXSZLIST list);

// Error state of the calling thread: the last failure's code, and the file
// and line where it was recorded.
int TALIXErrGet();
const char* TALIXErrorGetFile();
int TALIXErrorGetLine();
void TALIXErrSetEx(int code, const char* file, int line);

// Event log. Appends one entry; the result is 0 or negative.
int ZIRKLogSet1(int category, int level, unsigned int eventId, const char* account,
                const char* oldText, const char* newText, const char* target);
