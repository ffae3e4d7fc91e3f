// The configuration of the system backend: which mount paths are volumes,
// which folders are the shares of per-share volumes, where the event log is.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace zirk {
namespace services {
namespace detail {

struct SystemShare {
    std::string name;
    std::string path;
    std::string description;
};

struct SystemVolume {
    std::string path;
    int number = 0;
    int location = 0;
    std::string text;
    bool perShare = false;
    std::vector<SystemShare> shares;  // in byte order of their names
};

struct SystemConfig {
    std::vector<SystemVolume> volumes;  // in the file's order
    std::string eventLog;               // "" when the file names none
    unsigned int minId = 1000;          // the account ids the host lists
    unsigned int maxId = 60000;
};

// Checks a configuration; the message names the entry, as in
// volumes[1] ("/srv/vol2"): duplicate path.
bool ParseSystemConfig(const Json::Value& json, SystemConfig* out, std::string* error);
// Reads strict JSON (no comments, no duplicate keys) from a file and checks it.
bool LoadSystemConfig(const std::string& file, SystemConfig* out, std::string* error);

}  // namespace detail
}  // namespace services
}  // namespace zirk
