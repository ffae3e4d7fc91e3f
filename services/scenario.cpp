// Checking a scenario before anything of it reaches the store, so that a
// refused scenario leaves the store as it was.
#include <map>
#include <set>

#include "platform/services.h"
#include "services/internal.h"
#include "text/json_text.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// Typed readers for one JSON entry, all reporting through the same error string. Each bool reader
// returns true when the value is acceptable and otherwise passes through Fail, so callers chain
// readers with || and stop at the first false. An optional key that is absent counts as acceptable
// and leaves the output untouched, which lets the caller put a default there beforehand. Keys has
// to run before the readers on an entry, because it is what refuses a non-object, and isMember may
// only be asked of an object or null.
class Checker {
  public:
    explicit Checker(std::string* error) : error_(error) {}

    // Returns false in every case, so that a check can report and give up in one return statement.
    // The message is dropped when the caller passed no error string.
    bool Fail(const std::string& where, const std::string& text) {
        if (error_) {
            *error_ = where + ": " + text;
        }
        return false;
    }

    // The entry, with its name when it has one, for messages; the name as a
    // JSON string, so that control characters (NUL among them) and quotes
    // in it keep the message one text.
    static std::string Label(const std::string& list, Json::ArrayIndex index,
                             const Json::Value& entry, const char* nameKey) {
        std::string label = list + "[" + std::to_string(index) + "]";
        // Labels are built before Keys has seen the entry, so the isObject test has to come first:
        // looking up a key in a number or a string is an error in JsonCpp. A third group named
        // staff gives groups[2] ("staff"), a malformed one just groups[2].
        if (nameKey && entry.isObject() && entry[nameKey].isString()) {
            label += " (" + text::JsonString(entry[nameKey].asString()) + ")";
        }
        return label;
    }

    // Refuses anything outside the given list, so a misspelled optional key is reported instead of
    // silently leaving its default in force.
    bool Keys(const std::string& where, const Json::Value& entry,
              std::initializer_list<const char*> keys) {
        if (!entry.isObject()) {
            return Fail(where, "must be an object");
        }
        for (const std::string& key : entry.getMemberNames()) {
            bool known = false;
            for (const char* k : keys) {
                known = known || key == k;
            }
            if (!known) {
                return Fail(where, "unknown key \"" + key + "\"");
            }
        }
        return true;
    }

    // Goes by the stored type because JsonCpp's isInt, isUInt and isUInt64 also accept a real
    // without a fraction: 3.0 would pass them, but here it is refused as a real.
    static bool Whole(const Json::Value& v) {
        return v.type() == Json::intValue || v.type() == Json::uintValue;
    }

    // A maxBytes of 0 means no limit. The output is assigned after the last check, so a refused
    // value leaves it as it was.
    bool Text(const std::string& where, const Json::Value& entry, const char* key, bool required,
              size_t maxBytes, std::string* out) {
        if (!entry.isMember(key)) {
            return required ? Fail(where, std::string("\"") + key + "\" is missing") : true;
        }
        const Json::Value& v = entry[key];
        if (!v.isString()) {
            return Fail(where, std::string("\"") + key + "\" must be a string");
        }
        std::string text = v.asString();
        // asString keeps the full length of the value, so a NUL in the middle is still there to be
        // found.
        if (text.find('\0') != std::string::npos) {
            return Fail(where, std::string("\"") + key + "\" holds a NUL character");
        }
        // Counts bytes of the encoded text, not characters: a letter that takes two bytes in UTF-8
        // counts twice.
        if (maxBytes && text.size() > maxBytes) {
            return Fail(where, std::string("\"") + key + "\" is longer than " +
                                   std::to_string(maxBytes) + " bytes");
        }
        *out = std::move(text);
        return true;
    }

    // A required text that must also be non-empty. Text has already stored the value by the time
    // emptiness is tested, so the output may be changed even when this fails.
    bool Name(const std::string& where, const Json::Value& entry, const char* key,
              std::string* out) {
        if (!Text(where, entry, key, true, 0, out)) {
            return false;
        }
        return out->empty() ? Fail(where, std::string("\"") + key + "\" must not be empty") : true;
    }

    bool Id(const std::string& where, const Json::Value& entry, const char* key, bool required,
            unsigned int* out) {
        if (!entry.isMember(key)) {
            return required ? Fail(where, std::string("\"") + key + "\" is missing") : true;
        }
        const Json::Value& v = entry[key];
        // Whole settles that it is an integer, isUInt that it fits: -1 and 4294967296 are both
        // integers and both refused, 4294967295 is accepted.
        if (!Whole(v) || !v.isUInt()) {
            return Fail(where, std::string("\"") + key + "\" must be an unsigned 32-bit integer");
        }
        *out = v.asUInt();
        return true;
    }

    bool Int(const std::string& where, const Json::Value& entry, const char* key, int* out) {
        if (!entry.isMember(key)) {
            return true;
        }
        const Json::Value& v = entry[key];
        if (!Whole(v) || !v.isInt()) {
            return Fail(where, std::string("\"") + key + "\" must be a 32-bit integer");
        }
        *out = v.asInt();
        return true;
    }

    // A literal above the 64-bit range, such as 18446744073709551616, is parsed by JsonCpp as a
    // real, so Whole refuses it rather than letting a rounded value in.
    bool U64(const std::string& where, const Json::Value& entry, const char* key, uint64_t* out) {
        if (!entry.isMember(key)) {
            return true;
        }
        const Json::Value& v = entry[key];
        if (!Whole(v) || !v.isUInt64()) {
            return Fail(where, std::string("\"") + key + "\" must be an unsigned 64-bit integer");
        }
        *out = v.asUInt64();
        return true;
    }

    bool Bool(const std::string& where, const Json::Value& entry, const char* key, bool* out) {
        if (!entry.isMember(key)) {
            return true;
        }
        // Strict about the type: 0, 1 and "true" are refused, not converted.
        if (!entry[key].isBool()) {
            return Fail(where, std::string("\"") + key + "\" must be true or false");
        }
        *out = entry[key].asBool();
        return true;
    }

    // Hands out a pointer into the scenario instead of a copy, so the result is valid only while
    // that JSON value lives and stays unchanged.
    bool List(const Json::Value& scenario, const char* key, const Json::Value** out) {
        // Static, because the pointer to it outlives this call. With it a missing list needs no
        // special case: the caller's loop simply runs zero times.
        static const Json::Value kEmpty(Json::arrayValue);
        *out = &kEmpty;
        if (!scenario.isMember(key) || scenario[key].isNull()) {
            return true;
        }
        if (!scenario[key].isArray()) {
            return Fail(key, "must be an array");
        }
        *out = &scenario[key];
        return true;
    }

  private:
    std::string* error_;
};

}  // namespace

// Checks the sections in the order of their references: groups before the users who belong to
// them, volumes before shares, and all of these before the quotas that name them. The order within
// the JSON object therefore doesn't matter. Rows are appended to the output as they pass, so after
// a false return it may hold the rows accepted before the failure and must not be used as a
// scenario.
bool ParseScenario(const Json::Value& json, Scenario* out, std::string* error) {
    Checker check(error);
    // Null is an empty scenario: success, with the output untouched. This has to precede Keys,
    // which would refuse null as a non-object.
    if (json.isNull()) {
        return true;
    }
    if (!check.Keys(
            "scenario", json,
            {"users", "groups", "volumes", "shares", "user_quotas", "group_quotas", "faults"})) {
        return false;
    }
    const Json::Value *users, *groups, *volumes, *shares, *userQuotas, *groupQuotas;
    // The pointers start uninitialised; leaving at the first failure guarantees that all six are
    // set before any is read. It also means that a section of the wrong type is refused before a
    // single row is appended.
    if (!check.List(json, "users", &users) || !check.List(json, "groups", &groups) ||
        !check.List(json, "volumes", &volumes) || !check.List(json, "shares", &shares) ||
        !check.List(json, "user_quotas", &userQuotas) ||
        !check.List(json, "group_quotas", &groupQuotas)) {
        return false;
    }

    // Filled here, then read twice more: to resolve the group names of users and those of group
    // quotas.
    std::map<std::string, unsigned int> gidOf;
    std::set<unsigned int> gids;
    for (Json::ArrayIndex i = 0; i < groups->size(); ++i) {
        const Json::Value& entry = (*groups)[i];
        const std::string at = Checker::Label("groups", i, entry, "name");
        GroupRow group;
        if (!check.Keys(at, entry, {"name", "gid"}) ||
            !check.Name(at, entry, "name", &group.name) ||
            !check.Id(at, entry, "gid", true, &group.gid)) {
            return false;
        }
        // Name and gid must each be unique, hence a map and a separate set. Both inserts copy from
        // the row, so they have to come before it is moved into the output.
        if (!gidOf.emplace(group.name, group.gid).second) {
            return check.Fail(at, "duplicate name");
        }
        if (!gids.insert(group.gid).second) {
            return check.Fail(at, "duplicate gid " + std::to_string(group.gid));
        }
        out->groups.push_back(std::move(group));
    }

    std::map<std::string, unsigned int> uidOf;
    std::set<unsigned int> uids;
    for (Json::ArrayIndex i = 0; i < users->size(); ++i) {
        const Json::Value& entry = (*users)[i];
        const std::string at = Checker::Label("users", i, entry, "name");
        Scenario::User user;
        if (!check.Keys(at, entry, {"name", "uid", "groups"}) ||
            !check.Name(at, entry, "name", &user.name) ||
            !check.Id(at, entry, "uid", true, &user.uid)) {
            return false;
        }
        if (entry.isMember("groups")) {
            const Json::Value& list = entry["groups"];
            if (!list.isArray()) {
                return check.Fail(at, "\"groups\" must be an array of group names");
            }
            // Starts afresh for each user, since two users may share a group but one user may not
            // list it twice. Comparing gids is as good as comparing names, as no two groups have
            // the same gid.
            std::set<unsigned int> seen;
            for (const Json::Value& group : list) {
                if (!group.isString()) {
                    return check.Fail(at, "\"groups\" must be an array of group names");
                }
                auto it = gidOf.find(group.asString());
                if (it == gidOf.end()) {
                    return check.Fail(at, "unknown group \"" + group.asString() + "\"");
                }
                if (!seen.insert(it->second).second) {
                    return check.Fail(at, "group \"" + group.asString() + "\" listed twice");
                }
                user.gids.push_back(it->second);
            }
        }
        if (!uidOf.emplace(user.name, user.uid).second) {
            return check.Fail(at, "duplicate name");
        }
        if (!uids.insert(user.uid).second) {
            return check.Fail(at, "duplicate uid " + std::to_string(user.uid));
        }
        out->users.push_back(std::move(user));
    }

    std::set<std::string> mountPaths;
    for (Json::ArrayIndex i = 0; i < volumes->size(); ++i) {
        const Json::Value& entry = (*volumes)[i];
        const std::string at = Checker::Label("volumes", i, entry, "mount_path");
        VolumeRow volume;
        // The default is the position counted from 1, so the first volume gets 1. It is set before
        // Int runs, which overwrites it when the entry has a number of its own.
        volume.number = static_cast<int>(i) + 1;
        if (!check.Keys(at, entry,
                        {"number", "location", "kind", "text", "mount_path", "mounted", "quota"}) ||
            !check.Int(at, entry, "number", &volume.number) ||
            !check.Int(at, entry, "location", &volume.location) ||
            !check.Int(at, entry, "kind", &volume.kind)) {
            return false;
        }
        // Must follow the reading of the number and precede that of the text: an entry with number
        // 7 and no text gets volume_7, while a given text replaces it.
        volume.text = "volume_" + std::to_string(volume.number);
        if (!check.Text(at, entry, "text", false, ZIRK_VOL_TEXT_SIZE - 1, &volume.text) ||
            !check.Text(at, entry, "mount_path", true, ZIRK_VOL_PATH_SIZE - 1, &volume.mountPath) ||
            !check.Bool(at, entry, "mounted", &volume.mounted) ||
            !check.Bool(at, entry, "quota", &volume.quota)) {
            return false;
        }
        // Read with Text and not Name because of the length limit, so emptiness is tested
        // separately.
        if (volume.mountPath.empty()) {
            return check.Fail(at, "\"mount_path\" must not be empty");
        }
        // Text measures only a value found in the entry. The derived default bypasses it and is
        // measured here.
        if (volume.text.size() > ZIRK_VOL_TEXT_SIZE - 1) {
            return check.Fail(at, "the derived \"text\" is longer than " +
                                      std::to_string(ZIRK_VOL_TEXT_SIZE - 1) + " bytes");
        }
        if (!mountPaths.insert(volume.mountPath).second) {
            return check.Fail(at, "duplicate mount path");
        }
        out->volumes.push_back(std::move(volume));
    }

    std::set<std::string> shareNames;
    for (Json::ArrayIndex i = 0; i < shares->size(); ++i) {
        const Json::Value& entry = (*shares)[i];
        const std::string at = Checker::Label("shares", i, entry, "name");
        ShareRow share;
        if (!check.Keys(at, entry, {"name", "description", "volume"}) ||
            !check.Name(at, entry, "name", &share.name) ||
            !check.Text(at, entry, "description", false, 0, &share.description) ||
            !check.Text(at, entry, "volume", true, 0, &share.volume)) {
            return false;
        }
        // A share refers to its volume by mount path, not by number or text.
        if (!mountPaths.count(share.volume)) {
            return check.Fail(at, "unknown volume \"" + share.volume + "\"");
        }
        if (!shareNames.insert(share.name).second) {
            return check.Fail(at, "duplicate name");
        }
        out->shares.push_back(std::move(share));
    }

    // The account and the target of one quota entry.
    auto quotaEntry = [&](const std::string& at, const Json::Value& entry, bool user,
                          Scenario::Quota* quota) {
        const char* nameKey = user ? "user" : "group";
        const char* idKey = user ? "uid" : "gid";
        // Equal answers mean both keys or neither, and either case is refused: with user and uid
        // both present it is true == true.
        if (entry.isMember(nameKey) == entry.isMember(idKey)) {
            return check.Fail(
                at, std::string("needs exactly one of \"") + nameKey + "\" and \"" + idKey + "\"");
        }
        if (entry.isMember(nameKey)) {
            std::string name;
            if (!check.Name(at, entry, nameKey, &name)) {
                return false;
            }
            // Both maps are lvalues of one type, so the reference binds to the chosen map without
            // copying it.
            const std::map<std::string, unsigned int>& ids = user ? uidOf : gidOf;
            auto it = ids.find(name);
            if (it == ids.end()) {
                return check.Fail(at, std::string("unknown ") + nameKey + " \"" + name + "\"");
            }
            quota->id = it->second;
        } else if (!check.Id(at, entry, idKey, true, &quota->id)) {
            return false;
        }
        if (entry.isMember("volume") == entry.isMember("share")) {
            return check.Fail(at, "needs exactly one of \"volume\" and \"share\"");
        }
        std::string target;
        if (entry.isMember("volume")) {
            if (!check.Text(at, entry, "volume", true, 0, &target)) {
                return false;
            }
            if (!mountPaths.count(target)) {
                return check.Fail(at, "unknown volume \"" + target + "\"");
            }
            // The prefix keeps volumes and shares apart in one string, so a share named like a
            // mount path is still a different target.
            quota->target = "volume:" + target;
        } else {
            if (!check.Text(at, entry, "share", true, 0, &target)) {
                return false;
            }
            if (!shareNames.count(target)) {
                return check.Fail(at, "unknown share \"" + target + "\"");
            }
            quota->target = "share:" + target;
        }
        return check.U64(at, entry, "quota", &quota->quota);
    };

    // Keyed by target and resolved id, so one account named in two ways is still caught: if anna
    // has uid 1001, an entry for user anna and one for uid 1001 on the same volume collide.
    std::set<std::pair<std::string, unsigned int>> seen;
    for (Json::ArrayIndex i = 0; i < userQuotas->size(); ++i) {
        const Json::Value& entry = (*userQuotas)[i];
        const std::string at = Checker::Label("user_quotas", i, entry, "user");
        Scenario::Quota quota;
        if (!check.Keys(at, entry, {"user", "uid", "volume", "share", "quota", "usage"}) ||
            !quotaEntry(at, entry, true, &quota) || !check.U64(at, entry, "usage", &quota.usage)) {
            return false;
        }
        if (!seen.emplace(quota.target, quota.id).second) {
            return check.Fail(at, "a second quota for the same user and target");
        }
        out->userQuotas.push_back(std::move(quota));
    }
    // Uids and gids are separate number ranges: without the clear, a quota for gid 100 would
    // collide with one for uid 100 on the same target.
    seen.clear();
    for (Json::ArrayIndex i = 0; i < groupQuotas->size(); ++i) {
        const Json::Value& entry = (*groupQuotas)[i];
        const std::string at = Checker::Label("group_quotas", i, entry, "group");
        Scenario::Quota quota;
        // The accepted keys differ from those of user quotas: usage is refused here as unknown.
        if (!check.Keys(at, entry, {"group", "gid", "volume", "share", "quota"}) ||
            !quotaEntry(at, entry, false, &quota)) {
            return false;
        }
        // Recorded before the zero test below, so an entry of 0 still takes up its group and
        // target, and a second entry for them is refused.
        if (!seen.emplace(quota.target, quota.id).second) {
            return check.Fail(at, "a second quota for the same group and target");
        }
        // A group quota of 0 is no quota: the store keeps none.
        if (quota.quota != 0) {
            out->groupQuotas.push_back(std::move(quota));
        }
    }

    // A null section counts as absent, as it does for the lists. ParseFaults receives the error
    // string itself, so its messages don't pass through the checker.
    if (json.isMember("faults") && !json["faults"].isNull()) {
        if (!ParseFaults(json["faults"], "faults", &out->faults, error)) {
            return false;
        }
        // The JSON is kept beside the parsed faults, and only once they have been accepted.
        out->faultsSource = json["faults"];
    }
    return true;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
