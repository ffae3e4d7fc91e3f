// What the tests of the services stand-in share: JSON from text, a fixture
// over a fresh in-memory store, and owners that free records on every path.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/services.h"
#include "services/store_control.h"

namespace zirk {
namespace services_test {

inline Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << "bad JSON in test: " << errors << "\n" << text;
    }
    return value;
}

inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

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

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* record) const { Free(record); }
};
using UserPtr = std::unique_ptr<ZIRKUSER, Freer<ZIRKUSER, ZIRKUserFree>>;
using GroupPtr = std::unique_ptr<ZIRKGROUP, Freer<ZIRKGROUP, ZIRKGroupFree>>;
using SharePtr = std::unique_ptr<ZIRKSHARE, Freer<ZIRKSHARE, ZIRKShareFree>>;
using VolumesPtr = std::unique_ptr<ZIRKVOLInfo, Freer<ZIRKVOLInfo, ZIRKMountVolInfoFree>>;
using ListPtr = std::unique_ptr<TALIXSZLIST, Freer<TALIXSZLIST, TALIXSzListFree>>;

// A fresh folder under the test's temporary folder, removed with its
// contents at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = ::testing::TempDir() + "zirk-services-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "cannot create a folder from " << pattern;
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The volume at a mount path in an enumerated list, or null.
inline ZIRKVOLInfo* FindVolume(ZIRKVOLInfo* list, const char* mountPath) {
    ZIRKVOLSearchKey key{0, 0, mountPath};
    ZIRKVOLInfo* found = nullptr;
    return ZIRKMountVolInfoSearch(list, &key, &found) > 0 ? found : nullptr;
}

}  // namespace services_test
}  // namespace zirk
