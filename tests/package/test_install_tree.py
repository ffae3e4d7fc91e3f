"""cmake --install of the build into a fresh prefix, then moved elsewhere:
the installed program runs with no options, from its own tree alone.

Environment:
  ZIRK_BUILD_DIR    the CMake build folder (required)
  ZIRK_SOURCE_DIR   the source tree (default: this tree)
  ZIRK_VERSION      the project's version (required)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from served_tree import check_served_tree

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZIRK_BUILD_DIR", "")
SOURCE = os.environ.get("ZIRK_SOURCE_DIR", os.path.join(HERE, "..", ".."))
VERSION = os.environ.get("ZIRK_VERSION", "")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=False,
                          **options)


def elf_search_paths(path):
    """The RPATH and RUNPATH entries of an ELF file, None for other files."""
    with open(path, "rb") as file:
        if file.read(4) != b"\x7fELF":
            return None
    dynamic = run(["readelf", "--dynamic", "--wide", path])
    paths = []
    for line in dynamic.stdout.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            paths.extend(line.split("[", 1)[1].rstrip("]").split(":"))
    return paths


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD or not VERSION:
            raise unittest.SkipTest("ZIRK_BUILD_DIR and ZIRK_VERSION must be set")
        cls.folder = tempfile.mkdtemp(prefix="zirk_install_")
        installed = os.path.join(cls.folder, "installed")
        done = run(["cmake", "--install", BUILD, "--prefix", installed])
        if done.returncode != 0:
            shutil.rmtree(cls.folder)
            raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
        # Moved after the install, so that nothing may lean on where it was.
        cls.prefix = os.path.join(cls.folder, "moved")
        os.rename(installed, cls.prefix)
        cls.program = os.path.join(cls.prefix, "bin", "zirk-webapi")

    def environment(self, name):
        """A data folder of the test's own: each makes its own demo store."""
        return dict(os.environ, ZIRK_DATA_DIR=os.path.join(self.folder, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_layout(self):
        files = set()
        for folder, _, names in os.walk(self.prefix):
            files.update(os.path.relpath(os.path.join(folder, name), self.prefix)
                         for name in names)
        web = {"share/zirk-webapi/web/" + name
               for name in os.listdir(os.path.join(SOURCE, "web"))}
        self.assertEqual(files, {
            "bin/zirk-webapi",
            "lib/zirk-webapi/libzirk_host.so",
            "lib/zirk-webapi/libzirk_services.so",
            "lib/zirk-webapi/modules/ZIRK.Core.Quota.so",
            "share/zirk-webapi/demo_scenario.json",
            "share/man/man1/zirk-webapi.1",
        } | web)

    def test_libraries_are_found_from_the_tree_itself(self):
        for folder, _, names in os.walk(self.prefix):
            for name in names:
                path = os.path.join(folder, name)
                paths = elf_search_paths(path)
                if paths is None:
                    continue
                for entry in paths:
                    self.assertTrue(entry.startswith("$ORIGIN"), f"{path}: {entry}")
        libraries = os.path.join(self.prefix, "lib/zirk-webapi")
        for user in (self.program, os.path.join(libraries, "modules/ZIRK.Core.Quota.so")):
            loaded = run(["ldd", user])
            found = dict(re.findall(r"^\s*(libzirk_\w+\.so) => (\S+)", loaded.stdout, re.M))
            self.assertEqual({name: os.path.realpath(path) for name, path in found.items()},
                             {name: os.path.join(libraries, name)
                              for name in ("libzirk_host.so", "libzirk_services.so")},
                             loaded.stdout)

    def test_version(self):
        answer = run([self.program, "--version"])
        self.assertEqual((answer.returncode, answer.stdout), (0, f"zirk-webapi {VERSION}\n"))

    def test_call_finds_modules_and_demo_scenario_in_the_tree(self):
        answer = run([self.program, "call", "ZIRK.Core.Quota", "1", "get", "name=alice"],
                     env=self.environment("call"))
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertIn('"success" : true', answer.stdout)
        scenario = os.path.join(self.prefix, "share/zirk-webapi/demo_scenario.json")
        self.assertIn(f"(made from {scenario})", answer.stderr)

    def test_serve_answers_and_serves_the_page_from_the_tree(self):
        token = os.path.join(self.folder, "token")
        web = os.path.join(self.prefix, "share/zirk-webapi/web")
        check_served_tree(self, [self.program, "serve", "--listen", "127.0.0.1:0",
                                 "--token-file", token], token, web, web,
                          env=self.environment("serve"))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=[sys.argv[0], *sys.argv[1:]])
