// The unit quota: the form handler, methods get, inspect and set, and the
// size units of set's change log. Read top-down: the helpers every method
// uses, then get and inspect with their shared walk, then set, then the
// size units.
#include "include/quota.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "src/quota_internal.h"

using quota_internal::GroupRecord;
using quota_internal::inlineText;
using quota_internal::ShareRecord;
using quota_internal::StringList;
using quota_internal::UserRecord;
using quota_internal::VolumeList;

// Helpers

namespace {

// The unit name that every log line of this module starts with.
const char kUnitName[] = "quota";

const int kStringListSize = 512;
// Room for a "volume" or "share" text of up to 491 characters.
const size_t kTargetSize = 492;
const size_t kChangeTextSize = 128;

std::string formatText(const char* format, va_list args) {
    va_list probe;
    va_copy(probe, args);
    const int length = vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (length <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// "quota:LINE TEXT"
__attribute__((format(printf, 2, 3))) void logPlain(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    syslog(LOG_ERR, "%s:%d %s", kUnitName, line, text.c_str());
}

// "quota:LINE TEXT [0xCODE FILE:LINE]", with the platform's last error.
__attribute__((format(printf, 2, 3))) void logWithError(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    const char* errorFile = TALIXErrorGetFile();
    syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", kUnitName, line, text.c_str(),
           static_cast<unsigned int>(TALIXErrGet()), errorFile ? errorFile : "",
           TALIXErrorGetLine());
}

const char* textOr(const char* text) {
    return text ? text : "";
}

// One row of a handler's parameter schema.
struct SchemaField {
    const char* name;
    ParameterChecker::TypeCode type;
    bool necessary;
};

// {"field": {NAME: {"type": CODE, "necessary": BOOL}, ...}}, in row order.
template <size_t N>
Json::Value schemaOf(const SchemaField (&fields)[N]) {
    Json::Value schema;
    Json::Value& members = schema["field"];
    for (const SchemaField& field : fields) {
        Json::Value& member = members[field.name];
        member["type"] = static_cast<int>(field.type);
        member["necessary"] = field.necessary;
    }
    return schema;
}

// The account of a request, logged when the platform does not know it.
bool lookUpAccount(const std::string& name, UserRecord& user) {
    if (ZIRKUserGet(name.c_str(), user.slot()) < 0) {
        logWithError(__LINE__, "ZIRKUserGet failed: %s.", name.c_str());
        return false;
    }
    return true;
}

bool lookUpAccount(const std::string& name, GroupRecord& group) {
    if (ZIRKGroupGet(name.c_str(), group.slot()) < 0) {
        logWithError(__LINE__, "ZIRKGroupGet failed: %s.", name.c_str());
        return false;
    }
    return true;
}

}  // namespace

QuotaFormHandler::QuotaFormHandler(ZIRK::APIRequest* request, ZIRK::APIResponse* response)
    : ServerFormHandler(nullptr), request_(request), response_(response) {
    // The host reads the object as its base and these two, nothing more.
    static_assert(sizeof(QuotaFormHandler) ==
                      sizeof(ServerFormHandler) + sizeof(request_) + sizeof(response_),
                  "QuotaFormHandler holds only the request and the response");
}

QuotaFormHandler::~QuotaFormHandler() {}

void QuotaFormHandler::HandleLoadAction() {}

void QuotaFormHandler::HandleApplyAction() {}

// Methods get and inspect, and the walk over volumes and shared folders that
// they share

namespace {

// What a report reads on each volume and shared folder. The walk decides
// which targets are read and which entries are listed; a reader only fills
// an entry, and only from a read that returned 0, logging its own failures.
class WalkReader {
  public:
    virtual ~WalkReader() {}
    // False when there is nobody to read for: every entry keeps its
    // placeholders and no quota is read.
    virtual bool hasSubject() const = 0;
    virtual void addPlaceholders(Json::Value& entry) const = 0;
    virtual void readVolume(ZIRKVOLInfo* volume, Json::Value& entry) const = 0;
    virtual void readShare(ZIRKSHARE* share, Json::Value& entry) const = 0;
};

// Reads a volume and a shared folder through the one read of Derived, which
// names the target in its log lines: a volume by its text, a shared folder by
// its name.
template <class Derived>
class TargetReader : public WalkReader {
  public:
    void readVolume(ZIRKVOLInfo* volume, Json::Value& entry) const override {
        self().read(volume, inlineText(volume->szText, sizeof volume->szText), entry);
    }
    void readShare(ZIRKSHARE* share, Json::Value& entry) const override {
        self().read(share, textOr(share->szName), entry);
    }

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// One user's quota and usage, and the limit that the user's groups set on
// the same target.
class UserReportReader : public TargetReader<UserReportReader> {
  public:
    explicit UserReportReader(const ZIRKUSER* user) : user_(user) {}

    bool hasSubject() const override { return user_ != nullptr; }
    void addPlaceholders(Json::Value& entry) const override {
        entry[Json::StaticString("quota")] = 0;
        entry[Json::StaticString("used")] = 0;
        entry[Json::StaticString("group_limit")] = 0;
    }

  private:
    friend class TargetReader<UserReportReader>;
    template <class Target>
    void read(Target* target, const std::string& targetName, Json::Value& entry) const {
        ZIRK_QUOTA quota;
        memset(&quota, 0, sizeof quota);
        unsigned long long groupLimit = 0;
        if (ZIRKQuotaUsrQuotaGet(target, user_->uid, quota, &groupLimit) != 0) {
            logWithError(__LINE__, "Failed to get quota of %s on %s", textOr(user_->szName),
                         targetName.c_str());
            return;
        }
        const float used =
            ZIRKUnitTrans(ZIRK_UNIT_BYTES_TO_MB, static_cast<float>(quota.usedBytes));
        entry[Json::StaticString("quota")] = static_cast<double>(quota.limitMB);
        entry[Json::StaticString("used")] = static_cast<double>(used);
        entry[Json::StaticString("group_limit")] = Json::UInt64(groupLimit);
    }

    const ZIRKUSER* user_;
};

// One group's own quota.
class GroupReportReader : public TargetReader<GroupReportReader> {
  public:
    explicit GroupReportReader(const ZIRKGROUP* group) : group_(group) {}

    bool hasSubject() const override { return group_ != nullptr; }
    void addPlaceholders(Json::Value& entry) const override {
        entry[Json::StaticString("quota")] = 0;
    }

  private:
    friend class TargetReader<GroupReportReader>;
    template <class Target>
    void read(Target* target, const std::string& targetName, Json::Value& entry) const {
        unsigned long long quotaMB = 0;
        if (ZIRKQuotaGrpQuotaGet(target, group_->gid, quotaMB) != 0) {
            logWithError(__LINE__, "Failed to get quota of %s on %s", textOr(group_->szName),
                         targetName.c_str());
            return;
        }
        entry[Json::StaticString("quota")] = Json::UInt64(quotaMB);
    }

    const ZIRKGROUP* group_;
};

// The limit that a list of groups together puts on each target. The list
// may be empty: the platform still answers for it.
class ConstraintReader : public TargetReader<ConstraintReader> {
  public:
    explicit ConstraintReader(const std::list<unsigned int>& gids) : gids_(gids) {}

    bool hasSubject() const override { return true; }
    void addPlaceholders(Json::Value& entry) const override {
        entry[Json::StaticString("group_limit")] = 0;
    }

  private:
    friend class TargetReader<ConstraintReader>;
    template <class Target>
    void read(Target* target, const std::string& targetName, Json::Value& entry) const {
        unsigned long long limit = 0;
        if (ZIRKQuotaGrpQuotaGet(target, gids_, limit) != 0) {
            logWithError(__LINE__, "Failed to get group constraint on %s", targetName.c_str());
            return;
        }
        entry[Json::StaticString("group_limit")] = Json::UInt64(limit);
    }

    const std::list<unsigned int>& gids_;
};

// An empty filter selects every volume. Only a string can name a mount path,
// and asString would throw on an array or object.
bool isSelected(const Json::Value& filter, const std::string& mountPath) {
    if (filter.size() == 0) {
        return true;
    }
    for (const Json::Value& path : filter) {
        if (path.isString() && path.asString() == mountPath) {
            return true;
        }
    }
    return false;
}

// One shared folder of a per-share volume. The second lookup decides whether
// the folder is listed, so a folder whose value could not be read still
// shows with its placeholders.
void addShareEntry(const WalkReader& reader, const char* name, Json::Value& shares) {
    // A missing name must not reach a lookup, and without the description
    // lookup there is nothing to list.
    if (name == nullptr) {
        return;
    }
    Json::Value entry(Json::objectValue);
    reader.addPlaceholders(entry);
    entry[Json::StaticString("name")] = name;
    if (reader.hasSubject()) {
        ShareRecord target;
        if (ZIRKShareGet(name, target.slot()) < 0) {
            logWithError(__LINE__, "Failed to get %s", name);
        } else if (target) {
            reader.readShare(target.get(), entry);
        }
    }
    ShareRecord described;
    if (ZIRKShareGet(name, described.slot()) < 0) {
        logWithError(__LINE__, "Failed to get %s", name);
        return;
    }
    // A lookup that succeeds without a record found no description either,
    // and only a found description lists the folder.
    if (!described) {
        return;
    }
    entry[Json::StaticString("description")] = textOr(described->szDescription);
    shares.append(std::move(entry));
}

// The one walk over the mounted volumes and their shared folders that every
// per-volume report makes; the reader says what is read and filled. False
// when the working list cannot be allocated. Both lists are released before
// it returns, the volume list first.
bool walkVolumes(const WalkReader& reader, bool supportShareQuota, const Json::Value& filter,
                 Json::Value& result) {
    // One list serves every per-share volume of the call.
    StringList names(TALIXSzListAlloc(kStringListSize));
    VolumeList volumes(names ? ZIRKMountVolInfoEnum(0, 0) : nullptr);
    if (!names) {
        return false;
    }
    for (ZIRKVOLInfo* volume = volumes.get(); volume != nullptr; volume = volume->next) {
        const std::string mountPath = inlineText(volume->szMountPath, sizeof volume->szMountPath);
        const bool perShare = volume->kind == ZIRK_VOL_KIND_PER_SHARE;
        if (perShare && !supportShareQuota) {
            continue;
        }
        if (!isSelected(filter, mountPath)) {
            continue;
        }
        Json::Value entry(Json::objectValue);
        entry[Json::StaticString("volume")] = mountPath;
        // Tested before the kind: a per-share volume that is not mounted is
        // reported like an ordinary one.
        if (volume->mounted == 0) {
            logPlain(__LINE__, "%s is not mounted", mountPath.c_str());
            entry[Json::StaticString("support_share_quota")] = false;
            reader.addPlaceholders(entry);
            result.append(std::move(entry));
            continue;
        }
        if (!perShare) {
            entry[Json::StaticString("support_share_quota")] = false;
            reader.addPlaceholders(entry);
            if (reader.hasSubject()) {
                reader.readVolume(volume, entry);
            }
            result.append(std::move(entry));
            continue;
        }
        entry[Json::StaticString("shares")] = Json::Value(Json::arrayValue);
        entry[Json::StaticString("support_share_quota")] = true;
        // An enumeration that left no list behind gets the null slot to
        // fill, and counts as no names.
        if (names) {
            TALIXSzListRemoveAll(names.get());
        }
        if (ZIRKShareEnumByMntPathAndEnumType(names.slot(), mountPath.c_str(),
                                              ZIRK_SHARE_ENUM_ALL) < 0) {
            logPlain(__LINE__, "Failed to enum share in volume(%s)", mountPath.c_str());
            continue;
        }
        Json::Value& shares = entry[Json::StaticString("shares")];
        // The count is read again after each folder, from the list that the
        // enumeration left.
        for (int i = 0; names && i < names->nItem; ++i) {
            addShareEntry(reader, TALIXSzListGet(names.get(), i), shares);
        }
        result.append(std::move(entry));
    }
    return true;
}

// The account of a get request, or a blank one for an empty name.
bool lookUpAccountOrBlank(const std::string& name, UserRecord& user) {
    if (!name.empty()) {
        return lookUpAccount(name, user);
    }
    const unsigned int noId = static_cast<unsigned int>(-1);
    if (ZIRKUserAlloc(user.slot(), "", noId, noId, "", "", "", "") < 0) {
        logWithError(__LINE__, "ZIRKUserAlloc failed.");
        return false;
    }
    return true;
}

bool lookUpAccountOrBlank(const std::string& name, GroupRecord& group) {
    if (!name.empty()) {
        return lookUpAccount(name, group);
    }
    PTALIXSZLIST members = nullptr;
    if (ZIRKGroupAlloc(group.slot(), "", static_cast<unsigned int>(-1), &members) < 0) {
        logWithError(__LINE__, "ZIRKGroupAlloc failed.");
        return false;
    }
    return true;
}

// The get report of one account. The account record outlives the walk and
// is released only after the data is complete, before the answer.
template <class Record, class Reader>
void answerAccountReport(ZIRK::APIResponse* response, const std::string& name, const char* key,
                         bool supportShareQuota, const Json::Value& volumes) {
    Json::Value result(Json::arrayValue);
    Json::Value data;
    bool listed = false;
    {
        Record account;
        if (!lookUpAccountOrBlank(name, account)) {
            response->SetError(kQuotaErrorFailed, Json::Value());
            return;
        }
        listed = walkVolumes(Reader(account.get()), supportShareQuota, volumes, result);
        if (listed) {
            data[Json::StaticString(key)] = std::move(result);
        }
    }
    if (listed) {
        response->SetSuccess(data);
    } else {
        response->SetError(kQuotaErrorFailed, Json::Value());
    }
}

// clang-format off
const SchemaField kGetSchema[] = {
    {"name",                ParameterChecker::kString,  true},
    {"volumes",             ParameterChecker::kArray,   false},
    {"support_share_quota", ParameterChecker::kBoolean, false},
    {"subject_type",        ParameterChecker::kString,  false},
};
const SchemaField kInspectSchema[] = {
    {"groups",              ParameterChecker::kArray,   true},
    {"volumes",             ParameterChecker::kArray,   false},
    {"support_share_quota", ParameterChecker::kBoolean, false},
};
// clang-format on

}  // namespace

void doQuotaGet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    if (!ParameterChecker::check(request, schemaOf(kGetSchema))) {
        response->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    if (request->HasParam("subject_type")) {
        const Json::Value subjectType = request->GetParam("subject_type", Json::Value());
        const std::string kind = subjectType.isString() ? subjectType.asString() : std::string();
        if (kind != "user" && kind != "group") {
            response->SetError(kQuotaErrorRefused, Json::Value());
            return;
        }
    }
    handler.handleGetAction();
}

void doQuotaInspect_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    if (!ParameterChecker::check(request, schemaOf(kInspectSchema))) {
        response->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    handler.handleInspectAction();
}

void QuotaFormHandler::handleGetAction() {
    const bool isGroup =
        request_->GetParam("subject_type", Json::Value("user")).asString() == "group";
    const bool supportShareQuota =
        request_->GetParam("support_share_quota", Json::Value(false)).asBool();
    const Json::Value nameValue = request_->GetParam("name", Json::Value());
    const std::string name = nameValue.isString() ? nameValue.asString() : std::string();
    const Json::Value volumes = request_->GetParam("volumes", Json::Value());
    if (isGroup) {
        answerAccountReport<GroupRecord, GroupReportReader>(response_, name, "group_quota",
                                                            supportShareQuota, volumes);
    } else {
        answerAccountReport<UserRecord, UserReportReader>(response_, name, "user_quota",
                                                          supportShareQuota, volumes);
    }
}

void QuotaFormHandler::handleInspectAction() {
    const bool supportShareQuota =
        request_->GetParam("support_share_quota", Json::Value(false)).asBool();
    const Json::Value groups = request_->GetParam("groups", Json::Value());
    const Json::Value volumes = request_->GetParam("volumes", Json::Value());
    Json::Value result(Json::arrayValue);
    Json::Value data;
    std::list<unsigned int> gids;
    if (groups.size() == 0) {
        response_->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    for (const Json::Value& group : groups) {
        // Only a text can name a group; anything else is passed over quietly.
        if (!group.isString()) {
            continue;
        }
        const std::string groupName = group.asString();
        unsigned int gid = static_cast<unsigned int>(-1);
        if (ZIRKGroupGetGID(groupName.c_str(), &gid) < 0) {
            logWithError(__LINE__, "Failed to get gid of %s, skip it", groupName.c_str());
            continue;
        }
        gids.push_back(gid);
    }
    if (!walkVolumes(ConstraintReader(gids), supportShareQuota, volumes, result)) {
        response_->SetError(kQuotaErrorFailed, Json::Value());
        return;
    }
    data[Json::StaticString("quota")] = std::move(result);
    response_->SetSuccess(data);
}

// Method set: the setters, the quota-list check, the apply loop and the
// handler

UsrQuotaSetter::UsrQuotaSetter() : logEventId_(kUserQuotaChangeEvent) {}

const char* UsrQuotaSetter::readName() const {
    return "ZIRKQuotaUsrQuotaGet";
}

const char* UsrQuotaSetter::writeName() const {
    return "ZIRKQuotaUsrQuotaSet";
}

template <class Target>
int UsrQuotaSetter::read(Target* target, unsigned int uid, Current& current) const {
    ZIRK_QUOTA quota;
    memset(&quota, 0, sizeof quota);
    const int result = ZIRKQuotaUsrQuotaGet(target, uid, quota, nullptr);
    current = quota.limitMB;
    return result;
}

// The platform keeps a user's limit in single precision, so a request that
// rounds to the same float asks for nothing new.
bool UsrQuotaSetter::unchanged(unsigned long long quotaMB, Current current) const {
    return static_cast<float>(quotaMB) == current;
}

float UsrQuotaSetter::oldQuota(Current current) const {
    return current;
}

template <class Target>
int UsrQuotaSetter::write(Target* target, unsigned int uid, unsigned long long quotaMB) const {
    return ZIRKQuotaUsrQuotaSet(target, uid, quotaMB);
}

GrpQuotaSetter::GrpQuotaSetter() : logEventId_(kGroupQuotaChangeEvent) {}

const char* GrpQuotaSetter::readName() const {
    return "ZIRKQuotaGrpQuotaGet";
}

const char* GrpQuotaSetter::writeName() const {
    return "ZIRKQuotaGrpQuotaSet";
}

template <class Target>
int GrpQuotaSetter::read(Target* target, unsigned int gid, Current& current) const {
    current = 0;
    return ZIRKQuotaGrpQuotaGet(target, gid, current);
}

bool GrpQuotaSetter::unchanged(unsigned long long quotaMB, Current current) const {
    return quotaMB == current;
}

float GrpQuotaSetter::oldQuota(Current current) const {
    return static_cast<float>(current);
}

template <class Target>
int GrpQuotaSetter::write(Target* target, unsigned int gid, unsigned long long quotaMB) const {
    return ZIRKQuotaGrpQuotaSet(target, gid, quotaMB);
}

namespace {

std::string changeTarget(const ZIRKVOLInfo* volume) {
    return ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(volume->volNumber, volume->location);
}

std::string changeTarget(const ZIRKSHARE* share) {
    return std::string("share:") + share->szName;
}

template <class T, class Target>
void logQuotaChange(const T& setter, const std::string& name, float oldMB, float newMB,
                    const Target* target) {
    char oldText[kChangeTextSize];
    char newText[kChangeTextSize];
    memset(oldText, 0, sizeof oldText);
    memset(newText, 0, sizeof newText);
    const std::string oldUnit = GetQuotaSizeUnit(oldMB);
    const std::string newUnit = GetQuotaSizeUnit(newMB);
    // Groups share the users' texts.
    const StringBundle bundle("user", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (newMB == 0.0f) {
        snprintf(oldText, sizeof oldText, "%d%s", GetQuotaSizeValue(oldMB), oldUnit.c_str());
        snprintf(newText, sizeof newText, "%s", bundle.Text("user_quota_nolimit", ""));
    } else if (oldMB == 0.0f) {
        snprintf(oldText, sizeof oldText, "%s", bundle.Text("user_quota_nolimit", ""));
        snprintf(newText, sizeof newText, "%d%s", GetQuotaSizeValue(newMB), newUnit.c_str());
    } else {
        snprintf(oldText, sizeof oldText, "%d%s", GetQuotaSizeValue(oldMB), oldUnit.c_str());
        snprintf(newText, sizeof newText, "%d%s", GetQuotaSizeValue(newMB), newUnit.c_str());
    }
    ZIRKLogSet1(2, 1, setter.logEventId(), name.c_str(), oldText, newText,
                changeTarget(target).c_str());
}

// Copies a requested target into the buffer. False when it had to be cut: the
// cut text could name another volume or shared folder, so it is not used.
bool copyTarget(char (&buffer)[kTargetSize], const char* text) {
    const int length = snprintf(buffer, sizeof buffer, "%s", text);
    return length >= 0 && static_cast<size_t>(length) < sizeof buffer;
}

// What became of one target's quota: left as it was, written, or not set
// because the named operation failed.
struct QuotaWrite {
    bool written;
    const char* failed;
    float oldMB;
};

// The tail that volumes and shared folders share: the current quota read,
// compared, and written only when it differs.
template <class T, class Target>
QuotaWrite writeIfChanged(const T& setter, Target* target, unsigned int id,
                          unsigned long long quotaMB) {
    typename T::Current current{};
    if (setter.read(target, id, current) < 0) {
        return {false, setter.readName(), 0.0f};
    }
    if (setter.unchanged(quotaMB, current)) {
        return {false, nullptr, 0.0f};
    }
    if (setter.write(target, id, quotaMB) < 0) {
        return {false, setter.writeName(), 0.0f};
    }
    return {true, nullptr, setter.oldQuota(current)};
}

template <class T>
bool setOnVolume(const T& setter, ZIRKVOLInfo* volumes, const std::string& name, unsigned int id,
                 unsigned long long quotaMB, unsigned long long boundMB, const char* path) {
    if (quotaMB >= boundMB) {
        return false;
    }
    ZIRKVOLSearchKey key;
    memset(&key, 0, sizeof key);
    key.szMountPath = path;
    ZIRKVOLInfo* volume = nullptr;
    // Without a mounted volume there is nothing to find.
    if (volumes == nullptr || ZIRKMountVolInfoSearch(volumes, &key, &volume) <= 0 ||
        volume == nullptr) {
        return false;
    }
    if (volume->quotaEnabled == 0) {
        return false;
    }
    const QuotaWrite outcome = writeIfChanged(setter, volume, id, quotaMB);
    if (outcome.failed != nullptr) {
        logWithError(__LINE__, "%s() for %s on %s failed", outcome.failed, name.c_str(),
                     volume->szMountPath);
        return false;
    }
    if (outcome.written) {
        logQuotaChange(setter, name, outcome.oldMB, static_cast<float>(quotaMB), volume);
    }
    return true;
}

template <class T>
bool setOnShare(const T& setter, ShareRecord& share, const std::string& name, unsigned int id,
                unsigned long long quotaMB, const char* shareName) {
    if (ZIRKShareGet(shareName, share.slot()) < 0) {
        return false;
    }
    const QuotaWrite outcome = writeIfChanged(setter, share.get(), id, quotaMB);
    if (!outcome.written && outcome.failed == nullptr) {
        return true;
    }
    // A lookup that succeeded without a record leaves nothing to name.
    if (!share) {
        TALIXErrSetEx(0xD00, kUnitName, __LINE__);
        return outcome.failed == nullptr;
    }
    if (outcome.failed != nullptr) {
        logWithError(__LINE__, "%s() for %s on %s failed", outcome.failed, name.c_str(),
                     share->szName);
        return false;
    }
    logQuotaChange(setter, name, outcome.oldMB, static_cast<float>(quotaMB), share.get());
    return true;
}

}  // namespace

// isIntegral alone lets through numbers such as 1e19 that asInt64 cannot
// represent; the apply loop would then throw half-way through the list.
bool CheckQuotaArray(const Json::Value& list) {
    if (!list.isArray()) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& element = list[i];
        // isMember throws on anything but an object or null.
        const bool isObject = element.isObject();
        const bool hasShare = isObject && element.isMember("share");
        const bool hasVolume = isObject && element.isMember("volume");
        if (hasShare == hasVolume) {
            return false;
        }
        if (!element.isMember("quota")) {
            return false;
        }
        if (!element[hasShare ? "share" : "volume"].isString()) {
            return false;
        }
        const Json::Value& quota = element["quota"];
        if (!quota.isIntegral() || !quota.isInt64()) {
            return false;
        }
    }
    return true;
}

template <class T>
void ApplyQuotaSetting(ZIRK::APIResponse* response, const Json::Value& quotas,
                       const std::string& name, unsigned int id, T& setter) {
    const unsigned long long boundMB =
        quota_internal::truncateToUnsigned64(ZIRKUnitTrans(ZIRK_UNIT_TB_TO_MB, 4096.0f));
    Json::Value result(Json::objectValue);
    Json::Value fail(Json::arrayValue);
    bool applied = false;
    {
        // Declared in the reverse of their release order: the volume list
        // goes back first, then the one share slot of the whole call.
        ShareRecord share;
        VolumeList volumes(quotas.empty() ? nullptr : ZIRKMountVolInfoEnum(0, 0));
        if (quotas.empty()) {
            applied = true;
        }
        char target[kTargetSize];
        memset(target, 0, sizeof target);
        for (Json::ArrayIndex i = 0; i < quotas.size(); ++i) {
            const Json::Value& element = quotas[i];
            const unsigned long long quotaMB =
                static_cast<unsigned long long>(element["quota"].asInt64());
            bool done = false;
            if (element.isMember("volume")) {
                if (copyTarget(target, element["volume"].asCString())) {
                    done = setOnVolume(setter, volumes.get(), name, id, quotaMB, boundMB, target);
                }
                if (!done) {
                    fail.append(std::string("volume:") + target);
                }
            } else {
                if (copyTarget(target, element["share"].asCString())) {
                    done = setOnShare(setter, share, name, id, quotaMB, target);
                }
                if (!done) {
                    fail.append(std::string("share:") + target);
                }
            }
            applied = applied || done;
        }
    }
    if (applied) {
        if (!fail.empty()) {
            result["fail"] = fail;
        }
        response->SetSuccess(result);
    } else {
        response->SetError(kQuotaErrorFailed, Json::Value());
    }
}

void QuotaFormHandler::handleSetAction(ZIRKUSER* user, const Json::Value& quotas) {
    if (user == nullptr) {
        response_->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    UsrQuotaSetter setter;
    const std::string name(textOr(user->szName));
    ApplyQuotaSetting(response_, quotas, name, user->uid, setter);
}

void QuotaFormHandler::handleSetAction(ZIRKGROUP* group, const Json::Value& quotas) {
    if (group == nullptr) {
        response_->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    GrpQuotaSetter setter;
    const std::string name(textOr(group->szName));
    ApplyQuotaSetting(response_, quotas, name, group->gid, setter);
}

namespace {

// The account is released only after its work member has answered.
template <class Record>
void setForAccount(QuotaFormHandler& handler, ZIRK::APIResponse* response, const std::string& name,
                   const Json::Value& quotas) {
    Record account;
    if (!lookUpAccount(name, account)) {
        response->SetError(kQuotaErrorFailed, Json::Value());
        return;
    }
    handler.handleSetAction(account.get(), quotas);
}

}  // namespace

void doQuotaSet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    const bool hasUser = request->HasParam("user_quota");
    const bool hasGroup = request->HasParam("group_quota");
    QuotaFormHandler handler(request, response);
    if (hasUser == hasGroup) {
        response->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    // Declared so that the quota list's holder is destroyed before the name's.
    const ZIRK::APIParameter<std::string> name =
        request->GetAndCheckString("name", ZIRK::PARAM_REQUIRED, nullptr);
    const ZIRK::APIParameter<Json::Value> quotas = request->GetAndCheckArray(
        hasUser ? "user_quota" : "group_quota", ZIRK::PARAM_REQUIRED, CheckQuotaArray);
    if (quotas.IsInvalid() || name.IsInvalid()) {
        response->SetError(kQuotaErrorRefused, Json::Value());
        return;
    }
    if (hasUser) {
        setForAccount<UserRecord>(handler, response, name.Get(), quotas.Get());
    } else {
        setForAccount<GroupRecord>(handler, response, name.Get(), quotas.Get());
    }
}

// Size units of the change log

int GetQuotaSizeValue(float sizeMB) {
    return quota_internal::chooseQuotaSize(sizeMB).value;
}

std::string GetQuotaSizeUnit(float sizeMB) {
    return quota_internal::chooseQuotaSize(sizeMB).unit;
}
