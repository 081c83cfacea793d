"""The vellix job core as an extension module; the vellix package is its
interface (see vellix/__init__.py)."""

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypedDict, Union

__version__: str

# The job's options, from the table of options (tools/gen_options.cpp writes
# this block; edit the table in src/job/options.cpp, not this).
# BEGIN GENERATED: options
class Options(TypedDict, total=False):
    """The job's options by their keywords, as run() takes them."""

    document: bool
    incremental: bool
    underlay: bool
    opacity: float
    pages: Optional[str]
    fg_pages: Optional[str]
    repeat: bool
    fit: str
    compress: bool
    recover_pages: bool
    encrypted: bool
    password: Optional[str]
    fg_password: Optional[str]
    decrypt: bool
    strict: bool
    annotations: bool
    links: bool
    outline: bool
    info: bool
    optional_content: bool
    text: Optional[str]
    font: Union[None, str, Sequence[str]]
    font_size: float
    color: Optional[str]
    text_outline: bool
    align: str
    first_number: Optional[str]
    image: Optional[str]
    position: Optional[str]
    offset: Optional[str]
    rotate: Optional[str]
    diagonal: bool
    scale: Optional[str]
    width: Optional[str]
    height: Optional[str]
    tile: Optional[str]
    blend: Optional[str]
# END GENERATED: options

JobOutcome = Tuple[bool, bytes, int, int, List[Tuple[int, bytes]], Optional[bytes]]

def run(
    *,
    bg_path: Optional[bytes],
    bg_data: Optional[bytes],
    fg_path: Optional[bytes],
    fg_data: Optional[bytes],
    out_path: Optional[bytes],
    stamp: bool,
    options: Optional[Options] = None,
) -> JobOutcome:
    """Runs one job: (ok, message, os_error, os_file, warnings, data)."""
    ...

def run_many(
    jobs: List[Dict[str, Any]],
    *,
    workers: int,
    progress: Optional[Callable[[int, int, int], Any]] = None,
    interval: float = 0.1,
) -> List[JobOutcome]:
    """Runs jobs, each a dict of run()'s keywords, on `workers` threads:
    one result tuple per job, in order."""
    ...

def options() -> List[Dict[str, Any]]:
    """The job's options: name, type, default, choices, help, detail."""
    ...

def check_ranges(text: bytes) -> Optional[bytes]:
    """None when text is a valid page selection, else why it is not."""
    ...

def measure_text(options: Dict[str, Any]) -> Tuple[float, float]:
    """(width, height) in points of the text stamp that options describe."""
    ...
