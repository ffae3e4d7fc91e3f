#include "host/program/store_listing.h"

#include <json/json.h>

#include <memory>

#include "platform/services.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

std::vector<std::string> names(const Json::Value& list) {
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const Json::Value& name : list) {
        texts.push_back(name.asString());
    }
    return texts;
}

}  // namespace

// The services' narrow listing, on either backend, already in byte order.
AccountNames ListAccounts() {
    const Json::Value listed = services::AccountNames();
    return AccountNames{names(listed["users"]), names(listed["groups"])};
}

std::vector<VolumeState> ListVolumes() {
    // The services' own enumeration, which every backend answers; the list is
    // released whatever happens to the copy.
    const std::unique_ptr<ZIRKVOLInfo, void (*)(ZIRKVOLInfo*)> list(ZIRKMountVolInfoEnum(0, 0),
                                                                    ZIRKMountVolInfoFree);
    std::vector<VolumeState> volumes;
    for (const ZIRKVOLInfo* volume = list.get(); volume != nullptr; volume = volume->next) {
        VolumeState state;
        state.mountPath = volume->szMountPath;
        state.mounted = volume->mounted != 0;
        state.quota = volume->quotaEnabled != 0;
        state.kind = volume->kind;
        state.logName =
            ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(volume->volNumber, volume->location);
        volumes.push_back(std::move(state));
    }
    return volumes;
}

}  // namespace program
}  // namespace zirk
