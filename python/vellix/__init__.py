"""Combine two PDF files page by page into a new PDF.

::

    import vellix

    vellix.merge("scan.pdf", "ocr-text.pdf", "out.pdf")          # writes out.pdf
    pdf = vellix.stamp("report.pdf", "draft-mark.pdf").data      # the output as bytes
    vellix.merge(open("a.pdf", "rb").read(), "b.pdf", "out.pdf", opacity=0.4)

merge() draws page i of the foreground on page i of the background; stamp()
draws one foreground page on every background page.  Both return a
:class:`Result`: its ``data`` is the output PDF as bytes when no output path
was given (else None), its ``warnings`` list what the inputs held that the
job could not use.  A failed job raises :class:`VellixError`.

Inputs: a ``str`` or an ``os.PathLike`` is a file's path; a bytes-like
object (``bytes``, ``bytearray``, ``memoryview``, ...) is the PDF itself, in
memory.  Content other than ``bytes`` is copied before the job starts, so
the caller may change it afterwards; messages name such inputs ``<bg>`` and
``<fg>``.

The jobs run in the compiled extension ``vellix._vellix``, built from the
library's own sources, with the interpreter lock released: jobs started
from several threads run in parallel, each with its own result or error.

:func:`run_many` runs many jobs on threads of its own and returns one
:class:`JobResult` per job, failures among them; :mod:`vellix.dask` spreads
them over a Dask cluster.
"""

import math
import numbers
import os
import sys
import time
from typing import Any, Callable, Iterable, List, Mapping, NamedTuple, Optional, Union

from . import _vellix

__all__ = ["merge", "stamp", "run_many", "Result", "JobResult", "JobWarning", "VellixError",
           "__version__"]

#: The version of the library this module was built from.
__version__ = _vellix.__version__

_FITS = {"none": _vellix.FIT_NONE, "shrink": _vellix.FIT_SHRINK, "both": _vellix.FIT_BOTH}
_INPUTS = ("bg", "fg")


class JobWarning(NamedTuple):
    """Something an input held that the job could not use, so that the
    output differs from it: an object that cannot be read, a stream that
    does not decode, a page tree that miscounts its pages, a missing
    resource.

    ``input`` is ``"bg"`` (the background) or ``"fg"`` (the foreground);
    ``text`` says what happened, without the input's name.
    """

    input: str
    text: str

    def __str__(self) -> str:
        return "%s: %s" % (self.input, self.text)


class Result:
    """What a successful job gives back.

    ``data``: the output PDF as ``bytes`` when ``out`` was None, else None
    (the file at ``out`` holds it).  ``warnings``: a list of
    :class:`JobWarning`, the background's first; empty for sound inputs.
    """

    __slots__ = ("data", "warnings")

    def __init__(self, data: Optional[bytes], warnings: List[JobWarning]) -> None:
        self.data = data
        self.warnings = warnings

    def __repr__(self) -> str:
        size = "None" if self.data is None else "<%d bytes>" % len(self.data)
        return "Result(data=%s, warnings=%r)" % (size, self.warnings)


class VellixError(Exception):
    """A job that failed.

    ``message`` (also ``str(e)``) is the library's text, such as
    ``"cannot open letter.pdf"`` or ``"encrypted PDFs are not supported:
    in.pdf"``.  ``reason`` is the system's text for the error behind it
    (``"No such file or directory"``), or None when there was none;
    ``errno`` is its number, or None.  ``warnings`` lists the inputs'
    warnings as :class:`Result` does; with ``strict=True`` they are why the
    job failed.
    """

    def __init__(self, message: str, errno: Optional[int] = None,
                 warnings: Optional[List[JobWarning]] = None) -> None:
        super().__init__(message)
        self.message = message
        self.errno = errno or None
        self.reason = os.strerror(errno) if errno else None
        self.warnings = list(warnings or [])


PathOrData = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]


def _input_arg(name, value):
    """(path, data) for one input: the path as os.fsencode gives it, or the
    content as bytes."""
    if isinstance(value, (str, os.PathLike)):
        return _path_arg(name, value), None
    if isinstance(value, bytes):
        return None, value
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError("%s must be a path (str or os.PathLike) or the PDF as a bytes-like "
                        "object, not %s" % (name, type(value).__name__)) from None
    with view:
        return None, view.tobytes()


def _path_arg(name, value):
    raw = os.fsencode(value)
    if not isinstance(raw, bytes):
        raise TypeError("%s: __fspath__ gave %s" % (name, type(raw).__name__))
    if b"\0" in raw:
        raise ValueError("%s contains a NUL byte" % name)
    return raw


def _out_arg(value):
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError("out must be None or a path (str or os.PathLike), not %s"
                        % type(value).__name__)
    return _path_arg("out", value)


def _flag_arg(name, value):
    if not isinstance(value, bool):
        raise TypeError("%s must be True or False, not %s" % (name, type(value).__name__))
    return value


def _opacity_arg(value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("opacity must be a real number, not %s" % type(value).__name__)
    try:
        v = float(value)
    except OverflowError:
        v = math.inf if value > 0 else -math.inf
    if math.isnan(v) or not 0.0 <= v <= 1.0:
        raise ValueError("opacity must be from 0 to 1, not %r" % value)
    return v


def _fit_arg(value):
    if not isinstance(value, str):
        raise TypeError("fit must be a str, not %s" % type(value).__name__)
    if value not in _FITS:
        raise ValueError("fit must be 'none', 'shrink' or 'both', not %r" % value)
    return _FITS[value]


def _pages_arg(name, value):
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("%s must be None or a str such as '1-3,7,10-z', not %s"
                        % (name, type(value).__name__))
    # a character that is no page number stays visible in the message
    raw = value.encode("utf-8", "backslashreplace")
    why = _vellix.check_ranges(raw) if b"\0" not in raw else b"contains a NUL byte"
    if why is not None:
        raise ValueError("invalid %s %r: %s" % (name, value, why.decode("utf-8", "replace")))
    return raw


def _job_args(bg, fg, out, *, stamp, underlay, opacity, pages, fg_pages, repeat, fit,
              compress, strict, annotations, links, outline, info):
    """The arguments of _vellix.run for one job, in their order, checked and
    converted; TypeError or ValueError for a bad one."""
    bg_path, bg_data = _input_arg("bg", bg)
    fg_path, fg_data = _input_arg("fg", fg)
    return (bg_path, bg_data, fg_path, fg_data, _out_arg(out), stamp,
            _flag_arg("underlay", underlay), _opacity_arg(opacity), _pages_arg("pages", pages),
            _pages_arg("fg_pages", fg_pages), _flag_arg("repeat", repeat), _fit_arg(fit),
            _flag_arg("compress", compress), _flag_arg("strict", strict),
            _flag_arg("annotations", annotations), _flag_arg("links", links),
            _flag_arg("outline", outline), _flag_arg("info", info))


_RUN_NAMES = ("bg_path", "bg_data", "fg_path", "fg_data", "out_path", "stamp", "underlay",
              "opacity", "pages", "fg_pages", "repeat", "fit", "compress", "strict",
              "annotations", "links", "outline", "info")


def _warnings_of(raw_warnings):
    return [JobWarning(_INPUTS[i] if i in (0, 1) else str(i), os.fsdecode(text))
            for i, text in raw_warnings]


def _run(bg, fg, out, **options):
    args = _job_args(bg, fg, out, **options)
    ok, message, os_error, raw_warnings, data = _vellix.run(**dict(zip(_RUN_NAMES, args)))
    warnings = _warnings_of(raw_warnings)
    if not ok:
        raise VellixError(os.fsdecode(message) or "the job failed", os_error, warnings)
    return Result(data, warnings)


def merge(bg: PathOrData, fg: PathOrData, out: Union[str, "os.PathLike[str]", None] = None, *,
          underlay: bool = False, opacity: float = 1.0, pages: Optional[str] = None,
          fg_pages: Optional[str] = None, repeat: bool = False, fit: str = "none",
          compress: bool = True, strict: bool = False, annotations: bool = True,
          links: bool = True, outline: bool = True, info: bool = True) -> Result:
    """Draws page i of the foreground on page i of the background.

    bg, fg: each a path (str or os.PathLike) or the PDF's content (a
        bytes-like object).
    out: the output file, replaced only when the job succeeds; None gives
        the output as ``Result.data``.
    underlay: draw the foreground under the background instead of over it.
    opacity: of the foreground, from 0 to 1; from 0.999 up it is drawn opaque.
    pages, fg_pages: the background's and the foreground's pages to use, in
        order, as ranges such as ``"1-3,7,10-z"`` (z is the last page, a
        range may run backwards); None uses all.
    repeat: use the selected foreground pages again and again until the
        selected background pages run out; else the output has as many pages
        as the longer selection, and where one has run out the page shows
        the other alone.
    fit: how the foreground is sized on a background page: ``"none"`` (its
        own size, centred), ``"shrink"`` (a larger page is scaled down to
        fit) or ``"both"`` (scaled up or down to fit).
    compress: compress the content streams and forms the job writes.
    strict: fail the job when an input gives a warning.
    annotations: draw the annotations that the input pages show (filled-in
        form fields, comments, highlights, stamps) as part of their pages.
    links: keep the pages' links to web addresses and to pages that the
        output shows, as links of the output pages.
    outline: keep the background's outline (bookmarks), each item pointing
        to the output page that shows its page.
    info: keep the background's document information (title, author, ...;
        the producer becomes vellix) and its XMP metadata.

    Returns a :class:`Result`.  Raises VellixError when the job fails,
    TypeError or ValueError (before anything is read) for a bad argument.
    """
    return _run(bg, fg, out, stamp=False, underlay=underlay, opacity=opacity, pages=pages,
                fg_pages=fg_pages, repeat=repeat, fit=fit, compress=compress, strict=strict,
                annotations=annotations, links=links, outline=outline, info=info)


def stamp(bg: PathOrData, fg: PathOrData, out: Union[str, "os.PathLike[str]", None] = None, *,
          underlay: bool = False, opacity: float = 1.0, pages: Optional[str] = None,
          fg_pages: Optional[str] = None, fit: str = "none", compress: bool = True,
          strict: bool = False, annotations: bool = True, links: bool = True,
          outline: bool = True, info: bool = True) -> Result:
    """Draws one foreground page on every background page.

    The stamp is the first page of ``fg_pages`` (the foreground's first page
    when None); the output has one page for each selected background page.
    The other arguments are those of :func:`merge`.

    Returns a :class:`Result`.  Raises VellixError when the job fails,
    TypeError or ValueError (before anything is read) for a bad argument.
    """
    return _run(bg, fg, out, stamp=True, underlay=underlay, opacity=opacity, pages=pages,
                fg_pages=fg_pages, repeat=False, fit=fit, compress=compress, strict=strict,
                annotations=annotations, links=links, outline=outline, info=info)


class JobResult:
    """What one job of :func:`run_many` came to, a success or a failure.

    ``ok``: True when the output was made.  ``message``: why the job failed,
    as :class:`VellixError` has it (``"cannot open letter.pdf"``), or the
    text of the TypeError or ValueError that a bad argument gives (``"fit
    must be 'none', 'shrink' or 'both', not 'big'"``); ``""`` on success.
    ``reason`` and ``errno``: the system's text and number for the error
    behind a failure, else None.  ``warnings``: a list of
    :class:`JobWarning`.  ``data``: the output PDF as bytes when the job
    had no ``out`` and succeeded, else None.

    Results compare equal when all their fields do, and pickle, so that
    they travel between processes (:mod:`vellix.dask`).
    """

    __slots__ = ("ok", "message", "reason", "errno", "warnings", "data")

    def __init__(self, ok: bool, message: str = "", errno: Optional[int] = None,
                 warnings: Optional[List[JobWarning]] = None,
                 data: Optional[bytes] = None) -> None:
        self.ok = bool(ok)
        self.message = message
        self.errno = errno or None
        self.reason = os.strerror(errno) if errno else None
        self.warnings = list(warnings or [])
        self.data = data

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, JobResult):
            return NotImplemented
        return all(getattr(self, k) == getattr(other, k) for k in self.__slots__)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        size = "None" if self.data is None else "<%d bytes>" % len(self.data)
        if self.ok:
            return "JobResult(ok=True, warnings=%r, data=%s)" % (self.warnings, size)
        return "JobResult(ok=False, message=%r, reason=%r, warnings=%r)" % (
            self.message, self.reason, self.warnings)


_JOB_KINDS = ("merge", "stamp")
_OPTION_NAMES = ("underlay", "opacity", "pages", "fg_pages", "repeat", "fit", "compress",
                 "strict", "annotations", "links", "outline", "info")
_OPTION_DEFAULTS = {"underlay": False, "opacity": 1.0, "pages": None, "fg_pages": None,
                    "repeat": False, "fit": "none", "compress": True, "strict": False,
                    "annotations": True, "links": True, "outline": True, "info": True}


def _job_from(job):
    """The arguments of _vellix.run for one item of run_many's jobs: a dict
    or a tuple (job, bg, fg, out[, options]).  TypeError or ValueError for
    one that describes no job."""
    if isinstance(job, Mapping):
        fields = dict(job)
        if ("job" in fields) == ("kind" in fields):
            raise ValueError("a job names its kind under 'job' or 'kind' (one of them)")
        kind = fields.pop("job") if "job" in fields else fields.pop("kind")
        missing = [k for k in ("bg", "fg") if k not in fields]
        if missing:
            raise ValueError("a job needs %s" % " and ".join(repr(k) for k in missing))
        bg, fg, out = fields.pop("bg"), fields.pop("fg"), fields.pop("out", None)
        options = fields
    elif isinstance(job, (tuple, list)):
        if not 4 <= len(job) <= 5:
            raise ValueError("a job tuple is (job, bg, fg, out) or (job, bg, fg, out, options), "
                             "not %d items" % len(job))
        kind, bg, fg, out = job[:4]
        options = job[4] if len(job) == 5 else {}
        if not isinstance(options, Mapping):
            raise TypeError("a job tuple's options must be a dict, not %s"
                            % type(options).__name__)
        options = dict(options)
    else:
        raise TypeError("a job must be a dict or a tuple, not %s" % type(job).__name__)
    if kind not in _JOB_KINDS:
        raise ValueError("a job is 'merge' or 'stamp', not %r" % (kind,))
    unknown = sorted(str(k) for k in options if k not in _OPTION_NAMES)
    if unknown:
        raise TypeError("unknown job option%s: %s" % ("s" if len(unknown) > 1 else "",
                                                      ", ".join(unknown)))
    settings = dict(_OPTION_DEFAULTS, **options)
    if kind == "stamp" and settings["repeat"] is not False:
        raise ValueError("repeat works with merge only; stamp draws one foreground page on "
                         "every page")
    return _job_args(bg, fg, out, stamp=kind == "stamp", **settings)


class _ProgressLine:
    """Draws "vellix: 12 of 40 jobs done, 1 failed, 83.1 jobs/s, 0.3 s left"
    on stderr, redrawn in place, and ends it with a line feed."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.monotonic()

    def __call__(self, done, total, failed):
        elapsed = time.monotonic() - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        left = ", %.1f s left" % ((total - done) / rate) if done and rate else ""
        self.stream.write("\r\033[Kvellix: %d of %d jobs done, %d failed, %.1f jobs/s%s"
                          % (done, total, failed, rate, left))
        if done == total:
            self.stream.write("\n")
        self.stream.flush()


def run_many(jobs: Iterable[Union[Mapping[str, Any], tuple]], workers: Optional[int] = None,
             progress: Union[bool, Callable[[int, int, int], Any]] = False) -> List[JobResult]:
    """Runs many jobs at once and returns one :class:`JobResult` per job, in
    the order of ``jobs``.

    jobs: an iterable of jobs, each a dict ``{"job": "stamp", "bg": ...,
        "fg": ..., "out": ..., **options}`` (``"kind"`` may stand for
        ``"job"``; ``out`` may be left out or None: the output comes back as
        ``JobResult.data``) or a tuple ``(job, bg, fg, out)`` or ``(job, bg,
        fg, out, options)``; job is ``"merge"`` or ``"stamp"``, bg, fg and
        out are what :func:`merge` takes, options are its keywords.
    workers: how many jobs run at once, each on a thread of the job core
        with the interpreter lock released; None: one per processor this
        process may use.
    progress: True draws a progress line on stderr; a callable is called as
        ``progress(done, total, failed)`` from the calling thread about ten
        times a second and once at the end.

    A job that fails is a result with ``ok`` False, never an exception: one
    whose files cannot be read or written, and one whose arguments are
    wrong, whose ``message`` is then the TypeError's or ValueError's text
    (it is not run).  Raises TypeError when ``jobs`` is not iterable,
    ValueError for a ``workers`` below 1, and what ``progress`` raises, or
    KeyboardInterrupt: the running jobs then finish and no other starts.
    """
    if workers is None:
        try:
            workers = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            workers = os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int or None, not %s" % type(workers).__name__)
    if workers < 1:
        raise ValueError("workers must be at least 1, not %d" % workers)
    if progress is True:
        callback = _ProgressLine(sys.stderr)
    elif progress is False or progress is None:
        callback = None
    elif callable(progress):
        callback = progress
    else:
        raise TypeError("progress must be True, False or a callable, not %s"
                        % type(progress).__name__)

    results: List[Optional[JobResult]] = []
    prepared = []  # (index, arguments) of the jobs that run
    for job in jobs:
        try:
            args = _job_from(job)
        except (TypeError, ValueError) as e:
            results.append(JobResult(False, str(e)))
            continue
        prepared.append((len(results), args))
        results.append(None)
    refused = len(results) - len(prepared)
    if callback is not None and refused:
        # the refused jobs count as done and failed from the start
        inner = callback

        def callback(done, total, failed):
            return inner(done + refused, total + refused, failed + refused)

    raw = _vellix.run_many([args for _, args in prepared], workers=workers, progress=callback)
    for (index, _), (ok, message, os_error, raw_warnings, data) in zip(prepared, raw):
        results[index] = JobResult(
            ok, "" if ok else (os.fsdecode(message) or "the job failed"),
            None if ok else os_error, _warnings_of(raw_warnings), data)
    return results  # type: ignore[return-value]
