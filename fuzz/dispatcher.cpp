// Arbitrary parameters for every method of ZIRK.Core.Quota, on a small store
// that has every kind of volume: whatever a client sends, the module answers
// exactly once, with success or one of its own codes, gives back every record
// it took, and writes the event log only for a change that `set` applied.
//
// Input: one byte that names the method ('g' get, 's' set, 'i' inspect; any
// other byte picks one by its value), then the parameters as JSON.
#include "host/dispatcher.h"

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/log_capture.h"
#include "host/services_unit.h"
#include "host/traced_call.h"
#include "include/quota.h"
#include "services/store_control.h"

namespace {

using zirk::fuzz::Compact;

const char kApi[] = "ZIRK.Core.Quota";

// User and group event ids of the change log.
const unsigned int kUserEvent = kUserQuotaChangeEvent;
const unsigned int kGroupEvent = kGroupQuotaChangeEvent;

const char kScenario[] = R"json({
  "users": [
    {"name": "alice", "uid": 1026, "groups": ["staff"]},
    {"name": "bob", "uid": 1027, "groups": ["staff", "dev"]},
    {"name": "1001", "uid": 1001, "groups": ["dev"]}
  ],
  "groups": [
    {"name": "staff", "gid": 100},
    {"name": "dev", "gid": 101},
    {"name": "admins", "gid": 102}
  ],
  "volumes": [
    {"number": 1, "kind": 0, "text": "volume_1", "mount_path": "/volume1", "mounted": true, "quota": true},
    {"number": 2, "kind": 3, "text": "volume_2", "mount_path": "/volume2", "mounted": true, "quota": true},
    {"number": 3, "kind": 0, "text": "volume_3", "mount_path": "/volume3", "mounted": true, "quota": false},
    {"number": 4, "kind": 3, "text": "volume_4", "mount_path": "/volume4", "mounted": false, "quota": true}
  ],
  "shares": [
    {"name": "photo", "description": "Family photos", "volume": "/volume2"},
    {"name": "docs", "description": "", "volume": "/volume2"},
    {"name": "music", "description": "Music", "volume": "/volume4"}
  ],
  "user_quotas": [
    {"user": "alice", "volume": "/volume1", "quota": 1024, "usage": 524288000},
    {"user": "alice", "share": "photo", "quota": 2048, "usage": 1048576},
    {"user": "1001", "volume": "/volume3", "quota": 0, "usage": 4096}
  ],
  "group_quotas": [
    {"group": "staff", "volume": "/volume1", "quota": 10240},
    {"group": "dev", "volume": "/volume1", "quota": 4096},
    {"group": "staff", "share": "photo", "quota": 4096}
  ]
})json";

const zirk::host::Dispatcher* gModule = nullptr;

void loadScenario() {
    static const Json::Value scenario = zirk::fuzz::ParseFixture(kScenario);
    std::string error;
    ZIRK_FUZZ_CHECK(zirk::services::LoadScenario(scenario, &error), error);
}

const char* methodOf(uint8_t byte) {
    switch (byte) {
        case 'g':
            return "get";
        case 's':
            return "set";
        case 'i':
            return "inspect";
        default:
            return byte % 3 == 0 ? "get" : byte % 3 == 1 ? "set" : "inspect";
    }
}

bool isAnswerCode(int code, const Json::Value& params) {
    // The dispatcher hands only objects without NUL in their texts to a
    // handler.
    if (!params.isObject() || zirk::host::HoldsNulText(params)) {
        return code == zirk::host::kBadParameters;
    }
    return code == kQuotaErrorFailed || code == kQuotaErrorRefused;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The module's log lines are read from the capture, not from the system log.
    zirk::host::SetLogForwarding(false, false);
    std::string error;
    ZIRK_FUZZ_CHECK(zirk::services::OpenStore(":memory:", &error), error);
    static zirk::host::Dispatcher dispatcher;
    dispatcher.UseUnitOfWork(zirk::host::ServicesUnitOfWork());
    ZIRK_FUZZ_CHECK(dispatcher.LoadModule(ZIRK_MODULE_PATH, &error), error);
    gModule = &dispatcher;
    loadScenario();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::string method = methodOf(data[0]);
    Json::Value params;
    if (!zirk::fuzz::ParseInputJson(data + 1, size - 1, &params)) {
        return -1;
    }
    // The request, for messages.
    auto story = [&] { return method + " " + Compact(params); };

    const zirk::host::CallOutcome outcome =
        zirk::host::TracedCall(*gModule, kApi, 1, method, params, false);
    const Json::Value& envelope = outcome.envelope;

    ZIRK_FUZZ_CHECK(!outcome.contractBroken, story() + " -> " + Compact(envelope));
    ZIRK_FUZZ_CHECK(envelope["success"].isBool(), story() + " -> " + Compact(envelope));
    const bool success = envelope["success"].asBool();
    if (success) {
        ZIRK_FUZZ_CHECK(envelope["data"].isObject(), story() + " -> " + Compact(envelope));
    } else {
        const Json::Value& code = envelope["error"]["code"];
        ZIRK_FUZZ_CHECK(code.isInt() && isAnswerCode(code.asInt(), params),
                        story() + " -> " + Compact(envelope));
    }

    ZIRK_FUZZ_CHECK(outcome.unreleased == 0, story());
    ZIRK_FUZZ_CHECK(outcome.problems.empty(), story() + ": " + Compact(outcome.problems));
    ZIRK_FUZZ_CHECK(zirk::services::OutstandingRecords() == 0, story());
    ZIRK_FUZZ_CHECK(zirk::services::UnscopedProblems().empty(),
                    story() + ": " + Compact(zirk::services::UnscopedProblems()));

    for (const zirk::host::LogLine& line : outcome.log) {
        ZIRK_FUZZ_CHECK(line.priority == 3 && line.text.compare(0, 6, "quota:") == 0,
                        story() + ": log line " + line.text);
    }

    // Only an applied change of `set` reaches the event log, under the name
    // and the kind of account the request gave.
    if (method != "set" || !success) {
        ZIRK_FUZZ_CHECK(outcome.events.empty(), story() + ": " + Compact(outcome.events));
    }
    if (!outcome.events.empty()) {
        const bool user = params.isMember("user_quota");
        const std::string name = params["name"].asString();
        for (const Json::Value& entry : outcome.events) {
            ZIRK_FUZZ_CHECK(entry["account"].asString() == name &&
                                entry["event_id"].asUInt() == (user ? kUserEvent : kGroupEvent),
                            story() + ": " + Compact(entry));
        }
    }
    if (method == "set" && success) {
        // Every input starts from the same store.
        loadScenario();
    }
    return 0;
}
