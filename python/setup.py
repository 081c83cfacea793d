"""Builds the vellix package with its extension module vellix._vellix,
compiled from the library's own sources in ../src (the list and the version
come from ../CMakeLists.txt) and pybind11's headers.

Offline, with Debian's python3-setuptools and python3-pybind11 (see
README.md, "Python"):

    python3 -m pip install --no-build-isolation ./python
    python3 -m build --wheel --no-isolation ./python

The build needs the whole source tree: python/ alone cannot build it (no
source distribution is made).  VELLIX_BUILD_JOBS sets the number of files
compiled at once (default: one per processor).
"""

import glob
import os
import re

from setuptools import setup

try:
    from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
except ImportError:
    raise SystemExit("vellix: building the extension needs pybind11 in the building Python "
                     "(Debian: apt-get install python3-pybind11; with pip, build with "
                     "--no-build-isolation so that it is seen)") from None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CMAKE_LISTS = os.path.join(ROOT, "CMakeLists.txt")


def read_project():
    """(version, sources) from the root CMakeLists.txt: the project's
    version and the library's sources as absolute paths."""
    try:
        with open(CMAKE_LISTS, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise SystemExit("vellix: the Python package is built from the library's sources "
                         "beside it; cannot read %s (%s)" % (CMAKE_LISTS, e.strerror)) from None
    version = re.search(r"project\(vellix\s+VERSION\s+([0-9][0-9.]*)", text)
    sources = re.search(r"set\(VELLIX_SOURCES\s+([^)]*)\)", text)
    if not version or not sources:
        raise SystemExit("vellix: %s names no version or no VELLIX_SOURCES" % CMAKE_LISTS)
    files = [os.path.join(ROOT, s) for s in sources.group(1).split()]
    missing = [f for f in files if not os.path.isfile(f)]
    if missing:
        raise SystemExit("vellix: sources missing: " + ", ".join(missing))
    return version.group(1), files


VERSION, LIBRARY_SOURCES = read_project()

# The standard fonts' metrics, generated from the URW base-35 AFM files
# (fonts-urw-base35) by the build's own small program, as CMake does.
URW_DIRS = ["/usr/share/fonts/type1/urw-base35", "/usr/share/fonts/urw-base35"]
URW_DIR = next((d for d in URW_DIRS if os.path.isfile(os.path.join(d, "NimbusSans-Regular.afm"))),
               None)
if URW_DIR is None:
    raise SystemExit("vellix: the URW base-35 AFM files were not found: install fonts-urw-base35")
GEN_DIR = os.path.join(HERE, "build", "gen")


def make_metrics():
    """Compiles cmake/afm_tables.cpp and writes GEN_DIR/std_metrics.inc."""
    import subprocess
    os.makedirs(GEN_DIR, exist_ok=True)
    out = os.path.join(GEN_DIR, "std_metrics.inc")
    if os.path.isfile(out):
        return
    tool = os.path.join(GEN_DIR, "afm_tables")
    cxx = os.environ.get("CXX", "c++")
    subprocess.check_call([cxx, "-std=c++20", "-O1", "-o", tool,
                           os.path.join(ROOT, "cmake", "afm_tables.cpp")])
    subprocess.check_call([tool, URW_DIR, out])


make_metrics()


def harfbuzz_includes():
    """HarfBuzz's header folders, as pkg-config gives them (Debian:
    /usr/include/harfbuzz)."""
    import subprocess
    try:
        flags = subprocess.run(["pkg-config", "--cflags-only-I", "harfbuzz", "harfbuzz-subset"],
                               capture_output=True, text=True, check=True).stdout.split()
        return [f[2:] for f in flags if f.startswith("-I")]
    except (OSError, subprocess.CalledProcessError):
        return ["/usr/include/harfbuzz"]

ParallelCompile("VELLIX_BUILD_JOBS").install()

extension = Pybind11Extension(
    "vellix._vellix",
    # absolute paths: the objects land under build/ as for any other source
    [os.path.join(HERE, "ext", "vellix_module.cpp")] + LIBRARY_SOURCES,
    cxx_std=20,
    include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src"), GEN_DIR]
    + harfbuzz_includes(),
    # VELLIX_STATIC: the library's C functions stay hidden inside the module
    define_macros=[("VELLIX_STATIC", "1"), ("VELLIX_VERSION", '"%s"' % VERSION),
                   ("VELLIX_URW_DIR", '"%s"' % URW_DIR)],
    extra_compile_args=["-O2"],
    # everything the module uses is named as its own dependency (NEEDED):
    # the library compresses with zlib, reads images with libpng and
    # libjpeg, and decrypts with nettle (libidn prepares passwords); an
    # interpreter that does not bring them itself (pyenv's, python.org's) must
    # still load the module
    libraries=["z", "png16", "jpeg", "nettle", "idn", "harfbuzz", "harfbuzz-subset"],
    # a changed header rebuilds the module
    depends=sorted(glob.glob(os.path.join(ROOT, "src", "*", "*.h")))
    + [os.path.join(ROOT, "include", "vellix.h")],
)

setup(
    version=VERSION,
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
)
