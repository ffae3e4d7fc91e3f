// quotactl commands and the conversions between the kernel's and the API's
// units.
#include "services/system_quota.h"

#include <linux/dqblk_xfs.h>
#include <sys/quota.h>

#include <cerrno>

#include "services/internal.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// Reads and writes one id's block limit through Kernel::Quotactl and tells whether limits are
// enforced. Limits cross this layer in MB and reach the kernel in KiB, while usage stays in bytes.
// A write first reads the present record, because the soft limit has to be sent back with the hard
// one. Kernel failures are turned into a noted text and an error code.
int quotaType(QuotaKind kind) {
    return kind == QuotaKind::kUser ? USRQUOTA : GRPQUOTA;
}

int failed(const char* command, QuotaKind kind, unsigned int id, const std::string& what,
           int error) {
    return SystemCallFailed(std::string("quotactl ") + command + " " +
                            (kind == QuotaKind::kUser ? "user " : "group ") + std::to_string(id) +
                            " on " + what + ": " + ErrnoText(error));
}

}  // namespace

uint64_t KiBToMB(uint64_t kib) {
    // Rounds up: 1 KiB and 1024 KiB both give 1, 1025 gives 2. Adding 1023 before dividing would
    // wrap for values near the top of the range.
    return kib / 1024 + (kib % 1024 != 0 ? 1 : 0);
}

bool MBToKiB(uint64_t mb, uint64_t* kib) {
    // The bound itself passes: 2^42 MB becomes 2^52 KiB.
    if (mb > kMaxQuotaMB) {
        return false;
    }
    *kib = mb * 1024;
    return true;
}

int ReadQuota(Kernel& kernel, const QuotaPlace& place, const std::string& what, QuotaKind kind,
              unsigned int id, uint64_t* limitMB, uint64_t* usageBytes) {
    if (id == kBlankId) {
        *limitMB = 0;
        *usageBytes = 0;
        return 0;
    }
    if_dqblk quota{};
    const int rc = kernel.Quotactl(place, QCMD(Q_GETQUOTA, quotaType(kind)), id, &quota);
    if (rc == ENOENT) {
        // XFS keeps no record for an id that never had a limit or a file.
        *limitMB = 0;
        *usageBytes = 0;
        return 0;
    }
    if (rc != 0) {
        return failed("Q_GETQUOTA", kind, id, what, rc);
    }
    *limitMB = KiBToMB(quota.dqb_bhardlimit);
    *usageBytes = quota.dqb_curspace;
    return 0;
}

int WriteQuota(Kernel& kernel, const QuotaPlace& place, const std::string& what, QuotaKind kind,
               unsigned int id, uint64_t mb) {
    uint64_t kib = 0;
    // Refused before the kernel is asked, so nothing has changed when this returns.
    if (id == kBlankId || !MBToKiB(mb, &kib)) {
        return kErrNotSupported;
    }
    if_dqblk quota{};
    const int read = kernel.Quotactl(place, QCMD(Q_GETQUOTA, quotaType(kind)), id, &quota);
    if (read == ENOENT) {
        // No record yet means no soft limit to keep, so the write goes on from zeros.
        quota = if_dqblk{};
    } else if (read != 0) {
        return failed("Q_GETQUOTA", kind, id, what, read);
    }
    if_dqblk change{};
    change.dqb_bhardlimit = kib;
    // With a new hard limit of 1024 MB (1048576 KiB), a soft limit of 2097152 comes down to
    // 1048576 and one of 512000 stays. A hard limit of 0 means none, so it must not pull the soft
    // limit down.
    change.dqb_bsoftlimit = kib != 0 && quota.dqb_bsoftlimit > kib ? kib : quota.dqb_bsoftlimit;
    // Marks just the two block limits as valid; the zeros in the other fields of change are
    // ignored.
    change.dqb_valid = QIF_BLIMITS;
    if (const int rc = kernel.Quotactl(place, QCMD(Q_SETQUOTA, quotaType(kind)), id, &change)) {
        return failed("Q_SETQUOTA", kind, id, what, rc);
    }
    return 0;
}

int ReadEnforcement(Kernel& kernel, const QuotaPlace& place, const std::string& what,
                    bool* enforced) {
    fs_quota_stat state{};
    state.qs_version = FS_QSTAT_VERSION;
    const int rc = kernel.Quotactl(place, QCMD(Q_XGETQSTAT, USRQUOTA), 0, &state);
    if (rc == ENOSYS) {
        // The kernel's answer when no quota of any type is on.
        *enforced = false;
        return 0;
    }
    if (rc != 0) {
        return SystemCallFailed("quotactl Q_XGETQSTAT on " + what + ": " + ErrnoText(rc));
    }
    // Both bits must be set: enforcement for users alone gives false.
    const unsigned int both = FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD;
    *enforced = (state.qs_flags & both) == both;
    return 0;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
