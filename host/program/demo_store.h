// Where the program keeps its own files, and the demo store that serve and
// call use when no store is named.
#pragma once

#include <json/json.h>

#include <string>

namespace zirk {
namespace program {

// $ZIRK_DATA_DIR, else $XDG_DATA_HOME/zirk-webapi, else
// ~/.local/share/zirk-webapi.
std::string DataDir();
// DataDir(), made if missing (mode 0700 for what is made).
bool EnsureDataDir(std::string* dir, std::string* error);

// The scenario that ships with the program, in its data folder; "" when
// that is unknown.
std::string DemoScenarioPath();
// DataDir()/demo-store.sqlite
std::string DemoStorePath();

// A scenario file: JSON, one object.
bool ReadScenarioFile(const std::string& path, Json::Value* scenario, std::string* error);

// Makes a store file that does not exist yet, holding scenario. The file
// appears at path only once complete; one that appeared there meanwhile is
// kept (*made false). Leaves no store open.
bool CreateStoreFile(const std::string& path, const Json::Value& scenario, bool* made,
                     std::string* error);

// Opens a store file that exists: a mistyped name never turns into a new,
// empty store.
bool OpenExistingStore(const std::string& path, std::string* error);

// Opens the demo store, making it from the demo scenario on first use, and
// says on standard error where it is.
bool OpenDemoStore(std::string* error);

}  // namespace program
}  // namespace zirk
