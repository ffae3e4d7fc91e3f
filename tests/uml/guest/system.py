"""The module, host and system backend on real kernel quotas: one guest per
filesystem (ext4 or xfs, the first argument), six disk images:

  ubda /mnt/srv/vol1           quotas enforced
  ubdb /mnt/srv/vol2           quotas accounted only
  ubdc /mnt/srv/vol3           no quotas
       /mnt/srv/vol4           a folder, not mounted
  ubdd /mnt/srv/shares         a per-share volume, its shares:
  ubde /mnt/srv/shares/docs      quotas enforced
  ubdf /mnt/srv/shares/media     quotas enforced
       /mnt/srv/shares/loose     a folder, not mounted
"""

import json
import os
import signal
import subprocess
import sys
import urllib.request

from guest import (GRPQUOTA, USRQUOTA, Webapi, check, check_json, finish, get_quota, mount, sh,
                   write_as)

FS = sys.argv[1]
ENFORCED = "usrquota,grpquota" if FS == "ext4" else "uquota,gquota"
ACCOUNTING = "defaults" if FS == "ext4" else "uqnoenforce,gqnoenforce"
SRV = "/mnt/srv"
V1, V2, V3, V4, SH = (f"{SRV}/vol1", f"{SRV}/vol2", f"{SRV}/vol3", f"{SRV}/vol4",
                      f"{SRV}/shares")
DEV = {V1: "/dev/ubda", "docs": "/dev/ubde", "media": "/dev/ubdf"}
MOUNTS = [("/dev/ubda", V1, ENFORCED), ("/dev/ubdb", V2, ACCOUNTING), ("/dev/ubdc", V3, "defaults"),
          ("/dev/ubdd", SH, ENFORCED), ("/dev/ubde", f"{SH}/docs", ENFORCED),
          ("/dev/ubdf", f"{SH}/media", ENFORCED)]
for device, path, options in MOUNTS:
    mount(device, FS, options, path)
    sh(f"chmod 1777 {path}")
os.makedirs(V4)
os.makedirs(f"{SH}/loose")

CONFIG = "/tmp/system.json"
with open(CONFIG, "w") as out:
    json.dump({"volumes": [{"path": V1, "text": "vol1"}, {"path": V2}, {"path": V3}, {"path": V4},
                           {"path": SH, "shares": [
                               {"name": "docs", "path": f"{SH}/docs", "description": "Documents"},
                               {"name": "media", "path": f"{SH}/media"},
                               {"name": "loose", "path": f"{SH}/loose"}]}],
               "event_log": "/tmp/events.sqlite"}, out)
api = Webapi(CONFIG, "/tmp/data")


def user_get(name):
    return api.call("get", {"name": name, "support_share_quota": True})


def group_get(name):
    return api.call("get", {"name": name, "subject_type": "group", "support_share_quota": True})


def kib(device, kind, qid):
    """The hard limit in KiB and the usage in bytes, as the kernel has them."""
    error, limit, usage = get_quota(device, kind, qid)
    return (limit, usage) if error in (None, "ENOENT") else error


PLACEHOLDER_USER = {"quota": 0, "used": 0, "group_limit": 0}


def read(quota, used=None, group_limit=None):
    """An ordinary volume's or a share's entry fields of a quota that was read."""
    entry = {"quota": float(quota)}
    if used is not None:
        entry.update(used=float(used), group_limit=group_limit)
    return entry


def user_answer(v1, docs, media, v2=read(0, 0, 0), v3=PLACEHOLDER_USER):
    return {"success": True, "data": {"user_quota": [
        dict(volume=V1, support_share_quota=False, **v1),
        dict(volume=V2, support_share_quota=False, **v2),
        dict(volume=V3, support_share_quota=False, **v3),
        dict(volume=V4, support_share_quota=False, **PLACEHOLDER_USER),
        {"volume": SH, "support_share_quota": True, "shares": [
            dict(name="docs", description="Documents", **docs),
            dict(name="loose", description="", **PLACEHOLDER_USER),
            dict(name="media", description="", **media)]}]}}


def group_answer(v1, docs, media):
    return {"success": True, "data": {"group_quota": [
        {"volume": V1, "support_share_quota": False, "quota": v1},
        {"volume": V2, "support_share_quota": False, "quota": 0},
        {"volume": V3, "support_share_quota": False, "quota": 0},
        {"volume": V4, "support_share_quota": False, "quota": 0},
        {"volume": SH, "support_share_quota": True, "shares": [
            {"name": "docs", "description": "Documents", "quota": docs},
            {"name": "loose", "description": "", "quota": 0},
            {"name": "media", "description": "", "quota": media}]}]}}


# Nothing set yet: every account reads zeros where quotas are on (an id
# without a record, which XFS answers with ENOENT), placeholders elsewhere.
zero = read(0, 0, 0)
for name in ("alice", "carol"):
    check_json(f"get {name} before any set", user_answer(zero, zero, zero), user_get(name))
# The blank account's id is never asked of the kernel: zeros wherever the
# target is mounted, quotas or not.
check_json("get of the blank account", user_answer(zero, zero, zero, v3=zero), user_get(""))
check_json("get group staff before any set", group_answer(0, 0, 0), group_get("staff"))

# Sets, each answered as the module does, then what the kernel holds.
SETS = [
    ("user alice", {"name": "alice", "user_quota": [
        {"volume": V1, "quota": 5}, {"share": "docs", "quota": 3}, {"share": "media", "quota": 2}]},
     {"data": {}, "success": True}),
    ("user alice where quotas cannot be set", {"name": "alice", "user_quota": [
        {"volume": V2, "quota": 9}, {"volume": V3, "quota": 9}, {"volume": V4, "quota": 9},
        {"share": "loose", "quota": 9}, {"volume": V1, "quota": 6}]},
     {"data": {"fail": [f"volume:{V2}", f"volume:{V3}", f"volume:{V4}", "share:loose"]},
      "success": True}),
    ("group staff", {"name": "staff", "group_quota": [
        {"volume": V1, "quota": 7}, {"share": "docs", "quota": 2}]}, {"data": {}, "success": True}),
    ("group media", {"name": "media", "group_quota": [{"volume": V1, "quota": 4}]},
     {"data": {}, "success": True}),
    # 2^42 MB is the largest limit the kernel keeps; a volume's is bound
    # lower by the module, a share's reaches the services as it is.
    ("above 2^42 MB", {"name": "bob", "user_quota": [
        {"share": "media", "quota": (1 << 42) + 1}, {"share": "docs", "quota": 1 << 42}]},
     {"data": {"fail": ["share:media"]}, "success": True}),
    ("blank account", {"name": "", "user_quota": [{"volume": V1, "quota": 1}]},
     {"error": {"code": 5401}, "success": False}),
]
for what, request, answer in SETS:
    check_json(f"set {what}", answer, api.call("set", request))

KERNEL = [
    ("alice on vol1", DEV[V1], USRQUOTA, 1001, (6 * 1024, 0)),
    ("alice on docs", DEV["docs"], USRQUOTA, 1001, (3 * 1024, 0)),
    ("alice on media", DEV["media"], USRQUOTA, 1001, (2 * 1024, 0)),
    ("alice on vol2 (refused)", "/dev/ubdb", USRQUOTA, 1001, (0, 0)),
    ("staff on vol1", DEV[V1], GRPQUOTA, 1100, (7 * 1024, 0)),
    ("staff on docs", DEV["docs"], GRPQUOTA, 1100, (2 * 1024, 0)),
    ("media on vol1", DEV[V1], GRPQUOTA, 1101, (4 * 1024, 0)),
    ("bob on docs, 2^42 MB", DEV["docs"], USRQUOTA, 1002, (1 << 52, 0)),
    ("bob on media, refused", DEV["media"], USRQUOTA, 1002, (0, 0)),
]
for what, device, kind, qid, expected in KERNEL:
    check(f"kernel: {what}", expected, kib(device, kind, qid))

# The standard tools see the same: repquota's hard limit column, quota's too.
def hard_limits(kind, path, names):
    """repquota's hard block limit column of the named accounts."""
    # -v: also the accounts that use nothing.
    text = sh(f"repquota -v -{kind} {path}").stdout
    rows = [line.split() for line in text.splitlines()]
    return {row[0]: row[4] for row in rows if row and row[0] in names}


for kind, path, limits in (("u", V1, {"alice": "6144"}), ("u", f"{SH}/docs", {"alice": "3072"}),
                           ("g", V1, {"staff": "7168", "media": "4096"})):
    check(f"repquota -{kind} {path}", limits, hard_limits(kind, path, limits))
quota_lines = sh("quota -u -v -w alice").stdout.splitlines()
check("quota -u alice on vol1", "6144",
      next((line.split()[3] for line in quota_lines if line.split()[:1] == ["/dev/ubda"]), None))

# Group limit: the smallest non-zero group quota of alice's groups (staff,
# media), bob's (staff).
alice = user_answer(read(6, 0, 4), read(3, 0, 2), read(2, 0, 0))
check_json("get alice after the sets", alice, user_get("alice"))
check_json("get bob after the sets", user_answer(read(0, 0, 7), read(1 << 42, 0, 2), read(0, 0, 0)),
           user_get("bob"))
check_json("get group staff after the sets", group_answer(7, 2, 0), group_get("staff"))

# What setquota wrote is what get reads, KiB rounded up to whole MB.
sh(f"setquota -u carol 0 10240 0 0 {V1}")
sh(f"setquota -u carol 0 1500 0 0 {SH}/docs")
sh(f"setquota -u carol 0 100 0 0 {SH}/media")
check_json("get carol after setquota", user_answer(read(10, 0, 0), read(2, 0, 0), read(1, 0, 0)),
           user_get("carol"))

# The limits are real: writes past them fail with EDQUOT, up to the limit
# they pass, and get reports the usage.
WRITES = [
    ("alice past her 6 MB on vol1", "alice", f"{V1}/alice", 8, 6),
    ("alice past her 3 MB on docs", "alice", f"{SH}/docs/alice", 4, 3),
    ("alice on vol2, accounted only", "alice", f"{V2}/alice", 8, None),
]
for what, user, path, mib, limit in WRITES:
    status, error = write_as(user, path, mib)
    if limit is None:
        check(what, (0, ""), (status, error))
    else:
        check(what, (1, True), (status, "Disk quota exceeded" in error))
        check(f"{what}: usage", limit << 20, os.path.getsize(path))
# The group's limit caps the files of that group: bob writing as staff on docs.
status, error = sh(f"setpriv --reuid=bob --regid=staff --clear-groups dd if=/dev/zero "
                   f"of={SH}/docs/bob bs=1M count=3 conv=fsync status=none", check=False), None
check("bob as staff past staff's 2 MB on docs", (1, True),
      (status.returncode, "Disk quota exceeded" in status.stderr))
alice = user_answer(read(6, 6, 4), read(3, 3, 2), read(2, 0, 0), v2=read(0, 8, 0))
check_json("get alice after her writes", alice, user_get("alice"))

# The event log: one entry per change, with the volume's display name.
# (account, target, old, new); nothing for a refused target or account.
check("events --system", [
    ("alice", "Volume 1", "No Limit", "5MB"), ("alice", "share:docs", "No Limit", "3MB"),
    ("alice", "share:media", "No Limit", "2MB"), ("alice", "Volume 1", "5MB", "6MB"),
    ("staff", "Volume 1", "No Limit", "7MB"), ("staff", "share:docs", "No Limit", "2MB"),
    ("media", "Volume 1", "No Limit", "4MB"), ("bob", "share:docs", "No Limit", "4194304TB"),
], [(entry.get("account"), entry.get("target"), entry.get("old"), entry.get("new"))
    for entry in api.events()])

# Refused without the privilege, with a message that says which.
done = api.run("call", "--system", CONFIG, "ZIRK.Core.Quota", "1", "get", "name=alice", user="alice")
check("call --system as alice", (1, True), (done.returncode, "CAP_SYS_ADMIN" in done.stderr))

# serve --system answers over HTTP on loopback the same as call does.
server = subprocess.Popen([api.program, "serve", "--system", CONFIG, "--modules", api.modules,
                           "--listen", "127.0.0.1:0"], env=api.env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
url = server.stdout.readline().strip()
base = url.split("/#")[0]  # the address serve prints ends in /#token=...
token = open("/tmp/data/token").read().strip()
request = urllib.request.Request(f"{base}/api/ZIRK.Core.Quota/1/get?name=alice&support_share_quota=true",
                                 headers={"Authorization": f"Bearer {token}"})
with urllib.request.urlopen(request, timeout=30) as response:
    check_json("serve: get alice over HTTP", alice, json.load(response))
body = json.dumps({"name": "carol", "user_quota": [{"volume": V1, "quota": 11}]}).encode()
request = urllib.request.Request(f"{base}/api/ZIRK.Core.Quota/1/set", data=body, headers={
    "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=30) as response:
    check_json("serve: set carol over HTTP", {"data": {}, "success": True}, json.load(response))
check("serve: kernel has carol's set", (11 * 1024, 0), kib(DEV[V1], USRQUOTA, 1003))
server.send_signal(signal.SIGTERM)
check("serve: stops on SIGTERM", 0, server.wait(timeout=60))
finish()
