#include "include/quota.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

namespace {

// The unit name that every log line of this module starts with.
const char kUnitName[] = "quota";

const int kErrorBadRequest = 5403;
const int kErrorFailed = 5401;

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

// Holds one platform record or list and hands it back with its own free
// operation when it goes out of scope, also when the slot is still null: the
// platform accepts null, and releasing on every path is what keeps early
// returns and passing exceptions from leaking.
template <class T, void (*Free)(T*)>
class PlatformOwner {
  public:
    PlatformOwner() = default;
    explicit PlatformOwner(T* record) : record_(record) {}
    ~PlatformOwner() { Free(record_); }
    PlatformOwner(const PlatformOwner&) = delete;
    PlatformOwner& operator=(const PlatformOwner&) = delete;

    T* get() const { return record_; }
    T* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }
    // The out-slot for a platform call that fills or replaces the record.
    T** slot() { return &record_; }
    // Releases now, where the order of releases matters.
    void reset() {
        Free(record_);
        record_ = nullptr;
    }

  private:
    T* record_ = nullptr;
};

using UserRecord = PlatformOwner<ZIRKUSER, ZIRKUserFree>;
using GroupRecord = PlatformOwner<ZIRKGROUP, ZIRKGroupFree>;
using ShareRecord = PlatformOwner<ZIRKSHARE, ZIRKShareFree>;
using VolumeList = PlatformOwner<ZIRKVOLInfo, ZIRKMountVolInfoFree>;
using StringList = PlatformOwner<TALIXSZLIST, TALIXSzListFree>;

const int kTypeString = ParameterChecker::kString;
const int kTypeBoolean = ParameterChecker::kBoolean;
const int kTypeArray = ParameterChecker::kArray;

const int kStringListSize = 512;

const char* textOr(const char* text) {
    return text ? text : "";
}

// The volume record's texts are inline fields; one that fills its field has
// no terminator.
std::string inlineText(const char* field, size_t size) {
    const void* end = memchr(field, '\0', size);
    return std::string(field,
                       end ? static_cast<size_t>(static_cast<const char*>(end) - field) : size);
}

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

// One user's quota and usage, and the limit that the user's groups set on
// the same target.
class UserReportReader : public WalkReader {
  public:
    explicit UserReportReader(const ZIRKUSER* user) : user_(user) {}

    bool hasSubject() const override { return user_ != nullptr; }
    void addPlaceholders(Json::Value& entry) const override {
        entry["quota"] = 0;
        entry["used"] = 0;
        entry["group_limit"] = 0;
    }
    void readVolume(ZIRKVOLInfo* volume, Json::Value& entry) const override {
        read(volume, inlineText(volume->szText, sizeof volume->szText), entry);
    }
    void readShare(ZIRKSHARE* share, Json::Value& entry) const override {
        read(share, textOr(share->szName), entry);
    }

  private:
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
        entry["quota"] = static_cast<double>(quota.limitMB);
        entry["used"] = static_cast<double>(used);
        entry["group_limit"] = Json::UInt64(groupLimit);
    }

    const ZIRKUSER* user_;
};

// One group's own quota.
class GroupReportReader : public WalkReader {
  public:
    explicit GroupReportReader(const ZIRKGROUP* group) : group_(group) {}

    bool hasSubject() const override { return group_ != nullptr; }
    void addPlaceholders(Json::Value& entry) const override { entry["quota"] = 0; }
    void readVolume(ZIRKVOLInfo* volume, Json::Value& entry) const override {
        read(volume, inlineText(volume->szText, sizeof volume->szText), entry);
    }
    void readShare(ZIRKSHARE* share, Json::Value& entry) const override {
        read(share, textOr(share->szName), entry);
    }

  private:
    template <class Target>
    void read(Target* target, const std::string& targetName, Json::Value& entry) const {
        unsigned long long quota = 0;
        if (ZIRKQuotaGrpQuotaGet(target, group_->gid, quota) != 0) {
            logWithError(__LINE__, "Failed to get quota of %s on %s", textOr(group_->szName),
                         targetName.c_str());
            return;
        }
        entry["quota"] = Json::UInt64(quota);
    }

    const ZIRKGROUP* group_;
};

// The limit that a list of groups together puts on each target. The list
// may be empty: the platform still answers for it.
class ConstraintReader : public WalkReader {
  public:
    explicit ConstraintReader(const std::list<unsigned int>& gids) : gids_(gids) {}

    bool hasSubject() const override { return true; }
    void addPlaceholders(Json::Value& entry) const override { entry["group_limit"] = 0; }
    void readVolume(ZIRKVOLInfo* volume, Json::Value& entry) const override {
        read(volume, inlineText(volume->szText, sizeof volume->szText), entry);
    }
    void readShare(ZIRKSHARE* share, Json::Value& entry) const override {
        read(share, textOr(share->szName), entry);
    }

  private:
    template <class Target>
    void read(Target* target, const std::string& targetName, Json::Value& entry) const {
        unsigned long long limit = 0;
        if (ZIRKQuotaGrpQuotaGet(target, gids_, limit) != 0) {
            logWithError(__LINE__, "Failed to get group constraint on %s", targetName.c_str());
            return;
        }
        entry["group_limit"] = Json::UInt64(limit);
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
    entry["name"] = name;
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
    entry["description"] = described ? textOr(described->szDescription) : "";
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
        Json::Value entry(Json::objectValue);
        entry["volume"] = mountPath;
        if (perShare && !supportShareQuota) {
            continue;
        }
        if (!isSelected(filter, mountPath)) {
            continue;
        }
        // Tested before the kind: a per-share volume that is not mounted is
        // reported like an ordinary one.
        if (volume->mounted == 0) {
            logPlain(__LINE__, "%s is not mounted", mountPath.c_str());
            entry["support_share_quota"] = false;
            reader.addPlaceholders(entry);
            result.append(std::move(entry));
            continue;
        }
        if (!perShare) {
            entry["support_share_quota"] = false;
            reader.addPlaceholders(entry);
            if (reader.hasSubject()) {
                reader.readVolume(volume, entry);
            }
            result.append(std::move(entry));
            continue;
        }
        entry["shares"] = Json::Value(Json::arrayValue);
        entry["support_share_quota"] = true;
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
        Json::Value& shares = entry["shares"];
        // The count is read again after each folder, from the list that the
        // enumeration left.
        for (int i = 0; names && i < names->nItem; ++i) {
            addShareEntry(reader, TALIXSzListGet(names.get(), i), shares);
        }
        result.append(std::move(entry));
    }
    return true;
}

// The account of a get request, or a blank one for an empty name. False,
// logged, when the platform refuses.
bool lookUpAccount(const std::string& name, UserRecord& user) {
    if (name.empty()) {
        const unsigned int noId = static_cast<unsigned int>(-1);
        if (ZIRKUserAlloc(user.slot(), "", noId, noId, "", "", "", "") < 0) {
            logWithError(__LINE__, "ZIRKUserAlloc failed.");
            return false;
        }
        return true;
    }
    if (ZIRKUserGet(name.c_str(), user.slot()) < 0) {
        logWithError(__LINE__, "ZIRKUserGet failed: %s.", name.c_str());
        return false;
    }
    return true;
}

bool lookUpAccount(const std::string& name, GroupRecord& group) {
    if (name.empty()) {
        PTALIXSZLIST members = nullptr;
        if (ZIRKGroupAlloc(group.slot(), "", static_cast<unsigned int>(-1), &members) < 0) {
            logWithError(__LINE__, "ZIRKGroupAlloc failed.");
            return false;
        }
        return true;
    }
    if (ZIRKGroupGet(name.c_str(), group.slot()) < 0) {
        logWithError(__LINE__, "ZIRKGroupGet failed: %s.", name.c_str());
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
        if (!lookUpAccount(name, account)) {
            response->SetError(kErrorFailed, Json::Value());
            return;
        }
        listed = walkVolumes(Reader(account.get()), supportShareQuota, volumes, result);
        if (listed) {
            data[key] = std::move(result);
        }
    }
    if (listed) {
        response->SetSuccess(data);
    } else {
        response->SetError(kErrorFailed, Json::Value());
    }
}

}  // namespace

QuotaFormHandler::QuotaFormHandler(ZIRK::APIRequest* request, ZIRK::APIResponse* response)
    : ServerFormHandler(nullptr), request_(request), response_(response) {}

QuotaFormHandler::~QuotaFormHandler() {}

void QuotaFormHandler::HandleLoadAction() {}

void QuotaFormHandler::HandleApplyAction() {}

void doQuotaGet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    Json::Value schema;
    schema["field"]["name"]["type"] = kTypeString;
    schema["field"]["name"]["necessary"] = true;
    schema["field"]["volumes"]["type"] = kTypeArray;
    schema["field"]["volumes"]["necessary"] = false;
    schema["field"]["support_share_quota"]["type"] = kTypeBoolean;
    schema["field"]["support_share_quota"]["necessary"] = false;
    schema["field"]["subject_type"]["type"] = kTypeString;
    schema["field"]["subject_type"]["necessary"] = false;
    if (!ParameterChecker::check(request, schema)) {
        response->SetError(kErrorBadRequest, Json::Value());
        return;
    }
    if (request->HasParam("subject_type")) {
        const Json::Value subjectType = request->GetParam("subject_type", Json::Value());
        const std::string kind = subjectType.isString() ? subjectType.asString() : std::string();
        if (kind != "user" && kind != "group") {
            response->SetError(kErrorBadRequest, Json::Value());
            return;
        }
    }
    handler.handleGetAction();
}

void doQuotaInspect_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    Json::Value schema;
    schema["field"]["groups"]["type"] = kTypeArray;
    schema["field"]["groups"]["necessary"] = true;
    schema["field"]["volumes"]["type"] = kTypeArray;
    schema["field"]["volumes"]["necessary"] = false;
    schema["field"]["support_share_quota"]["type"] = kTypeBoolean;
    schema["field"]["support_share_quota"]["necessary"] = false;
    if (!ParameterChecker::check(request, schema)) {
        response->SetError(kErrorBadRequest, Json::Value());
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
        response_->SetError(kErrorBadRequest, Json::Value());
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
        response_->SetError(kErrorFailed, Json::Value());
        return;
    }
    data["quota"] = std::move(result);
    response_->SetSuccess(data);
}

// Method set lives in its own part of this unit while it is being built.
#include "src/quota_set.inc"
