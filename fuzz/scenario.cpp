// The scenario loader of the services stand-in, on arbitrary JSON: a refused
// scenario leaves the store as it was and says why; an accepted one exports
// as a scenario with every account, volume and share it named, which loads
// again and exports the same.
//
// Input: the scenario as JSON.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "services/store_control.h"

namespace {

using zirk::fuzz::Compact;

// What the store holds before each input, so that a refusal has something to
// keep and an acceptance something to replace.
const char kBase[] = R"json({
  "users": [{"name": "alice", "uid": 1026, "groups": ["staff"]}],
  "groups": [{"name": "staff", "gid": 100}],
  "volumes": [
    {"number": 1, "kind": 0, "mount_path": "/volume1", "mounted": true, "quota": true},
    {"number": 2, "kind": 3, "mount_path": "/volume2", "mounted": true, "quota": true}
  ],
  "shares": [{"name": "photo", "description": "Family photos", "volume": "/volume2"}],
  "user_quotas": [{"user": "alice", "volume": "/volume1", "quota": 1024, "usage": 4096}],
  "group_quotas": [{"group": "staff", "share": "photo", "quota": 4096}]
})json";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string error;
    ZIRK_FUZZ_CHECK(zirk::services::OpenStore(":memory:", &error), error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value scenario;
    if (!zirk::fuzz::ParseInputJson(data, size, &scenario)) {
        return -1;
    }
    static const Json::Value base = zirk::fuzz::ParseFixture(kBase);
    std::string error;
    ZIRK_FUZZ_CHECK(zirk::services::LoadScenario(base, &error), error);
    const Json::Value before = zirk::services::ExportScenario();

    error.clear();
    if (!zirk::services::LoadScenario(scenario, &error)) {
        ZIRK_FUZZ_CHECK(!error.empty(), "refused without a reason: " + Compact(scenario));
        ZIRK_FUZZ_CHECK(zirk::services::ExportScenario() == before,
                        "a refused scenario changed the store: " + Compact(scenario) +
                            " now holds " + Compact(zirk::services::ExportScenario()));
    } else {
        const Json::Value exported = zirk::services::ExportScenario();
        // Nothing of what was accepted is dropped or doubled.
        for (const char* list : {"users", "groups", "volumes", "shares"}) {
            const Json::ArrayIndex given = scenario.isObject() ? scenario[list].size() : 0;
            ZIRK_FUZZ_CHECK(exported[list].size() == given,
                            std::string(list) + " of " + Compact(scenario) + " exported as " +
                                Compact(exported));
        }
        ZIRK_FUZZ_CHECK(zirk::services::LoadScenario(exported, &error),
                        "the export of " + Compact(scenario) + " is refused: " + error);
        const Json::Value again = zirk::services::ExportScenario();
        ZIRK_FUZZ_CHECK(again == exported, "the export of " + Compact(scenario) + " was " +
                                               Compact(exported) + ", loaded again " +
                                               Compact(again));
    }
    ZIRK_FUZZ_CHECK(zirk::services::OutstandingRecords() == 0, Compact(scenario));
    return 0;
}
