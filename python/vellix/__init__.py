"""Add one PDF file to another page by page.

::

    import vellix

    vellix.merge("scan.pdf", "ocr-text.pdf", "out.pdf")          # writes out.pdf
    pdf = vellix.stamp("report.pdf", "draft-mark.pdf").data      # the output as bytes
    vellix.merge(open("a.pdf", "rb").read(), "b.pdf", "out.pdf", opacity=0.4)

merge() draws page i of the foreground on page i of the background; stamp()
draws one foreground page on every background page.  By default the output
is the background document itself, every page, field, tag, link and
attachment kept, with the foreground added to its pages (``pages`` names
the pages that get it); ``incremental=True`` appends the change to the
background file's bytes, and ``document=False`` writes a new document made
of the pages' drawings instead.  Both return a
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

import os
import sys
import time
from typing import Any, Callable, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Union

from . import _vellix

__all__ = ["merge", "stamp", "run_many", "measure_text", "Result", "JobResult", "JobWarning", "VellixError",
           "VellixOSError", "__version__"]

#: The version of the library this module was built from.
__version__ = _vellix.__version__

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

    ``message`` is the library's text, such as ``"cannot open letter.pdf"``
    or ``"encrypted PDFs are not supported: in.pdf"``.  ``reason`` is the
    system's text for the error behind it (``"No such file or
    directory"``), or None when there was none; ``errno`` is its number, or
    None.  ``str(e)`` is the message followed by the reason, as the command
    line prints it: ``"cannot open letter.pdf: No such file or directory"``.
    ``warnings`` lists the inputs' warnings as :class:`Result` does; with
    ``strict=True`` they are why the job failed.

    A failure the system caused is a :class:`VellixOSError`, which is also
    the matching :class:`OSError` (``FileNotFoundError``,
    ``PermissionError``, ...) with its ``errno`` and ``filename``.
    """

    def __init__(self, message: str, errno: Optional[int] = None,
                 warnings: Optional[List[JobWarning]] = None,
                 filename: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.errno = errno or None
        self.reason = os.strerror(errno) if errno else None
        self.warnings = list(warnings or [])

    def __str__(self) -> str:
        if self.reason:
            return "%s: %s" % (self.message, self.reason)
        return self.message


class VellixOSError(VellixError, OSError):
    """A job that failed for a reason the system gave: a
    :class:`VellixError` that is also an :class:`OSError`, with ``errno``,
    ``strerror`` (the reason) and ``filename`` (the file concerned, as it
    was given; None for an input given as content).  It is raised as the
    subclass that matches its errno, which is also that errno's
    :class:`OSError` subclass (``VellixFileNotFoundError`` is a
    ``FileNotFoundError``)."""

    def __init__(self, message: str, errno: Optional[int] = None,
                 warnings: Optional[List[JobWarning]] = None,
                 filename: Optional[str] = None) -> None:
        OSError.__init__(self, errno, os.strerror(errno) if errno else None, filename)
        self.message = message
        self.reason = os.strerror(errno) if errno else None
        self.warnings = list(warnings or [])

    __str__ = VellixError.__str__


def _os_error_classes():
    """One VellixOSError subclass per OSError subclass that an errno maps to."""
    classes = {}
    for base in (BlockingIOError, ChildProcessError, ConnectionError, FileExistsError,
                 FileNotFoundError, InterruptedError, IsADirectoryError, NotADirectoryError,
                 PermissionError, ProcessLookupError, TimeoutError):
        name = "Vellix" + base.__name__
        cls = type(name, (VellixOSError, base), {
            "__module__": __name__,
            "__doc__": "A VellixOSError that is also a %s." % base.__name__})
        globals()[name] = cls
        classes[base] = cls
    return classes


_OS_ERROR_CLASSES = _os_error_classes()


def _error(message, errno, warnings, filename=None):
    """The VellixError for a failed job: a VellixOSError of the class that
    matches errno when there is one."""
    if not errno:
        return VellixError(message, None, warnings)
    cls = _OS_ERROR_CLASSES.get(type(OSError(errno, "")), VellixOSError)
    return cls(message, errno, warnings, filename)


PathOrData = Union[str, os.PathLike, bytes, bytearray, memoryview]
OutPath = Union[str, os.PathLike, None]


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


def _job_args(bg, fg, out, stamp, options):
    """The keywords of _vellix.run for one job: the inputs and the output
    checked and converted here (TypeError or ValueError for a bad one), the
    options passed on as they are, for the core's table to check."""
    bg_path, bg_data = _input_arg("bg", bg)
    # a text or image stamp may have no foreground PDF
    if fg is None and stamp and (options.get("text") or options.get("image")):
        fg_path, fg_data = None, None
    else:
        fg_path, fg_data = _input_arg("fg", fg)
    return dict(bg_path=bg_path, bg_data=bg_data, fg_path=fg_path, fg_data=fg_data,
                out_path=_out_arg(out), stamp=stamp, options=options)


def _warnings_of(raw_warnings):
    return [JobWarning(_INPUTS[i] if i in (0, 1) else str(i), os.fsdecode(text))
            for i, text in raw_warnings]


def _file_of(which, bg, fg, out):
    """The file a system error concerns, as given (None for content)."""
    f = {1: bg, 2: fg, 3: out}.get(which)
    return os.fspath(f) if isinstance(f, (str, os.PathLike)) else None


def _run(bg, fg, out, stamp, options):
    ok, message, os_error, os_file, raw_warnings, data = _vellix.run(
        **_job_args(bg, fg, out, stamp, options))
    warnings = _warnings_of(raw_warnings)
    if not ok:
        raise _error(os.fsdecode(message) or "the job failed", os_error, warnings,
                     _file_of(os_file, bg, fg, out))
    return Result(data, warnings)


# BEGIN GENERATED: merge and stamp
def merge(bg: PathOrData, fg: PathOrData, out: OutPath = None, *,
          document: bool = True, incremental: bool = False,
          underlay: bool = False, opacity: float = 1.0,
          pages: Optional[str] = None, fg_pages: Optional[str] = None,
          repeat: bool = False, fit: str = "shrink", compress: bool = True,
          recover_pages: bool = True, encrypted: bool = True,
          password: Optional[str] = None, fg_password: Optional[str] = None,
          decrypt: bool = False, strict: bool = False,
          annotations: bool = True, links: bool = True, outline: bool = True,
          info: bool = True, optional_content: bool = True,
          text: Optional[str] = None,
          font: Union[None, str, Sequence[str]] = None,
          font_size: float = 12.0, color: Optional[str] = None,
          text_outline: bool = False, align: str = "centre",
          first_number: Optional[str] = None, image: Optional[str] = None,
          position: Optional[str] = None, offset: Optional[str] = None,
          rotate: Optional[str] = None, diagonal: bool = False,
          scale: Optional[str] = None, width: Optional[str] = None,
          height: Optional[str] = None, tile: Optional[str] = None,
          blend: Optional[str] = None) -> Result:
    """Draws page i of the foreground on page i of the background.

    bg, fg: each a path (str or os.PathLike) or the PDF's content (a bytes-like
        object).
    out: the output file, replaced only when the job succeeds; None gives the
        output as ``Result.data``.
    document: Write the background document itself with the foreground added to
        its pages, as by default; off (--new-document): a new document made of
        the pages' drawings. In document mode every page, form field, tag,
        link, layer, attachment and catalog entry of the background is kept;
        the foreground becomes a layer of the pages' own content, marked as an
        artifact in a tagged file, and merge pages past the background's last
        are added to it. A new document holds the pages' drawings only, with
        the annotations drawn, the links made again and the outline and
        document information carried over as the options below say; --exact
        implies it.
    incremental: Document mode only: write the background file's bytes
        unchanged, followed by an update with what the foreground changes, so
        that its signatures stay valid. Refused with --new-document and
        --exact, when the background's cross-reference data is damaged, and
        when OUT is the background's own file.
    underlay: Draw the foreground under the background instead of over it.
    opacity: The foreground's opacity, a number from 0 to 1. From 0.999 up the
        foreground is drawn opaque. Anything but a number from 0 to 1 (such as
        nan or 1.5) is refused rather than clamped, as it is most likely a
        typing mistake.
    pages: The background pages that get the foreground, all when not given:
        page numbers from 1, z for the last, ranges either way round
        (1-3,7,10-z); the other pages stay in place, but a new document has
        only the pages selected, in this order. A page named twice is stamped
        once in document mode, with the foreground page of its first place; a
        new document (--new-document, --exact) shows it twice. Items are
        separated by commas, with blanks allowed around them; z-1 is every
        page, last first. A selection that names a page the document does not
        have fails the job.
    fg_pages: The foreground pages to use; a stamp uses the first one named.
    repeat: Merge only: the selected foreground pages again and again, to the
        last selected background page. Without it the selected background pages
        past the last selected foreground page get no foreground, and
        foreground pages past the last selected background page become pages of
        their own, after the background's last page in document mode; a new
        document has as many pages as the longer selection.
    fit: The foreground's size on each page: none (its own, centred), shrink
        (made smaller to fit, never larger; the default) or both (made to fit).
        Proportions are kept. With none a larger foreground page is cut at the
        page edge. A foreground page shown alone sets its page's size and is
        never scaled.
    compress: Compress the content streams and forms the output holds (Flate)
        and the other objects into object streams (PDF 1.5), as by default;
        off: stored as they are (PDF 1.4). In document mode the background's
        own streams are kept as they are stored, and an incremental update uses
        object streams only where the background's last cross-reference section
        is a stream.
    recover_pages: Take the pages of a page tree that cannot be walked, with a
        warning, as by default; off: such a file is refused. Page dictionaries
        written inline in /Kids are used as pages; else every object of /Type
        /Page, in the order of the file.
    encrypted: Open encrypted inputs (the empty user password first, then the
        one given), as by default; off: they are refused. The standard security
        handler, revisions 2 to 6 (RC4, AES-128, AES-256). Certificate
        encryption is refused. The library's C functions refuse encrypted
        files.
    password: The background's password, user or owner. The empty user password
        is tried first, so a file that any viewer opens without asking needs
        none. An AES-256 password is prepared with SASLprep.
    fg_password: The foreground's password, user or owner. The foreground's
        protection never carries over to the output.
    decrypt: Write the output unprotected; without it the output keeps an
        encrypted background's protection. Otherwise the output (in document
        mode and as a new document) has the background's /Encrypt dictionary
        and first /ID again, and what is written is encrypted with the
        background's key, so the output opens with the same passwords and
        carries the same permissions.
    strict: Fail the job when an input is damaged instead of warning. Damage is
        an object that cannot be read, a stream that does not decode, a page
        tree that miscounts its pages, a missing resource.
    annotations: Draw the annotations (form fields, comments, stamps) that the
        input pages show (document mode: the foreground's). Every annotation a
        viewer shows on a page used (not a hidden one, not a pop-up) is drawn
        as part of that page, as its appearance shows it; one without an
        appearance is not drawn, with a warning. In document mode the
        background's annotations stay on its pages as they are, interactive.
    links: Keep the pages' links to web addresses and to pages the output shows
        (document mode: the foreground's). A link to a page that the output
        leaves out is dropped. In document mode the foreground's are added
        after the page's own annotations, and the background's are kept as they
        are.
    outline: Keep the background's outline (bookmarks) in a new document. Each
        item leads to the output page that shows its page; an item whose page
        is left out keeps its title only. Document mode keeps the outline as it
        is, and turning it off works with a new document only.
    info: Keep the background's document information (title, author, ...) and
        XMP metadata in a new document. In a new document the producer becomes
        vellix. Document mode keeps them as they are, and turning them off
        works with a new document only.
    optional_content: Keep the optional content (layers) of both inputs in a
        new document, so that hidden layers stay hidden. A new document gets
        the background's /OCProperties with the foreground's groups joined to
        it. Document mode keeps the background's as they are and joins the
        foreground's groups to them; turning it off works with a new document
        only.
    text: Stamp this text instead of a foreground page (stamp BG OUT); \n
        starts a new line; variables {page} {pages} {page:06} {date}
        {date:%d.%m.%Y} {file}. The text is shaped with HarfBuzz in the font
        given; the font is embedded as a subset (a standard font is not, unless
        the background is PDF/A). {page} counts from --first-number; {{ and }}
        give a brace. A text stamp is drawn in document mode and in a new
        document (--new-document) alike.
    font: The text's font: one of the 14 standard fonts (Helvetica, Times-Bold,
        Courier, ...) or a TrueType/OpenType file; given again, a fallback for
        characters the first lacks (up to 4). Without it the text is set in
        Helvetica. A manifest gives the fonts of a job in one cell, separated
        by commas as a page selection's items are (quoted in a CSV manifest):
        "DejaVuSans.ttf, Lohit-Devanagari.ttf"; Python takes a list.
    font_size: The text's size in points (0 is 12).
    color: The text's colour: a name (red), #rrggbb, a grey from 0 (black) to
        1, rgb:R,G,B or cmyk:C,M,Y,K; black when not given.
    text_outline: Draw the text's outlines instead of filling it.
    align: The lines of a text of several lines.
    first_number: The number {page} shows on the first page stamped (Bates
        numbers). With --first-number 1001 and {page:06} the pages read 001001,
        001002, ...
    image: Stamp this PNG or JPEG image instead of a foreground page (stamp BG
        OUT), one image object shared by every page. Its natural size is one
        point a pixel. A PNG's transparency becomes a soft mask and its ICC
        profile an /ICCBased colour space (a gamma is ignored); a JPEG is shown
        upright as its EXIF orientation says.
    position: Where the stamp goes: centre (as by default), top, bottom-left,
        right, top-right, ... Measured on the page as it is displayed: on a
        page turned by /Rotate, top is the top it shows. A stamp in a corner
        touches both edges whatever its angle.
    offset: Then move the stamp X right and Y up, each in pt, mm, cm, in or %
        of the page.
    rotate: Turn the stamp DEG degrees counter-clockwise about its centre.
    diagonal: Turn the stamp along the page's diagonal, bottom left to top
        right.
    scale: The stamp's size: 50% (its larger side against the page's) or 0.5x
        (of its own).
    width: The stamp's width (120mm, 2in, 50%); alone it keeps the proportions.
    height: The stamp's height; with --width the stamp is stretched.
    tile: Repeat the stamp across the page, GAP apart (10mm, or 10mm,5mm; 0 for
        none).
    blend: The stamp's blend mode: multiply, screen, overlay, darken, ...
        (normal by default). multiply lets a watermark drawn over a page that
        paints a white background show through while the page's dark text stays
        dark.

    Returns a :class:`Result`.  Raises VellixError when the job fails,
    TypeError or ValueError (before anything is read) for a bad argument.
    """
    return _run(bg, fg, out, False, dict(document=document,
                incremental=incremental,underlay=underlay,opacity=opacity,
                pages=pages,fg_pages=fg_pages,repeat=repeat,fit=fit,
                compress=compress,recover_pages=recover_pages,
                encrypted=encrypted,password=password,fg_password=fg_password,
                decrypt=decrypt,strict=strict,annotations=annotations,
                links=links,outline=outline,info=info,
                optional_content=optional_content,text=text,font=font,
                font_size=font_size,color=color,text_outline=text_outline,
                align=align,first_number=first_number,image=image,
                position=position,offset=offset,rotate=rotate,
                diagonal=diagonal,scale=scale,width=width,height=height,
                tile=tile,blend=blend))


def stamp(bg: PathOrData, fg: PathOrData, out: OutPath = None, *,
          document: bool = True, incremental: bool = False,
          underlay: bool = False, opacity: float = 1.0,
          pages: Optional[str] = None, fg_pages: Optional[str] = None,
          fit: str = "shrink", compress: bool = True,
          recover_pages: bool = True, encrypted: bool = True,
          password: Optional[str] = None, fg_password: Optional[str] = None,
          decrypt: bool = False, strict: bool = False,
          annotations: bool = True, links: bool = True, outline: bool = True,
          info: bool = True, optional_content: bool = True,
          text: Optional[str] = None,
          font: Union[None, str, Sequence[str]] = None,
          font_size: float = 12.0, color: Optional[str] = None,
          text_outline: bool = False, align: str = "centre",
          first_number: Optional[str] = None, image: Optional[str] = None,
          position: Optional[str] = None, offset: Optional[str] = None,
          rotate: Optional[str] = None, diagonal: bool = False,
          scale: Optional[str] = None, width: Optional[str] = None,
          height: Optional[str] = None, tile: Optional[str] = None,
          blend: Optional[str] = None) -> Result:
    """Draws one foreground page on every background page.

    The stamp is the first page of ``fg_pages`` (the foreground's first page
    when None); the output has one page for each selected background page.

    bg, fg: each a path (str or os.PathLike) or the PDF's content (a bytes-like
        object).
    out: the output file, replaced only when the job succeeds; None gives the
        output as ``Result.data``.
    document: Write the background document itself with the foreground added to
        its pages, as by default; off (--new-document): a new document made of
        the pages' drawings. In document mode every page, form field, tag,
        link, layer, attachment and catalog entry of the background is kept;
        the foreground becomes a layer of the pages' own content, marked as an
        artifact in a tagged file, and merge pages past the background's last
        are added to it. A new document holds the pages' drawings only, with
        the annotations drawn, the links made again and the outline and
        document information carried over as the options below say; --exact
        implies it.
    incremental: Document mode only: write the background file's bytes
        unchanged, followed by an update with what the foreground changes, so
        that its signatures stay valid. Refused with --new-document and
        --exact, when the background's cross-reference data is damaged, and
        when OUT is the background's own file.
    underlay: Draw the foreground under the background instead of over it.
    opacity: The foreground's opacity, a number from 0 to 1. From 0.999 up the
        foreground is drawn opaque. Anything but a number from 0 to 1 (such as
        nan or 1.5) is refused rather than clamped, as it is most likely a
        typing mistake.
    pages: The background pages that get the foreground, all when not given:
        page numbers from 1, z for the last, ranges either way round
        (1-3,7,10-z); the other pages stay in place, but a new document has
        only the pages selected, in this order. A page named twice is stamped
        once in document mode, with the foreground page of its first place; a
        new document (--new-document, --exact) shows it twice. Items are
        separated by commas, with blanks allowed around them; z-1 is every
        page, last first. A selection that names a page the document does not
        have fails the job.
    fg_pages: The foreground pages to use; a stamp uses the first one named.
    fit: The foreground's size on each page: none (its own, centred), shrink
        (made smaller to fit, never larger; the default) or both (made to fit).
        Proportions are kept. With none a larger foreground page is cut at the
        page edge. A foreground page shown alone sets its page's size and is
        never scaled.
    compress: Compress the content streams and forms the output holds (Flate)
        and the other objects into object streams (PDF 1.5), as by default;
        off: stored as they are (PDF 1.4). In document mode the background's
        own streams are kept as they are stored, and an incremental update uses
        object streams only where the background's last cross-reference section
        is a stream.
    recover_pages: Take the pages of a page tree that cannot be walked, with a
        warning, as by default; off: such a file is refused. Page dictionaries
        written inline in /Kids are used as pages; else every object of /Type
        /Page, in the order of the file.
    encrypted: Open encrypted inputs (the empty user password first, then the
        one given), as by default; off: they are refused. The standard security
        handler, revisions 2 to 6 (RC4, AES-128, AES-256). Certificate
        encryption is refused. The library's C functions refuse encrypted
        files.
    password: The background's password, user or owner. The empty user password
        is tried first, so a file that any viewer opens without asking needs
        none. An AES-256 password is prepared with SASLprep.
    fg_password: The foreground's password, user or owner. The foreground's
        protection never carries over to the output.
    decrypt: Write the output unprotected; without it the output keeps an
        encrypted background's protection. Otherwise the output (in document
        mode and as a new document) has the background's /Encrypt dictionary
        and first /ID again, and what is written is encrypted with the
        background's key, so the output opens with the same passwords and
        carries the same permissions.
    strict: Fail the job when an input is damaged instead of warning. Damage is
        an object that cannot be read, a stream that does not decode, a page
        tree that miscounts its pages, a missing resource.
    annotations: Draw the annotations (form fields, comments, stamps) that the
        input pages show (document mode: the foreground's). Every annotation a
        viewer shows on a page used (not a hidden one, not a pop-up) is drawn
        as part of that page, as its appearance shows it; one without an
        appearance is not drawn, with a warning. In document mode the
        background's annotations stay on its pages as they are, interactive.
    links: Keep the pages' links to web addresses and to pages the output shows
        (document mode: the foreground's). A link to a page that the output
        leaves out is dropped. In document mode the foreground's are added
        after the page's own annotations, and the background's are kept as they
        are.
    outline: Keep the background's outline (bookmarks) in a new document. Each
        item leads to the output page that shows its page; an item whose page
        is left out keeps its title only. Document mode keeps the outline as it
        is, and turning it off works with a new document only.
    info: Keep the background's document information (title, author, ...) and
        XMP metadata in a new document. In a new document the producer becomes
        vellix. Document mode keeps them as they are, and turning them off
        works with a new document only.
    optional_content: Keep the optional content (layers) of both inputs in a
        new document, so that hidden layers stay hidden. A new document gets
        the background's /OCProperties with the foreground's groups joined to
        it. Document mode keeps the background's as they are and joins the
        foreground's groups to them; turning it off works with a new document
        only.
    text: Stamp this text instead of a foreground page (stamp BG OUT); \n
        starts a new line; variables {page} {pages} {page:06} {date}
        {date:%d.%m.%Y} {file}. The text is shaped with HarfBuzz in the font
        given; the font is embedded as a subset (a standard font is not, unless
        the background is PDF/A). {page} counts from --first-number; {{ and }}
        give a brace. A text stamp is drawn in document mode and in a new
        document (--new-document) alike.
    font: The text's font: one of the 14 standard fonts (Helvetica, Times-Bold,
        Courier, ...) or a TrueType/OpenType file; given again, a fallback for
        characters the first lacks (up to 4). Without it the text is set in
        Helvetica. A manifest gives the fonts of a job in one cell, separated
        by commas as a page selection's items are (quoted in a CSV manifest):
        "DejaVuSans.ttf, Lohit-Devanagari.ttf"; Python takes a list.
    font_size: The text's size in points (0 is 12).
    color: The text's colour: a name (red), #rrggbb, a grey from 0 (black) to
        1, rgb:R,G,B or cmyk:C,M,Y,K; black when not given.
    text_outline: Draw the text's outlines instead of filling it.
    align: The lines of a text of several lines.
    first_number: The number {page} shows on the first page stamped (Bates
        numbers). With --first-number 1001 and {page:06} the pages read 001001,
        001002, ...
    image: Stamp this PNG or JPEG image instead of a foreground page (stamp BG
        OUT), one image object shared by every page. Its natural size is one
        point a pixel. A PNG's transparency becomes a soft mask and its ICC
        profile an /ICCBased colour space (a gamma is ignored); a JPEG is shown
        upright as its EXIF orientation says.
    position: Where the stamp goes: centre (as by default), top, bottom-left,
        right, top-right, ... Measured on the page as it is displayed: on a
        page turned by /Rotate, top is the top it shows. A stamp in a corner
        touches both edges whatever its angle.
    offset: Then move the stamp X right and Y up, each in pt, mm, cm, in or %
        of the page.
    rotate: Turn the stamp DEG degrees counter-clockwise about its centre.
    diagonal: Turn the stamp along the page's diagonal, bottom left to top
        right.
    scale: The stamp's size: 50% (its larger side against the page's) or 0.5x
        (of its own).
    width: The stamp's width (120mm, 2in, 50%); alone it keeps the proportions.
    height: The stamp's height; with --width the stamp is stretched.
    tile: Repeat the stamp across the page, GAP apart (10mm, or 10mm,5mm; 0 for
        none).
    blend: The stamp's blend mode: multiply, screen, overlay, darken, ...
        (normal by default). multiply lets a watermark drawn over a page that
        paints a white background show through while the page's dark text stays
        dark.

    Returns a :class:`Result`.  Raises VellixError when the job fails,
    TypeError or ValueError (before anything is read) for a bad argument.
    """
    return _run(bg, fg, out, True, dict(document=document,
                incremental=incremental,underlay=underlay,opacity=opacity,
                pages=pages,fg_pages=fg_pages,fit=fit,compress=compress,
                recover_pages=recover_pages,encrypted=encrypted,
                password=password,fg_password=fg_password,decrypt=decrypt,
                strict=strict,annotations=annotations,links=links,
                outline=outline,info=info,optional_content=optional_content,
                text=text,font=font,font_size=font_size,color=color,
                text_outline=text_outline,align=align,
                first_number=first_number,image=image,position=position,
                offset=offset,rotate=rotate,diagonal=diagonal,scale=scale,
                width=width,height=height,tile=tile,blend=blend))
# END GENERATED: merge and stamp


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


def _job_from(job):
    """The keywords of _vellix.run for one item of run_many's jobs: a dict
    or a tuple (job, bg, fg, out[, options]).  TypeError or ValueError for
    one that describes no job; its options are checked by the core."""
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
    return _job_args(bg, fg, out, kind == "stamp", options)


class _ProgressLine:
    """Reports progress on stderr: on a terminal "vellix: 12 of 40 jobs
    done, 1 failed, 83.1 jobs/s, 0.3 s left" redrawn in place and ended with
    a line feed; elsewhere (a file, a pipe) the same text as a line of its
    own each time another tenth of the jobs is done, and at the end."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.monotonic()
        try:
            self.live = stream.isatty()
        except (AttributeError, ValueError, OSError):
            self.live = False
        self.shown = -1  # the tenth last written as a line

    def __call__(self, done, total, failed):
        elapsed = time.monotonic() - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        left = ", %.1f s left" % ((total - done) / rate) if done and rate else ""
        text = "vellix: %d of %d jobs done, %d failed, %.1f jobs/s%s" % (
            done, total, failed, rate, left)
        if self.live:
            self.stream.write("\r\033[K" + text + ("\n" if done == total else ""))
        else:
            tenth = 10 if done == total else (done * 10 // total if total else 10)
            if tenth == self.shown or (tenth == 0 and done < total):
                return
            self.shown = tenth
            self.stream.write(text + "\n")
        self.stream.flush()


def measure_text(text: str, *, font: Union[None, str, Sequence[str]] = None,
                 font_size: float = 12.0, align: str = "centre") -> tuple:
    """The (width, height) in points of the text stamp that `vellix stamp
    --text` would draw with these options: its lines' widest width and the
    first line's ascent to the last line's descent.  font is a standard
    font's name or a TrueType/OpenType file, or a list of them (fallbacks);
    Helvetica when None.  ValueError for a font that cannot be opened or a
    character no font has."""
    options = {"text": text, "font_size": float(font_size), "align": align}
    if font is not None:
        options["font"] = font
    return _vellix.measure_text(options)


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
    progress: True reports progress on stderr (a line redrawn in place on a
        terminal, else a line per tenth of the jobs); a callable is called as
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
    for (index, _), (ok, message, os_error, _, raw_warnings, data) in zip(prepared, raw):
        results[index] = JobResult(
            ok, "" if ok else (os.fsdecode(message) or "the job failed"),
            None if ok else os_error, _warnings_of(raw_warnings), data)
    return results  # type: ignore[return-value]
