"""What the guest scripts share: commands, mounts, raw quotactl and checks
that say what differed."""

import ctypes
import errno
import json
import os
import subprocess
import sys

_libc = ctypes.CDLL(None, use_errno=True)
failures = []

USRQUOTA, GRPQUOTA = 0, 1
_Q_GETQUOTA, _Q_SETQUOTA, _Q_XGETQSTAT = 0x800007, 0x800008, 0x5805
_QIF_BLIMITS = 1


class _Dqblk(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in
                ("bhardlimit", "bsoftlimit", "curspace", "ihardlimit",
                 "isoftlimit", "curinodes", "btime", "itime")] + [("valid", ctypes.c_uint32)]


def _qcmd(cmd, kind):
    return ctypes.c_int((cmd << 8) | kind)


def _result(ret):
    return None if ret == 0 else errno.errorcode.get(ctypes.get_errno(), "?")


def get_quota(device, kind, qid):
    """(error name or None, hard limit KiB, usage bytes) straight from the kernel."""
    block = _Dqblk()
    ret = _libc.quotactl(_qcmd(_Q_GETQUOTA, kind), device.encode(),
                         ctypes.c_int(qid), ctypes.byref(block))
    return (_result(ret), block.bhardlimit, block.curspace)


def set_hard_limit(device, kind, qid, kib):
    block = _Dqblk(bhardlimit=kib, valid=_QIF_BLIMITS)
    ret = _libc.quotactl(_qcmd(_Q_SETQUOTA, kind), device.encode(),
                         ctypes.c_int(qid), ctypes.byref(block))
    return _result(ret)


def quota_state(device, kind):
    """(error name or None, the accounting and enforcement flags)."""
    stat = ctypes.create_string_buffer(128)
    ret = _libc.quotactl(_qcmd(_Q_XGETQSTAT, kind), device.encode(), ctypes.c_int(0), stat)
    return (_result(ret), int.from_bytes(stat.raw[2:4], "little"))


def sh(command, check=True):
    """Runs a shell command; output on failure."""
    done = subprocess.run(command, shell=True, capture_output=True, text=True)
    if check and done.returncode != 0:
        print(f"$ {command}\n-> {done.returncode}\n{done.stdout}{done.stderr}")
        raise SystemExit(1)
    return done


def mount(device, fstype, options, path):
    os.makedirs(path, exist_ok=True)
    sh(f"mount -t {fstype} -o {options} {device} {path}")


def check(what, expected, actual):
    if expected != actual:
        failures.append(what)
        print(f"FAIL {what}\n  expected: {expected!r}\n  actual:   {actual!r}")
    return expected == actual


def write_as(user, path, mib):
    """Writes mib MiB as user; (exit status, error text of dd)."""
    done = sh(f"setpriv --reuid={user} --regid={user} --init-groups "
              f"dd if=/dev/zero of={path} bs=1M count={mib} conv=fsync status=none", check=False)
    return done.returncode, done.stderr.strip()


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
        sys.exit(1)
    print("all checks passed")
    sys.exit(0)


def canonical(value):
    """JSON text in which 0 and 0.0 differ, as they do in an answer."""
    return json.dumps(value, sort_keys=True)


def check_json(what, expected, actual):
    same = canonical(expected) == canonical(actual)
    if not same:
        failures.append(what)
        print(f"FAIL {what}\n  expected: {canonical(expected)}\n  actual:   {canonical(actual)}")
    return same


class Webapi:
    """zirk-webapi on the system backend of one configuration file."""

    def __init__(self, config, data_dir):
        self.program = os.environ["ZIRK_WEBAPI"]
        self.modules = os.path.dirname(os.environ["ZIRK_MODULE"])
        self.config = config
        self.env = dict(os.environ, ZIRK_DATA_DIR=data_dir)

    def run(self, *args, user=None):
        command = [self.program, *args]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", *command]
        return subprocess.run(command, capture_output=True, text=True, env=self.env)

    def call(self, method, params):
        done = self.run("call", "--system", self.config, "--modules", self.modules,
                        "ZIRK.Core.Quota", "1", method, json.dumps(params))
        try:
            return json.loads(done.stdout)
        except ValueError:
            return {"exit": done.returncode, "stdout": done.stdout, "stderr": done.stderr}

    def events(self):
        done = self.run("events", "--system", self.config)
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
