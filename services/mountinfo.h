// The kernel's mount table as /proc/self/mountinfo gives it.
#pragma once

#include <string>
#include <vector>

namespace zirk {
namespace services {
namespace detail {

struct MountEntry {
    unsigned int major = 0;
    unsigned int minor = 0;
    std::string mountPoint;  // octal escapes (\040 and the like) decoded
    std::string fsType;
    std::string source;
};

// One entry per well-formed line, in the table's order; other lines are left
// out.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The mount on top at exactly that path (the last one mounted there), or
// null.
const MountEntry* MountAt(const std::vector<MountEntry>& mounts, const std::string& path);

}  // namespace detail
}  // namespace services
}  // namespace zirk
