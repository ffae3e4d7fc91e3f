// Kernel quotas in the API's units: one hard block limit in MB per user or
// group and filesystem, the usage in bytes.
#pragma once

#include <cstdint>
#include <string>

#include "services/system_kernel.h"

namespace zirk {
namespace services {
namespace detail {

// The id of the blank records of an empty name: the kernel refuses it.
constexpr unsigned int kBlankId = 4294967295u;
// Above this, MB × 1024 KiB × 1024 overflows inside the kernel unnoticed
// (2^54 KiB reads back as no limit).
constexpr uint64_t kMaxQuotaMB = uint64_t{1} << 42;

// Limits are whole KiB blocks; a limit below 1 MB reads as 1, never as no
// limit.
uint64_t KiBToMB(uint64_t kib);
// False above kMaxQuotaMB.
bool MBToKiB(uint64_t mb, uint64_t* kib);

enum class QuotaKind { kUser, kGroup };

// Each returns 0 or an error code of ErrorCode; a failed system call is
// kErrSystemCall with its text noted (SystemCallFailed). what names the
// filesystem in that text.
int ReadQuota(Kernel& kernel, const QuotaPlace& place, const std::string& what, QuotaKind kind,
              unsigned int id, uint64_t* limitMB, uint64_t* usageBytes);
// Sets the hard block limit only: the soft limit is passed back as it was,
// lowered to the new hard limit when above it (XFS ignores a hard limit below
// the soft one); inode limits and grace times are left alone.
int WriteQuota(Kernel& kernel, const QuotaPlace& place, const std::string& what, QuotaKind kind,
               unsigned int id, uint64_t mb);
// Whether user and group quotas are enforced (Q_XGETQSTAT), not only
// accounted.
int ReadEnforcement(Kernel& kernel, const QuotaPlace& place, const std::string& what,
                    bool* enforced);

}  // namespace detail
}  // namespace services
}  // namespace zirk
