// What the tests of the services stand-in share: a fixture over a fresh
// in-memory store, owners that free records on every path, and the JSON and
// folder helpers of all tests.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "platform/services.h"
#include "services/store_control.h"
#include "src/quota_internal.h"
#include "tests/harness/json_text.h"
#include "tests/harness/temp_folder.h"

namespace zirk {
namespace services_test {

using zirk::testing::Compact;
using zirk::testing::ParseJson;
using zirk::testing::TempFolder;

// Two users, three groups, an ordinary, a per-share and an unmounted volume,
// and one volume whose quota flag is off.
const char kBaseScenario[] = R"({
  "groups": [{"name": "staff", "gid": 100}, {"name": "dev", "gid": 101},
             {"name": "ops", "gid": 102}],
  "users": [{"name": "alice", "uid": 1026, "groups": ["staff", "dev"]},
            {"name": "bob", "uid": 1027}],
  "volumes": [{"number": 1, "text": "volume_1", "mount_path": "/volume1"},
              {"number": 2, "kind": 3, "text": "volume_2", "mount_path": "/volume2"},
              {"number": 3, "location": 1, "mount_path": "/volumeUSB1", "mounted": false},
              {"number": 4, "mount_path": "/volume4", "quota": false}],
  "shares": [{"name": "photo", "description": "Family photos", "volume": "/volume2"},
             {"name": "music", "description": "", "volume": "/volume2"},
             {"name": "archive", "description": "Old things", "volume": "/volume4"}],
  "user_quotas": [{"user": "alice", "volume": "/volume1", "quota": 1024, "usage": 524288000},
                  {"user": "alice", "share": "photo", "quota": 2048}],
  "group_quotas": [{"group": "staff", "share": "photo", "quota": 4096},
                   {"group": "dev", "share": "photo", "quota": 3000},
                   {"group": "staff", "volume": "/volume1", "quota": 500}]
})";

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(services::OpenStore("", &error)) << error;
    }
    void TearDown() override { services::CloseStore(); }

    void Load(const std::string& json) {
        std::string error;
        ASSERT_TRUE(services::LoadScenario(ParseJson(json), &error)) << error;
    }
    void Faults(const std::string& json) {
        std::string error;
        ASSERT_TRUE(services::SetFaults(ParseJson(json), &error)) << error;
    }
};

// The module's own owners, so that a test holds a record the way the module does.
using UserPtr = quota_internal::UserRecord;
using GroupPtr = quota_internal::GroupRecord;
using SharePtr = quota_internal::ShareRecord;
using VolumesPtr = quota_internal::VolumeList;
using ListPtr = quota_internal::StringList;

// The volume at a mount path in an enumerated list, or null.
inline ZIRKVOLInfo* FindVolume(ZIRKVOLInfo* list, const char* mountPath) {
    ZIRKVOLSearchKey key{0, 0, mountPath};
    ZIRKVOLInfo* found = nullptr;
    return ZIRKMountVolInfoSearch(list, &key, &found) > 0 ? found : nullptr;
}

}  // namespace services_test
}  // namespace zirk
