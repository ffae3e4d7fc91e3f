#include "host/program/store_listing.h"

#include <json/json.h>

#include <algorithm>

#include "platform/services.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

std::vector<std::string> sortedNames(const Json::Value& accounts) {
    std::vector<std::string> names;
    names.reserve(accounts.size());
    for (const Json::Value& account : accounts) {
        names.push_back(account["name"].asString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

AccountNames ListAccounts() {
    const Json::Value stored = services::ExportScenario();
    return AccountNames{sortedNames(stored["users"]), sortedNames(stored["groups"])};
}

std::vector<VolumeState> ListVolumes() {
    const Json::Value stored = services::ExportScenario();
    std::vector<VolumeState> volumes;
    for (const Json::Value& volume : stored["volumes"]) {
        VolumeState state;
        state.mountPath = volume["mount_path"].asString();
        state.mounted = volume["mounted"].asBool();
        state.quota = volume["quota"].asBool();
        state.kind = volume["kind"].asInt();
        state.logName = ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(
            volume["number"].asInt(), static_cast<_tag_vol_location_>(volume["location"].asInt()));
        volumes.push_back(std::move(state));
    }
    return volumes;
}

}  // namespace program
}  // namespace zirk
