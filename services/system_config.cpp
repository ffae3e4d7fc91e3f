// Checking the system backend's configuration before anything of it is used.
#include "services/system_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "text/json_text.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// Turns a JSON configuration file into a SystemConfig, or into one message naming the entry at
// fault. LoadSystemConfig reads and parses the file and puts its name before any message;
// ParseSystemConfig walks the JSON through a Checker and stops at the first problem. The result is
// built in a local object and handed over only at the end, so a failure leaves the caller's
// configuration as it was. Paths and share names are unique across the whole file, which the
// backend needs because it indexes by them.
const size_t kMaxPath = 255;  // the volume record's mount path holds 255 bytes
const size_t kMaxText = 31;

class Checker {
  public:
    explicit Checker(std::string* error) : error_(error) {}

    // Returning false lets a check report and fail in one statement. A null error_ is accepted and
    // drops the message.
    bool Fail(const std::string& where, const std::string& what) {
        if (error_) {
            *error_ = where + ": " + what;
        }
        return false;
    }

    // Run this before reading members of a value: JsonCpp's isMember and getMemberNames may not be
    // used on a string or number, and the object test here rules those out. Refusing unknown keys
    // makes a misspelt optional key an error instead of a silently used default.
    bool OnlyKeys(const Json::Value& object, const std::string& where,
                  std::initializer_list<const char*> keys) {
        if (!object.isObject()) {
            return Fail(where, "must be an object");
        }
        for (const std::string& member : object.getMemberNames()) {
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const char* key) { return member == key; })) {
                return Fail(where, "unknown key \"" + member + "\"");
            }
        }
        return true;
    }

    bool Text(const Json::Value& object, const char* key, const std::string& where, bool required,
              std::string* out) {
        if (!object.isMember(key)) {
            // An absent optional key succeeds and leaves *out alone, so callers put the default
            // there first.
            return !required || Fail(where, std::string("\"") + key + "\" is required");
        }
        if (!object[key].isString()) {
            return Fail(where, std::string("\"") + key + "\" must be a string");
        }
        *out = object[key].asString();
        if (out->find('\0') != std::string::npos) {
            return Fail(where, std::string("\"") + key + "\" holds a NUL character");
        }
        return true;
    }

    bool Integer(const Json::Value& object, const char* key, const std::string& where,
                 long long low, long long high, long long* out) {
        if (!object.isMember(key)) {
            return true;
        }
        const Json::Value& value = object[key];
        // isIntegral goes by value, so 5.0 is accepted as 5. An unsigned value beyond the signed
        // range, such as 18446744073709551615, also passes it and must be caught before asInt64,
        // which would throw.
        if (!value.isIntegral() || (value.isUInt64() && !value.isInt64()) ||
            value.asInt64() < low || value.asInt64() > high) {
            return Fail(where, std::string("\"") + key + "\" must be an integer from " +
                                   std::to_string(low) + " to " + std::to_string(high));
        }
        *out = value.asInt64();
        return true;
    }

    // Absolute, in normal form: the kernel's mount table names mount points
    // this way, and a path is compared with it byte for byte.
    bool Path(const std::string& path, const std::string& where) {
        if (path.empty() || path[0] != '/') {
            return Fail(where, "the path must be absolute");
        }
        if (path.size() > kMaxPath) {
            return Fail(where, "the path is longer than 255 bytes");
        }
        // This needs its own test because getline yields no empty last part: "a/" splits into just
        // "a". The root path "/" is exempt, and the loop below then has nothing to check.
        if (path.size() > 1 && path.back() == '/') {
            return Fail(where, "the path must not end in /");
        }
        std::istringstream parts(path.substr(1));
        std::string part;
        // "/srv//data" splits into "srv", "" and "data" and fails on the empty part;
        // "/srv/../data" fails on the "..".
        while (std::getline(parts, part, '/')) {
            if (part.empty() || part == "." || part == "..") {
                return Fail(where, "the path must not hold empty, . or .. components");
            }
        }
        return true;
    }

  private:
    std::string* error_;
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

bool ParseSystemConfig(const Json::Value& json, SystemConfig* out, std::string* error) {
    Checker check(error);
    if (!check.OnlyKeys(json, "configuration", {"volumes", "event_log", "accounts"})) {
        return false;
    }
    SystemConfig config;
    if (!json.isMember("volumes") || !json["volumes"].isArray()) {
        return check.Fail("configuration", "\"volumes\" must be an array");
    }
    if (!check.Text(json, "event_log", "event_log", false, &config.eventLog)) {
        return false;
    }
    // Only a path that was given is tested, so an explicit empty string is an error. With the key
    // absent, eventLog stays empty, and OpenSystem then asks for the default path.
    if (json.isMember("event_log") && (config.eventLog.empty() || config.eventLog[0] != '/')) {
        return check.Fail("event_log", "the path must be absolute");
    }
    if (json.isMember("accounts")) {
        const Json::Value& accounts = json["accounts"];
        if (!check.OnlyKeys(accounts, "accounts", {"min_id", "max_id"})) {
            return false;
        }
        // The top is 4294967294, as the largest 32-bit id is (uid_t)-1, which system calls take to
        // mean no id. The LL suffix makes the arithmetic signed and wide enough for Integer.
        const long long top = std::numeric_limits<unsigned int>::max() - 1LL;
        // Both bounds start from the defaults, so giving only min_id still has it compared with
        // the default maximum.
        long long low = config.minId;
        long long high = config.maxId;
        if (!check.Integer(accounts, "min_id", "accounts", 0, top, &low) ||
            !check.Integer(accounts, "max_id", "accounts", 0, top, &high)) {
            return false;
        }
        if (low > high) {
            return check.Fail("accounts", "\"min_id\" is above \"max_id\"");
        }
        config.minId = static_cast<unsigned int>(low);
        config.maxId = static_cast<unsigned int>(high);
    }
    // Volumes and shares record their paths in this one map, so a share can repeat neither another
    // share's path nor any volume's path listed up to then, its own volume included.
    std::map<std::string, std::string> paths;   // path -> the entry that has it
    std::map<std::string, std::string> shares;  // name -> the entry that has it
    const Json::Value& volumes = json["volumes"];
    for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
        const Json::Value& entry = volumes[i];
        std::string where = "volumes[" + std::to_string(i) + "]";
        if (!check.OnlyKeys(entry, where, {"path", "number", "location", "text", "shares"})) {
            return false;
        }
        SystemVolume volume;
        if (!check.Text(entry, "path", where, true, &volume.path)) {
            return false;
        }
        where += " (" + quoted(volume.path) + ")";
        if (!check.Path(volume.path, where)) {
            return false;
        }
        if (paths.count(volume.path)) {
            return check.Fail(where, "duplicate path, also " + paths[volume.path]);
        }
        paths[volume.path] = where;
        // The default number is the position counted from 1, so the third volume gets 3 unless it
        // names its own.
        long long number = static_cast<long long>(i) + 1;
        long long location = 0;
        if (!check.Integer(entry, "number", where, std::numeric_limits<int>::min(),
                           std::numeric_limits<int>::max(), &number) ||
            !check.Integer(entry, "location", where, 0, 2, &location)) {
            return false;
        }
        volume.number = static_cast<int>(number);
        volume.location = static_cast<int>(location);
        // The default text follows the final number, so it has to be set after that is read:
        // number 7 gives "volume_7". Even the longest default, for -2147483648, has 18 bytes and
        // fits the limit.
        volume.text = "volume_" + std::to_string(volume.number);
        if (!check.Text(entry, "text", where, false, &volume.text)) {
            return false;
        }
        if (volume.text.size() > kMaxText) {
            return check.Fail(where, "\"text\" is longer than 31 bytes");
        }
        if (entry.isMember("shares")) {
            // The presence of the key decides, so an empty "shares" array still makes the volume a
            // per-share one.
            volume.perShare = true;
            const Json::Value& list = entry["shares"];
            if (!list.isArray()) {
                return check.Fail(where, "\"shares\" must be an array");
            }
            for (Json::ArrayIndex k = 0; k < list.size(); ++k) {
                std::string at =
                    "volumes[" + std::to_string(i) + "].shares[" + std::to_string(k) + "]";
                SystemShare share;
                if (!check.OnlyKeys(list[k], at, {"name", "path", "description"}) ||
                    !check.Text(list[k], "name", at, true, &share.name)) {
                    return false;
                }
                at += " (" + quoted(share.name) + ")";
                if (share.name.empty()) {
                    return check.Fail(at, "\"name\" must not be empty");
                }
                // Names must be unique over all volumes, not just within one, because a share is
                // looked up by its name alone.
                if (shares.count(share.name)) {
                    return check.Fail(at, "share listed twice, also " + shares[share.name]);
                }
                shares[share.name] = at;
                if (!check.Text(list[k], "path", at, true, &share.path) ||
                    !check.Path(share.path, at) ||
                    !check.Text(list[k], "description", at, false, &share.description)) {
                    return false;
                }
                if (paths.count(share.path)) {
                    return check.Fail(
                        at, "duplicate path " + quoted(share.path) + ", also " + paths[share.path]);
                }
                paths[share.path] = at;
                volume.shares.push_back(std::move(share));
            }
            // Sorting waits until the loop is done, so the indexes in messages match the order in
            // the file. Names compare byte by byte, which puts "Zeta" before "alpha".
            std::sort(volume.shares.begin(), volume.shares.end(),
                      [](const SystemShare& a, const SystemShare& b) { return a.name < b.name; });
        }
        config.volumes.push_back(std::move(volume));
    }
    *out = std::move(config);
    return true;
}

bool LoadSystemConfig(const std::string& file, SystemConfig* out, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) {
            *error = "cannot open " + file + ": " + std::strerror(errno);
        }
        return false;
    }
    std::ostringstream content;
    // An empty file inserts nothing and sets failbit on content, which is harmless here: text is
    // empty and goes to ReadJson like any other.
    content << in.rdbuf();
    const std::string text = content.str();
    Json::Value json;
    std::string errors;
    if (!text::ReadJson(text, &json, &errors)) {
        if (error) {
            *error = file + " is not JSON: " + errors;
        }
        return false;
    }
    // A local message is collected first so that the file name can be put before it, and so that a
    // null error needs checking only here.
    std::string message;
    if (!ParseSystemConfig(json, out, &message)) {
        if (error) {
            *error = file + ": " + message;
        }
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
