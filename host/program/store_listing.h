// What the host lists of the open store for the page and the report: the
// accounts by name and the volumes with their states. The quota web API
// answers one account per call and reports an unmounted volume only with
// zeros, so these come from the services themselves, on either backend.
#pragma once

#include <string>
#include <vector>

namespace zirk {
namespace program {

struct AccountNames {
    std::vector<std::string> users;   // in byte order
    std::vector<std::string> groups;  // in byte order
};
// Empty lists when nothing is open or the backend failed.
AccountNames ListAccounts();

struct VolumeState {
    std::string mountPath;
    bool mounted = false;
    bool quota = false;  // takes quota changes
    int kind = 0;        // 3: quotas per shared folder
    // The volume as the event log names it ("Volume 1").
    std::string logName;
};
// In the services' enumeration order, from their own enumeration.
std::vector<VolumeState> ListVolumes();

}  // namespace program
}  // namespace zirk
