"""Tests of the package as users install it, offline: a wheel made with
``python3 -m build --wheel --no-isolation`` and installed into a fresh
virtual environment, and ``pip install --no-build-isolation ./python`` into
one that sees the system's packages (README.md, "Python").

Each test builds the extension from a copy of the sources, which it deletes
before importing the installed package.  The building Python is the first
of $VELLIX_WHEEL_PYTHON, this interpreter and /usr/bin/python3 that has
build, setuptools, pybind11, venv and its own headers (Debian:
python3-build python3-setuptools python3-pybind11 python3-venv
python3-dev); without one the tests are skipped, unless
$VELLIX_REQUIRE_PACKAGE_TEST is set (CI sets it), when they fail.

The wheel's extension must name every library it uses: each symbol it
leaves undefined, but for the interpreter's own (Py*, _Py*), is defined by
one of the libraries it names as NEEDED (readelf -d, nm -D).  An interpreter
built elsewhere (pyenv's, python.org's) brings no zlib of its own, so a
module that counted on the interpreter for it would not load there.  Where
another CPython of the same version is found ($VELLIX_FOREIGN_PYTHON, or
pyenv's under /root/.pyenv or ~/.pyenv), the wheel is installed into a venv
of it and run there too.
"""

import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS_DIR = pathlib.Path(__file__).resolve().parent
PROBE = ("import build, setuptools, pybind11, venv, ensurepip, os, sysconfig\n"
         "assert os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))\n")

# What the installed package is asked to do, run by its own interpreter
# from a folder that holds no vellix: a job in memory and one into a file.
CHECK = r"""
import json, os, re, sys
sys.path.append(sys.argv[1])
import vellix
from test_vellix import make_pdf, object_text
r = vellix.stamp(make_pdf(3), make_pdf(1, mark=2000), opacity=0.5)
# document mode: the 2 pages, the third foreground page added after them
vellix.merge(make_pdf(2), r.data, "out.pdf", pages="z-1")
merged = object_text(open("out.pdf", "rb").read())
count3 = re.compile(rb"/Count 3(?![0-9])")
print(json.dumps({"version": vellix.__version__, "file": vellix.__file__,
                  "module": vellix._vellix.__file__, "warnings": r.warnings,
                  "stamped": len(count3.findall(object_text(r.data))),
                  "merged": len(count3.findall(merged))}))
"""


def child_env():
    """The environment of the commands run here: none of the variables
    that point a Python at the build tree or preload a sanitizer."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "ASAN_OPTIONS", "VIRTUAL_ENV",
                 "VELLIX_PACKAGE_DIR"):
        env.pop(name, None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def find_builder():
    candidates = [os.environ.get("VELLIX_WHEEL_PYTHON"), sys.executable, "/usr/bin/python3"]
    for py in candidates:
        if not py or not shutil.which(py):
            continue
        r = subprocess.run([py, "-c", PROBE], env=child_env(), capture_output=True)
        if r.returncode == 0:
            return py
    return None


def foreign_pythons(version):
    """The CPython interpreters other than the building one that the wheel
    made for `version` ("3.11") can be tried with."""
    found = []
    for py in [os.environ.get("VELLIX_FOREIGN_PYTHON")] + sorted(
            glob.glob("/root/.pyenv/versions/%s*/bin/python3" % version)
            + glob.glob(os.path.expanduser("~/.pyenv/versions/%s*/bin/python3" % version))):
        if py and os.path.isfile(py) and os.path.realpath(py) not in found:
            found.append(os.path.realpath(py))
    return found


def undefined_and_needed(module):
    """(the symbols module leaves undefined, not weak; the paths of the
    libraries it names as NEEDED, as the loader finds them)."""
    dyn = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", dyn.stdout)
    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    paths = {}
    for name, path in re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M):
        paths[name] = path
    nm = subprocess.run(["nm", "-D", "--undefined-only", module], capture_output=True,
                        text=True, check=True).stdout
    undefined = set()
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[-2] == "U":  # "w" and "v" are weak: may stay undefined
            undefined.add(parts[-1].split("@")[0])
    return undefined, [(n, paths.get(n)) for n in needed]


def defined_by(path):
    """The dynamic symbols the library at path defines."""
    nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                        check=True).stdout
    return {line.split()[-1].split("@")[0] for line in nm.splitlines() if line.split()}


def project_version():
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(vellix VERSION ([0-9.]+)", text).group(1)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.python = find_builder()

    def setUp(self):
        if not self.python and os.environ.get("VELLIX_REQUIRE_PACKAGE_TEST"):
            self.fail("no Python with build, setuptools, pybind11, venv and its headers, and "
                      "VELLIX_REQUIRE_PACKAGE_TEST is set")
        if not self.python:
            self.skipTest("python_package: skipped: no Python with build, setuptools, pybind11, "
                          "venv and its headers (Debian: python3-build python3-setuptools "
                          "python3-pybind11 python3-venv python3-dev)")
        self._tmp = tempfile.TemporaryDirectory(prefix="vellix-pkg-")
        self.dir = pathlib.Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def run_ok(self, args, cwd=None, timeout=600):
        r = subprocess.run([str(a) for a in args], cwd=cwd, env=child_env(), capture_output=True,
                           text=True, timeout=timeout)
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (args, r.stdout, r.stderr))
        return r.stdout

    def copy_sources(self):
        """The files the package is built from, copied; returns the copy's root."""
        root = self.dir / "src"
        skip = shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests")
        root.mkdir()
        shutil.copy(SOURCE_ROOT / "CMakeLists.txt", root)
        for sub in ("include", "src", "python", "cmake"):
            shutil.copytree(SOURCE_ROOT / sub, root / sub, ignore=skip)
        return root

    def check_installed(self, env_dir):
        """Runs CHECK in the environment and checks what it prints."""
        run_dir = self.dir / "run"
        run_dir.mkdir()
        got = json.loads(self.run_ok([env_dir / "bin" / "python", "-c", CHECK, TESTS_DIR],
                                     cwd=run_dir, timeout=120))
        site = str(env_dir.resolve())
        self.assertEqual(got["version"], project_version())
        self.assertTrue(got["file"].startswith(site), got)
        self.assertTrue(got["module"].startswith(site), got)
        self.assertEqual((got["warnings"], got["stamped"], got["merged"]), ([], 1, 1))

    def test_wheel(self):
        src = self.copy_sources()
        dist = self.dir / "dist"
        self.run_ok([self.python, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist,
                     src / "python"])
        wheels = glob.glob(str(dist / "*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        with zipfile.ZipFile(wheels[0]) as z:
            names = z.namelist()
            meta = z.read(next(n for n in names if n.endswith(".dist-info/METADATA")))
        modules = [n for n in names if n.endswith(".so")]
        self.assertEqual(len(modules), 1, names)
        self.assertTrue(re.fullmatch(r"vellix/_vellix\..*\.so", modules[0]), modules)
        for name in ("vellix/__init__.py", "vellix/py.typed", "vellix/_vellix.pyi"):
            self.assertIn(name, names)
        self.assertIn(b"\nVersion: %s\n" % project_version().encode(), meta)
        shutil.rmtree(src)  # the installed package needs none of it

        # every symbol the module needs comes from a library it names
        with zipfile.ZipFile(wheels[0]) as z:
            module = self.dir / "module.so"
            module.write_bytes(z.read(modules[0]))
        for tool in ("readelf", "nm", "ldd"):
            self.assertTrue(shutil.which(tool), "%s is needed (Debian: binutils, libc-bin)" % tool)
        undefined, needed = undefined_and_needed(str(module))
        self.assertIn("deflateInit_", undefined)  # the library compresses with zlib
        self.assertTrue(any(name.startswith("libz.") for name, _ in needed), needed)
        provided = set()
        for name, path in needed:
            self.assertTrue(path, "%s: the loader does not find %s" % (module, name))
            provided |= defined_by(path)
        missing = sorted(s for s in undefined - provided
                         if not s.startswith(("Py", "_Py")))  # the interpreter's own
        self.assertEqual(missing, [], "used by the module, defined by none of %s" % needed)

        env_dir = self.dir / "env"
        self.run_ok([self.python, "-m", "venv", env_dir])
        self.run_ok([env_dir / "bin" / "python", "-m", "pip", "install", "--no-index", wheels[0]])
        self.check_installed(env_dir)

        # an interpreter that does not come from the system's packages
        version = subprocess.run([self.python, "-c", "import sys; print('%d.%d' % "
                                  "sys.version_info[:2])"], capture_output=True, text=True,
                                 env=child_env()).stdout.strip()
        for k, py in enumerate(foreign_pythons(version)):
            with self.subTest(python=py):
                other = self.dir / ("foreign-%d" % k)
                self.run_ok([py, "-m", "venv", other])
                self.run_ok([other / "bin" / "python", "-m", "pip", "install", "--no-index",
                             wheels[0]])
                shutil.rmtree(self.dir / "run")
                self.check_installed(other)

    def test_pip_install_without_build_isolation(self):
        src = self.copy_sources()
        env_dir = self.dir / "env"
        self.run_ok([self.python, "-m", "venv", "--system-site-packages", env_dir])
        self.run_ok([env_dir / "bin" / "python", "-m", "pip", "install", "--no-build-isolation",
                     "./python"], cwd=src)
        shutil.rmtree(src)
        self.check_installed(env_dir)


if __name__ == "__main__":
    unittest.main()
