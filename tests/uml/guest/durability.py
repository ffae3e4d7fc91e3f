"""Changes answered by set survive a kill of the machine: "set" makes them
and waits to be killed, "check" (the next boot, same disks) reads them."""

import json
import select
import sys

from guest import (GRPQUOTA, USRQUOTA, Webapi, check, check_json, finish, get_quota, mount, sh)

EXT4, XFS = "/mnt/srv/ext4", "/mnt/srv/xfs"
mount("/dev/ubda", "ext4", "usrquota,grpquota", EXT4)
mount("/dev/ubdb", "xfs", "uquota,gquota", XFS)
# The event log on a disk of its own: its fsync must not be what carries the
# quota volumes' changes to disk.
mount("/dev/ubdc", "ext4", "defaults", "/mnt/log")
CONFIG = "/tmp/system.json"
with open(CONFIG, "w") as out:
    json.dump({"volumes": [{"path": EXT4}, {"path": XFS}], "event_log": "/mnt/log/events.sqlite"}, out)
api = Webapi(CONFIG, "/tmp/data")

# account, list key, volume, its display name, quota (MB), device, quota kind, id
CHANGES = [
    ("alice", "user_quota", EXT4, "Volume 1", 5, "/dev/ubda", USRQUOTA, 1001),
    ("alice", "user_quota", XFS, "Volume 2", 6, "/dev/ubdb", USRQUOTA, 1001),
    ("staff", "group_quota", EXT4, "Volume 1", 7, "/dev/ubda", GRPQUOTA, 1100),
    ("staff", "group_quota", XFS, "Volume 2", 8, "/dev/ubdb", GRPQUOTA, 1100),
]

if sys.argv[1] == "set":
    for name, key, volume, _, quota, *_ in CHANGES:
        answer = api.call("set", {"name": name, key: [{"volume": volume, "quota": quota}]})
        if not check_json(f"set {name} on {volume}", {"data": {}, "success": True}, answer):
            finish()
    print("zirk: every set answered", flush=True)
    select.select([], [], [])

for name, key, volume, _, quota, device, kind, qid in CHANGES:
    check(f"kernel after the kill: {name} on {volume}", (None, quota * 1024),
          get_quota(device, kind, qid)[:2])
    subject = "group" if kind == GRPQUOTA else "user"
    answer = api.call("get", {"name": name, "subject_type": subject, "volumes": [volume]})
    entry = (answer.get("data") or {}).get(key, [{}])[0]
    check(f"get after the kill: {name} on {volume}", float(quota) if kind == USRQUOTA else quota,
          entry.get("quota"))
events = api.events()
check("event log after the kill", [(name, shown) for name, _, _, shown, *_ in CHANGES],
      [(entry.get("account"), entry.get("target")) for entry in events])
finish()
