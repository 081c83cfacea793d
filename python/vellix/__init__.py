"""Combine two PDF files page by page into a new PDF file.

A binding of the vellix C library through ctypes::

    import vellix
    vellix.merge("letterhead.pdf", "letter.pdf", "out.pdf")
    vellix.merge("scan.pdf", "notes.pdf", "out.pdf", opacity=0.4)
    vellix.stamp("report.pdf", "draft-mark.pdf", "out.pdf", underlay=True)

Every function returns None when the output file was written and raises
VellixError with the library's message when the job failed.

The shared library is looked for, in this order:

1. ``libvellix.so.0`` (or ``libvellix.so``) in this package's own folder;
2. the file named by the environment variable ``VELLIX_LIBRARY``;
3. the dynamic loader's search path (``ctypes.util.find_library``, then
   ``libvellix.so.0``).

The library keeps its error text in one buffer for the whole process.  This
module runs one job at a time, so that the message of a VellixError is the
one of its own job even when several Python threads use the module; jobs
in other processes are not affected.
"""

import ctypes
import ctypes.util
import numbers
import os
import threading

__all__ = ["VellixError", "merge", "stamp", "library_path"]
__version__ = "0.1.0"

_SONAME = "libvellix.so.0"


class VellixError(Exception):
    """A failed job.  ``message`` is the library's text, e.g.
    "cannot open in.pdf" or "encrypted PDFs are not supported: in.pdf"."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def _candidates():
    """The places to load the library from, in order, as (path, explicit):
    explicit marks the one the user named, whose failure is an error."""
    here = os.path.dirname(os.path.abspath(__file__))
    for name in (_SONAME, "libvellix.so"):
        path = os.path.join(here, name)
        if os.path.exists(path):
            yield path, False
    env = os.environ.get("VELLIX_LIBRARY")
    if env:
        yield env, True
    found = ctypes.util.find_library("vellix")
    if found:
        yield found, False
    yield _SONAME, False


def _load():
    tried = []
    for path, explicit in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            if explicit:
                raise ImportError(
                    "vellix: cannot load the library named by VELLIX_LIBRARY (%s): %s"
                    % (path, e)) from None
            tried.append("%s (%s)" % (path, e))
    raise ImportError("vellix: cannot find the vellix library; tried: " + "; ".join(tried))


# library_path: the path or file name the library was loaded from.
_lib, library_path = _load()

_PATHS = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
_lib.vellix_merge.argtypes = _PATHS + [ctypes.c_int]
_lib.vellix_merge.restype = ctypes.c_int
_lib.vellix_stamp.argtypes = _PATHS + [ctypes.c_int]
_lib.vellix_stamp.restype = ctypes.c_int
_lib.vellix_merge_opacity.argtypes = _PATHS + [ctypes.c_int, ctypes.c_float]
_lib.vellix_merge_opacity.restype = ctypes.c_int
_lib.vellix_last_error.argtypes = []
_lib.vellix_last_error.restype = ctypes.c_char_p
_lib.vellix_init.argtypes = []
_lib.vellix_init.restype = ctypes.c_int
_lib.vellix_init()

# One job at a time: the error text is shared by the whole process.
_job_lock = threading.Lock()


def _path_arg(name, value):
    """A path argument as the C library takes it: str, bytes or any
    os.PathLike, encoded the way the os module encodes file names."""
    try:
        raw = os.fsencode(value)
    except TypeError:
        raise TypeError("%s must be a str, bytes or os.PathLike path, not %s"
                        % (name, type(value).__name__)) from None
    if b"\0" in raw:
        raise ValueError("%s contains a NUL byte" % name)
    return raw


def _run(func, *args):
    with _job_lock:
        ok = func(*args)
        message = _lib.vellix_last_error() if not ok else None
    if not ok:
        raise VellixError(os.fsdecode(message or b"the job failed"))


def merge(bg, fg, out, underlay=False, opacity=1.0):
    """Pairs page i of bg with page i of fg and writes out.

    The foreground is drawn over the background, or under it when underlay
    is true.  The output has as many pages as the longer input; where one
    input has run out the page shows the other alone.  opacity (a real
    number) draws the foreground translucent: the library clamps it into
    [0, 1], treats NaN as 1 and draws values from 0.999 up opaque.
    An existing file at out is replaced only when the job succeeds.
    Raises VellixError with the library's message when the job fails.
    """
    paths = (_path_arg("bg", bg), _path_arg("fg", fg), _path_arg("out", out))
    if isinstance(opacity, bool) or not isinstance(opacity, numbers.Real):
        raise TypeError("opacity must be a real number, not %s" % type(opacity).__name__)
    mode = 1 if underlay else 0
    if float(opacity) == 1.0:
        _run(_lib.vellix_merge, *paths, mode)
    else:
        _run(_lib.vellix_merge_opacity, *paths, mode, float(opacity))


def stamp(bg, fg, out, underlay=False):
    """Draws the first page of fg on every page of bg and writes out.

    The output has as many pages as bg; with underlay true the stamp goes
    under each page instead of over it.  Raises VellixError with the
    library's message when the job fails.
    """
    paths = (_path_arg("bg", bg), _path_arg("fg", fg), _path_arg("out", out))
    _run(_lib.vellix_stamp, *paths, 1 if underlay else 0)
