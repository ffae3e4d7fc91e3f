"""What the system backend relies on, checked on this kernel with raw
quotactl calls and the standard quota tools, so a kernel that behaves
otherwise shows here first."""

import errno
import os

from guest import (GRPQUOTA, USRQUOTA, check, finish, get_quota, mount, quota_state,
                   set_hard_limit, sh, write_as)

ALICE, NO_RECORD, BLANK = 1001, 4000, 4294967295
ACCOUNTING, ENFORCED = 0x5, 0xF

# device, filesystem, mount options, Q_XGETQSTAT flags, read of an id without
# a record, quota writes work, a write past a 1 MiB limit fails.
CASES = [
    ("/dev/ubda", "ext4", "usrquota,grpquota", ENFORCED, (None, 0, 0), True, True),
    ("/dev/ubdb", "xfs", "uquota,gquota", ENFORCED, ("ENOENT", 0, 0), True, True),
    ("/dev/ubdc", "ext4", "defaults", ACCOUNTING, (None, 0, 0), True, False),
    ("/dev/ubdd", "xfs", "uqnoenforce,gqnoenforce", ACCOUNTING, ("ENOENT", 0, 0), True, False),
    ("/dev/ubde", "ext4", "defaults", None, ("ESRCH", 0, 0), False, False),
    ("/dev/ubdf", "xfs", "defaults", None, ("ENOSYS", 0, 0), False, False),
]

for device, fstype, options, flags, no_record, writable, enforced in CASES:
    path = "/mnt/" + device[5:]
    case = f"{fstype} {options}"
    mount(device, fstype, options, path)
    sh(f"chmod 1777 {path}")
    state = quota_state(device, USRQUOTA)
    check(f"{case}: quota state", (None, flags) if flags else ("ENOSYS", 0), state)
    check(f"{case}: id without a record", no_record, get_quota(device, USRQUOTA, NO_RECORD))
    check(f"{case}: group without a record", no_record, get_quota(device, GRPQUOTA, NO_RECORD))
    check(f"{case}: read of the blank id", "EINVAL", get_quota(device, USRQUOTA, BLANK)[0])
    check(f"{case}: write of the blank id", "EINVAL", set_hard_limit(device, USRQUOTA, BLANK, 1024))
    if not writable:
        check(f"{case}: write refused", no_record[0], set_hard_limit(device, USRQUOTA, ALICE, 1024))
        continue
    check(f"{case}: write", None, set_hard_limit(device, USRQUOTA, ALICE, 1024))
    check(f"{case}: read back", (None, 1024, 0), get_quota(device, USRQUOTA, ALICE))
    # The kernel keeps KiB but counts bytes: 2^54 KiB overflows to no limit.
    check(f"{case}: 2^54 KiB", None, set_hard_limit(device, USRQUOTA, 1002, 1 << 54))
    check(f"{case}: 2^54 KiB reads back as no limit", no_record, get_quota(device, USRQUOTA, 1002))
    check(f"{case}: 2^52 KiB", None, set_hard_limit(device, USRQUOTA, 1003, 1 << 52))
    check(f"{case}: 2^52 KiB reads back", (None, 1 << 52, 0), get_quota(device, USRQUOTA, 1003))
    status, error = write_as("alice", f"{path}/alice", 3)
    if enforced:
        check(f"{case}: write past the limit", (1, True), (status, "Disk quota exceeded" in error))
        check(f"{case}: usage stops at the limit", (None, 1024, 1 << 20),
              get_quota(device, USRQUOTA, ALICE))
    else:
        check(f"{case}: write past the limit (accounting only)", (0, ""), (status, error))
        check(f"{case}: usage past the limit", (None, 1024, 3 << 20),
              get_quota(device, USRQUOTA, ALICE))

# The tools see what quotactl wrote and quotactl sees what the tools wrote.
sh("setquota -g staff 0 5000 0 0 /mnt/ubda /mnt/ubdb")
for device in ("/dev/ubda", "/dev/ubdb"):
    check(f"{device}: setquota read by quotactl", (None, 5000, 0), get_quota(device, GRPQUOTA, 1100))
report = sh("repquota -u /mnt/ubda /mnt/ubdb").stdout
alice_rows = [line.split()[:5] for line in report.splitlines() if line.startswith("alice")]
check("repquota of alice", [["alice", "--", "1024", "0", "1024"]] * 2, alice_rows)
# The guest cannot write to the host even by mounting the host's root again,
# read-write: the kernel's own mounts of the host are read-only. The probe
# is a file next to this run's folder, harmless should it ever be made.
os.makedirs("/mnt/host")
sh("mount -t hostfs -o / hostfs /mnt/host")
probe = "/mnt/host" + os.path.dirname(os.environ["ZIRK_UML_RUN"]) + "/guest-write-probe"
try:
    with open(probe, "w"):
        result = "written"
except OSError as error:
    result = errno.errorcode.get(error.errno)
check("a write to the host through a read-write hostfs mount", "EROFS", result)
finish()
