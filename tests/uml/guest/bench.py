"""The guest side of bench_guest_get: every disk of the guest (ubda, ubdb,
...) is a volume, mounted with quotas enforced; alice and her groups get
quotas there, and the benchmark runs on them. Arguments: the filesystem of
each disk, then -- and the benchmark's own arguments."""

import json
import os
import shutil
import subprocess
import sys

from guest import mount, sh

split = sys.argv.index("--")
kinds, arguments = sys.argv[1:split], sys.argv[split + 1:]
volumes = []
for index, fstype in enumerate(kinds):
    path = f"/mnt/vol{index + 1}"
    mount(f"/dev/ubd{chr(ord('a') + index)}", fstype,
          "usrquota,grpquota" if fstype == "ext4" else "uquota,gquota", path)
    sh(f"setquota -u alice 0 {1024 * (index + 1)} 0 0 {path}")
    sh(f"setquota -g staff 0 {2048 * (index + 1)} 0 0 {path}")
    volumes.append({"path": path})
config = "/tmp/system.json"
with open(config, "w") as out:
    json.dump({"volumes": volumes, "event_log": "/tmp/events.sqlite"}, out)
program = os.environ["ZIRK_BENCH_PROGRAM"]
env = dict(os.environ, ZIRK_BENCH_SYSTEM=config, ZIRK_DATA_DIR="/tmp/data")

# The bare loop must make the quotactl calls that get makes: counted once
# with strace on the program's own get.
if shutil.which("strace"):
    traced = subprocess.run(["strace", "-f", "-c", "-e", "trace=quotactl,quotactl_fd",
                             os.environ["ZIRK_WEBAPI"], "call", "--system", config,
                             "ZIRK.Core.Quota", "1", "get", "name=alice"],
                            capture_output=True, text=True, env=env)
    made = sum(int(row.split()[3]) for row in traced.stderr.splitlines()
               if row.split()[-1:] in (["quotactl"], ["quotactl_fd"]))
    bare = int(subprocess.run([program, "--list-calls"], capture_output=True, text=True,
                              env=env).stdout)
    print(f"quotactl calls of one get: {made}, of the bare loop: {bare}")
    if made != bare:
        sys.exit(1)
sys.exit(subprocess.run([program, *arguments], env=env).returncode)
