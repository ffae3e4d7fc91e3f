"""The Debian package, installed into a fresh Debian 12 root.

scripts/package builds the package (and holds it to lintian); a root made by
"debootstrap --variant=minbase bookworm" from the Debian archive that apt
uses here is kept in $ZIRK_PACKAGE_WORK and reused. Each run installs the
package with apt-get into a copy-on-write layer over that root, in a mount
namespace of its own, so that the root stays fresh and every mount (proc,
dev, the layer) ends with the run, however it ends. There the installed
program alone must answer --version, show its manual page, serve the API
and the page from /usr, and its unit must verify and stay disabled.

Exit status 77 (skipped) where the root cannot be made: not root, a tool
missing, or the archive out of reach. Never a pass.

Environment:
  ZIRK_SOURCE_DIR    the source tree (required)
  ZIRK_PACKAGE_WORK  the folder of the package, the kept root and apt's cache
  ZIRK_VERSION       the project's version (required)
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.parse

from served_tree import check_served_tree

SKIPPED = 77
SOURCE = os.environ.get("ZIRK_SOURCE_DIR", "")
WORK = os.path.abspath(os.environ.get("ZIRK_PACKAGE_WORK", "build-package-test"))
VERSION = os.environ.get("ZIRK_VERSION", "")
BASE = os.path.join(WORK, "bookworm-minbase")
# The run's layer is mounted here, inside the namespace only.
MOUNTED = os.path.join(WORK, "mnt")
ROOT = os.path.join(MOUNTED, "root")
APT_ARCHIVES = os.path.join(WORK, "apt-archives")
APT_LISTS = os.path.join(WORK, "apt-lists")
INSIDE = "ZIRK_PACKAGE_NAMESPACE"
# What the checks run in the root; the package must not need any of it.
ROOT_TOOLS = "man-db,systemd"
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
UNIT = "/lib/systemd/system/zirk-webapi.service"


class Skip(Exception):
    pass


def run(command, seconds=600, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=seconds,
                          check=False, **options)


def in_root(*command, seconds=600):
    return run(["chroot", ROOT, "/usr/bin/env", "-i", "PATH=" + ROOT_PATH, "LC_ALL=C.UTF-8",
                "DEBIAN_FRONTEND=noninteractive", *command], seconds=seconds)


def debian_sources():
    """(uri, suite) of the Debian archive's bookworm suites that apt uses here."""
    entries = []
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]:
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as file:
            text = file.read()
        if path.endswith(".sources"):
            for paragraph in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", paragraph, re.M))
                if "deb" in fields.get("Types", "").split() and \
                        fields.get("Enabled", "yes") != "no":
                    entries += [(uri, suite) for uri in fields.get("URIs", "").split()
                                for suite in fields.get("Suites", "").split()]
        elif path.endswith(".list"):
            for line in text.splitlines():
                line = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(line) >= 3 and line[0] == "deb":
                    entries.append((line[1], line[2]))
    return [(uri.rstrip("/"), suite) for uri, suite in entries
            if re.match(r"bookworm(-updates|-security)?$", suite)
            and re.search(r"/debian(-security)?/?$", urllib.parse.urlsplit(uri).path)]


def missing_reason(tools):
    for tool in tools:
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/setup installs it)"
    return ""


def build_package():
    built = run([os.path.join(SOURCE, "scripts", "package")], seconds=1200,
                env=dict(os.environ, ZIRK_PACKAGE_DIR=os.path.join(WORK, "build")))
    sys.stderr.write(built.stderr)
    if built.returncode != 0:
        raise AssertionError("scripts/package failed")
    return built.stdout.strip().splitlines()[-1]


def make_base_root():
    """The kept root, made once; a half-made one is never kept."""
    done = BASE + ".done"
    if os.path.exists(done) and os.path.isdir(BASE):
        return
    sources = debian_sources()
    mirror = next((uri for uri, suite in sources if suite == "bookworm"),
                  "http://deb.debian.org/debian")
    partial = BASE + ".partial"
    for stale in (partial, BASE, done):
        if os.path.isdir(stale):
            shutil.rmtree(stale)
        elif os.path.exists(stale):
            os.unlink(stale)
    print(f"package_install: making {BASE} with debootstrap from {mirror} (once)",
          file=sys.stderr)
    # debootstrap mounts proc and sys in the root: in a namespace of its
    # own, so none of it is left on the host if it fails half-way.
    made = run(["unshare", "--mount", "--propagation", "private", "debootstrap",
                "--variant=minbase", "--include=" + ROOT_TOOLS, "bookworm", partial, mirror],
               seconds=1800)
    if made.returncode != 0:
        log = os.path.join(WORK, "debootstrap.log")
        with open(log, "w", encoding="utf-8") as file:
            file.write(made.stdout + made.stderr)
        shutil.rmtree(partial, ignore_errors=True)
        tail = (made.stdout + made.stderr).strip().splitlines()[-3:]
        raise Skip(f"debootstrap could not make a root from {mirror} (log: {log}): "
                   + " / ".join(tail))
    lines = [f"deb {uri} {suite} main" for uri, suite in sources] or \
            [f"deb {mirror} bookworm main"]
    with open(os.path.join(partial, "etc/apt/sources.list"), "w", encoding="utf-8") as file:
        file.write("\n".join(dict.fromkeys(lines)) + "\n")
    os.rename(partial, BASE)
    with open(done, "w", encoding="utf-8"):
        pass


def mount(*arguments):
    done = run(["mount", *arguments])
    if done.returncode != 0:
        raise AssertionError(f"mount {' '.join(arguments)}: {done.stderr}")


def mount_run_root():
    """Inside the namespace: a fresh layer over the kept root, with what apt
    and the checks need. The namespace takes it all away at its end."""
    os.makedirs(MOUNTED, exist_ok=True)
    mount("-t", "tmpfs", "-o", "mode=0755", "zirk-package-run", MOUNTED)
    for folder in ("upper", "work", "root"):
        os.mkdir(os.path.join(MOUNTED, folder))
    mount("-t", "overlay", "-o",
          f"lowerdir={BASE},upperdir={MOUNTED}/upper,workdir={MOUNTED}/work",
          "zirk-package-root", ROOT)
    mount("-t", "proc", "proc", ROOT + "/proc")
    mount("-t", "sysfs", "sysfs", ROOT + "/sys")
    mount("--rbind", "/dev", ROOT + "/dev")
    mount("-t", "tmpfs", "tmpfs", ROOT + "/run")
    mount("-t", "tmpfs", "tmpfs", ROOT + "/tmp")
    # apt's downloads are kept between runs; the root itself is not touched.
    for kept, inside in ((APT_ARCHIVES, "/var/cache/apt/archives"),
                         (APT_LISTS, "/var/lib/apt/lists")):
        os.makedirs(kept, exist_ok=True)
        mount("--bind", kept, ROOT + inside)
    with open("/etc/resolv.conf", encoding="utf-8") as host, \
            open(ROOT + "/etc/resolv.conf", "w", encoding="utf-8") as inside:
        inside.write(host.read())


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mount_run_root()
        deb = os.environ["ZIRK_PACKAGE_DEB"]
        shutil.copy(deb, ROOT + "/tmp/")
        updated = in_root("apt-get", "update", "-qq")
        if updated.returncode != 0:
            raise AssertionError(f"apt-get update in the root: {updated.stderr}")
        installed = in_root("apt-get", "install", "-y", "-qq", "--no-install-recommends",
                            "/tmp/" + os.path.basename(deb))
        if installed.returncode != 0:
            raise AssertionError(f"apt-get install: {installed.stdout}{installed.stderr}")

    def test_installed_with_its_dependencies(self):
        state = in_root("dpkg-query", "-W", "-f", "${Status} ${Version}", "zirk-webapi")
        self.assertEqual(state.stdout, f"install ok installed {VERSION}")
        # Every library the program and its module need is there.
        for user in ("/usr/bin/zirk-webapi", "/usr/lib/zirk-webapi/modules/ZIRK.Core.Quota.so"):
            loaded = in_root("ldd", user)
            self.assertEqual(loaded.returncode, 0, loaded.stderr)
            self.assertNotIn("not found", loaded.stdout)
            self.assertRegex(loaded.stdout,
                             r"libzirk_host\.so => /usr/(bin/\.\./)?lib/zirk-webapi/")

    def test_version(self):
        answer = in_root("zirk-webapi", "--version")
        self.assertEqual((answer.returncode, answer.stdout), (0, f"zirk-webapi {VERSION}\n"))

    def test_manual_page(self):
        where = in_root("man", "-w", "zirk-webapi")
        self.assertEqual((where.returncode, where.stdout),
                         (0, "/usr/share/man/man1/zirk-webapi.1.gz\n"), where.stderr)
        shown = in_root("man", "-P", "cat", "zirk-webapi")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("--token-file", shown.stdout.replace("\u2010", "-"))

    def test_serve_from_the_installed_files_with_the_units_capabilities(self):
        with open(ROOT + UNIT, encoding="utf-8") as unit:
            text = unit.read()
        capabilities = re.search(r"^CapabilityBoundingSet=(.*)$", text, re.M).group(1).split()
        bounding = ",".join(["-all"] + ["+" + name[len("CAP_"):].lower()
                                        for name in capabilities])
        self.assertIn("NoNewPrivileges=yes", text)
        data = "/tmp/zirk-webapi-data"
        command = ["chroot", ROOT, "/usr/bin/env", "-i", "PATH=" + ROOT_PATH,
                   "ZIRK_DATA_DIR=" + data, "/usr/bin/setpriv", "--bounding-set=" + bounding,
                   "--no-new-privs", "/usr/bin/zirk-webapi", "serve",
                   "--listen", "127.0.0.1:0", "--token-file", data + "/token"]
        check_served_tree(self, command, ROOT + data + "/token",
                          ROOT + "/usr/share/zirk-webapi/web", "/usr/share/zirk-webapi/web")

    def test_unit_verifies(self):
        verified = in_root("systemd-analyze", "verify", UNIT)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertNotIn("zirk-webapi", verified.stdout + verified.stderr)

    def test_unit_disabled_and_configuration_kept(self):
        enabled = in_root("systemctl", "is-enabled", "zirk-webapi.service")
        self.assertEqual(enabled.stdout.strip(), "disabled", enabled.stderr)
        conffiles = in_root("dpkg-query", "-W", "-f", "${Conffiles}", "zirk-webapi")
        self.assertRegex(conffiles.stdout, r"^\s*/etc/zirk-webapi/system\.json [0-9a-f]{32}$")
        with open(ROOT + "/etc/zirk-webapi/system.json", encoding="utf-8") as sample:
            system = json.load(sample)
        self.assertEqual(system["event_log"], "/var/lib/zirk-webapi/events.sqlite")
        self.assertTrue(system["volumes"])

    def test_purge_leaves_nothing(self):
        purged = in_root("apt-get", "purge", "-y", "-qq", "zirk-webapi")
        self.assertEqual(purged.returncode, 0, purged.stderr)
        for path in ("/usr/bin/zirk-webapi", "/usr/lib/zirk-webapi", "/usr/share/zirk-webapi",
                     "/etc/zirk-webapi", UNIT):
            self.assertFalse(os.path.lexists(ROOT + path), path)


# The purge last: it takes away what the others look at.
ORDER = ["test_installed_with_its_dependencies", "test_version", "test_manual_page",
         "test_serve_from_the_installed_files_with_the_units_capabilities",
         "test_unit_verifies", "test_unit_disabled_and_configuration_kept",
         "test_purge_leaves_nothing"]


def main():
    if os.environ.get(INSIDE) == "1":
        suite = unittest.TestSuite(DebianPackageTest(name) for name in ORDER)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    if not SOURCE or not VERSION:
        print("package_install: ZIRK_SOURCE_DIR and ZIRK_VERSION must be set")
        return 1
    # The package is built and checked wherever the tools are; only the
    # root may be out of reach.
    reason = missing_reason(("dpkg-buildpackage", "lintian"))
    if not reason:
        os.makedirs(WORK, exist_ok=True)
        deb = build_package()
        reason = "needs root (debootstrap, chroot and mounts)" if os.geteuid() != 0 else \
            missing_reason(("debootstrap", "unshare", "chroot", "mount"))
    if not reason:
        try:
            make_base_root()
        except Skip as skip:
            reason = str(skip)
    if reason:
        print(f"package_install: SKIPPED: {reason}")
        return SKIPPED
    print(f"package_install: installing {deb} into a fresh layer over {BASE}", file=sys.stderr)
    return subprocess.call(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-B",
         os.path.abspath(__file__)],
        env=dict(os.environ, **{INSIDE: "1", "ZIRK_PACKAGE_DEB": deb}))


if __name__ == "__main__":
    sys.exit(main())
