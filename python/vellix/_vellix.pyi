"""The vellix job core as an extension module; the vellix package is its
interface (see vellix/__init__.py)."""

from typing import Any, Callable, List, Optional, Tuple

__version__: str
FIT_NONE: int
FIT_SHRINK: int
FIT_BOTH: int

def run(
    *,
    bg_path: Optional[bytes],
    bg_data: Optional[bytes],
    fg_path: Optional[bytes],
    fg_data: Optional[bytes],
    out_path: Optional[bytes],
    stamp: bool,
    underlay: bool,
    opacity: float,
    pages: Optional[bytes],
    fg_pages: Optional[bytes],
    repeat: bool,
    fit: int,
    compress: bool,
    strict: bool,
    annotations: bool,
    links: bool,
    outline: bool,
    info: bool,
) -> Tuple[bool, bytes, int, List[Tuple[int, bytes]], Optional[bytes]]:
    """Runs one job: (ok, message, os_error, warnings, data)."""
    ...

def run_many(
    jobs: List[Tuple[Any, ...]],
    *,
    workers: int,
    progress: Optional[Callable[[int, int, int], Any]] = None,
    interval: float = 0.1,
) -> List[Tuple[bool, bytes, int, List[Tuple[int, bytes]], Optional[bytes]]]:
    """Runs jobs, each a tuple of run()'s 14 arguments in their order, on
    `workers` threads: one result tuple per job, in order."""
    ...

def check_ranges(text: bytes) -> Optional[bytes]:
    """None when text is a valid page selection, else why it is not."""
    ...
