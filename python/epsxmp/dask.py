"""Scanning many EPS files on a Dask cluster, or with Dask's local schedulers.

    >>> import epsxmp.dask
    >>> frame = epsxmp.dask.scan("/archive")               # a folder and everything below it
    >>> frame = epsxmp.dask.scan("/archive/**/*.eps")      # or a glob, or a list of paths
    >>> frame = epsxmp.dask.scan_manifest("/archive/files.txt")   # or a file of paths
    >>> frame.compute()        # or, with a distributed.Client, on its workers

One row per packet, one per file without a packet and one per file that could not be scanned.
The files are listed where they are read: the client lists nothing but the folder a root or a
glob starts from; each folder is listed by a task on a worker (os.scandir, each entry measured
there), and the folders it finds are listed by further tasks. The workers read the files by the
same paths (a shared file system). Each partition is one call of epsxmp.scan_many over a run of
files of one folder (or of one chunk of a list), keyed by a digest of those files' names, sizes,
modification times and inodes as the listing found them: on a distributed.Client a later scan
of the same tree reuses every partition whose files did not change, as long as the cluster
still holds it (a frame of the earlier scan is alive), and scans the others.
"""

from __future__ import annotations

import bisect
import collections
import ctypes
import dataclasses
import errno
import fnmatch
import glob
import hashlib
import io
import os
import re
import secrets
import threading
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence, Union

import pandas as pd

import dask
import dask.dataframe as dd

from . import DEFAULT_BUFFER_KIB, DEFAULT_MAX_BYTES, FRAME_COLUMNS, PROPERTY_FRAME_COLUMNS, _native, scan_many

__all__ = [
    "COLUMNS",
    "PROPERTY_COLUMNS",
    "json_lines",
    "properties",
    "properties_wide",
    "scan",
    "scan_files",
    "scan_manifest",
    "to_parquet",
    "write_json_lines",
]

# The columns and dtypes of the frame (those of epsxmp.scan_many): packet_index, offset and
# length are NA and sha256 and packet None on the row of a file without packets or of a failed
# file; error and error_kind are None unless the file failed.
COLUMNS: dict[str, str] = dict(FRAME_COLUMNS)
PROPERTY_COLUMNS: dict[str, str] = {
    name: kind for name, kind in PROPERTY_FRAME_COLUMNS.items() if name not in FRAME_COLUMNS
}

DEFAULT_PARTITION_BYTES = 64 * 1024 * 1024
DEFAULT_PARTITION_FILES = 1000
DEFAULT_MANIFEST_CHUNK_BYTES = 1024 * 1024

Paths = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]


def _columns(properties: bool) -> dict[str, str]:
    return {**COLUMNS, **PROPERTY_COLUMNS} if properties else dict(COLUMNS)


def _path(value: Union[str, "os.PathLike[str]"]) -> str:
    path = os.fspath(value)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError(f"embedded null byte in {path!r}")
    return path


@dataclass(frozen=True)
class _Options:
    """What a partition's scan is asked for: part of every partition's key."""

    properties: bool
    with_bytes: bool
    max_bytes: Optional[int]
    buffer_kib: int
    threads: int
    categorical: bool
    # Files found by walking a tree: those without an EPS signature are left out, as the
    # command's -r leaves them out.
    walked: bool

    def token(self) -> str:
        return repr(
            (self.properties, self.with_bytes, self.max_bytes, self.buffer_kib, self.categorical, self.walked)
        )


# A file as its listing found it: (path, size, mtime in ns, inode); -1s when it could not be
# measured (its scan says why).
Entry = tuple[str, int, int, int]


@dataclass
class _Listing:
    """What a task found in one folder (or one chunk of a list): held where it was made."""

    files: list[Entry]
    folders: list[tuple[str, Optional[frozenset]]]  # subfolders to list, with their patterns
    error: Optional[str] = None  # the folder could not be listed
    where: str = ""  # the folder, as paths below it are named


@dataclass(frozen=True)
class _Group:
    """One partition's run of a listing's files."""

    start: int
    stop: int
    first: str
    last: str
    ordered: bool  # its paths are strictly increasing
    digest: str


@dataclass
class _Summary:
    """What the client learns of a listing: its partitions and subfolders, never its files."""

    groups: list[_Group]
    folders: list[tuple[str, Optional[frozenset]]]
    error: Optional[str]
    where: str


def _measure(path: str, entry: Optional[os.DirEntry] = None) -> Entry:
    try:
        info = entry.stat() if entry is not None else os.stat(path)
    except OSError:
        return (path, -1, -1, -1)
    return (path, info.st_size, info.st_mtime_ns, info.st_ino)


# Glob patterns are tuples of path components, matched on the workers as glob.glob matches
# them: "**" spans zero or more folders, and a name starting with "." matches only a component
# that starts with one. None: every file and folder (a root, walked as -r walks it).
def _hidden(name: str) -> bool:
    return name.startswith(".")


def _component_matches(component: str, name: str) -> bool:
    if component == "**":
        return not _hidden(name)
    if _hidden(name) and not component.startswith("."):
        return False
    return fnmatch.fnmatchcase(name, component)


def _expanded(patterns: frozenset) -> set[tuple[str, ...]]:
    """The patterns with each leading "**" also taken as no folder at all."""
    found: set[tuple[str, ...]] = set()
    stack = list(patterns)
    while stack:
        pattern = stack.pop()
        if pattern in found:
            continue
        found.add(pattern)
        if pattern[0] == "**" and len(pattern) > 1:
            stack.append(pattern[1:])
    return found


def _file_matches(patterns: Optional[frozenset], name: str) -> bool:
    if patterns is None:
        return True
    return any(len(p) == 1 and _component_matches(p[0], name) for p in _expanded(patterns))


def _folder_patterns(patterns: Optional[frozenset], name: str) -> Optional[frozenset]:
    """What is left to match below the subfolder name; empty: nothing there can match."""
    if patterns is None:
        return None
    left: set[tuple[str, ...]] = set()
    for p in _expanded(patterns):
        if p[0] == "**":
            if not _hidden(name):
                left.add(p)  # "**" goes on spanning folders
        elif len(p) > 1 and _component_matches(p[0], name):
            left.add(p[1:])
    return frozenset(left)


def _below(where: str, name: str, walked_as_root: bool) -> str:
    # A root's files are named as the command's -r names them (ROOT/NAME, the root's trailing
    # slashes dropped); a glob's as glob.glob names them.
    if walked_as_root:
        return where + "/" + name
    return os.path.join(where, name) if where else name


def _list_folder(where: str, patterns: Optional[frozenset]) -> _Listing:
    """The files of one folder that the patterns take, each measured, and its subfolders.
    Links to folders are not followed (no cycles), as -r does not follow them; only regular
    files (or links to them) are taken, so that a folder is never scanned as a file."""
    walked_as_root = patterns is None
    files: list[Entry] = []
    folders: list[tuple[str, Optional[frozenset]]] = []
    try:
        with os.scandir(where or os.curdir) as entries:
            found = list(entries)
    except OSError as refused:
        return _Listing([], [], refused.strerror or str(refused), where)
    for entry in found:
        path = _below(where, entry.name, walked_as_root)
        try:
            is_folder = entry.is_dir()
            is_link = entry.is_symlink()
            is_file = not is_folder and entry.is_file()
        except OSError:
            continue
        if is_folder:
            if not is_link:
                left = _folder_patterns(patterns, entry.name)
                if left is None or left:
                    folders.append((path, left))
        elif is_file and _file_matches(patterns, entry.name):
            files.append(_measure(path, entry))
    files.sort()
    folders.sort()
    return _Listing(files, folders, None, where)


def _measure_paths(paths: Sequence[str]) -> _Listing:
    """A chunk of a list of paths, each measured here, in the order given."""
    return _Listing([_measure(p) for p in paths], [], None, "")


def _read_manifest(manifest: str, start: int, stop: int) -> _Listing:
    """The paths of the lines of the manifest that begin in bytes start .. stop-1, one a line
    (a last line without its line feed counts), each measured here."""
    paths: list[str] = []
    with open(manifest, "rb") as lines:
        offset = start
        if start > 0:
            lines.seek(start - 1)
            if lines.read(1) != b"\n":
                offset += len(lines.readline())  # the line under way is the chunk before's
        while offset < stop:
            line = lines.readline()
            if not line:
                break
            where = offset
            offset += len(line)
            name = line[:-1] if line.endswith(b"\n") else line
            if b"\0" in name:
                raise ValueError(f"{manifest}: the line at byte {where} holds a NUL byte")
            paths.append(os.fsdecode(name))
    return _measure_paths(paths)


def _digest(files: Sequence[Entry], options_token: str) -> str:
    digest = hashlib.sha256(options_token.encode())
    for path, size, mtime, inode in files:
        digest.update(b"%s\0%d\0%d\0%d\n" % (os.fsencode(path), size, mtime, inode))
    return digest.hexdigest()[:32]


def _summarize(listing: _Listing, partition_files: int, partition_bytes: int, options_token: str) -> _Summary:
    """The listing's files cut into partitions of at most partition_files files and
    partition_bytes bytes (a larger file is one of its own), and cut where a subfolder's paths
    (or the row of a subfolder that cannot be listed) would sort between two files, so that
    sorted partitions never overlap."""
    files = listing.files
    cuts = sorted(c for folder, _ in listing.folders for c in (folder, folder + "/"))
    groups: list[_Group] = []
    start = 0
    size = 0
    cut = 0
    for i, (path, length, _, _) in enumerate(files):
        if i > start:
            while cut < len(cuts) and cuts[cut] <= files[i - 1][0]:
                cut += 1
            between = cut < len(cuts) and cuts[cut] < path
            if between or i - start >= partition_files or size + max(length, 0) > partition_bytes:
                groups.append(_group(files, start, i, options_token))
                start, size = i, 0
        size += max(length, 0)
    if start < len(files):
        groups.append(_group(files, start, len(files), options_token))
    return _Summary(groups, listing.folders, listing.error, listing.where)


def _group(files: list[Entry], start: int, stop: int, options_token: str) -> _Group:
    run = files[start:stop]
    ordered = all(run[i][0] < run[i + 1][0] for i in range(len(run) - 1))
    return _Group(start, stop, run[0][0], run[-1][0], ordered, _digest(run, options_token))


_SIGNATURES = (b"%!PS", b"\xc5\xd0\xd3\xc6")


def _signed(path: str) -> bool:
    """Whether the file starts as EPS does (PostScript's or the DOS EPS header's signature)."""
    try:
        with open(path, "rb") as file:
            return file.read(4) in _SIGNATURES
    except OSError:
        return False


def _finish(frame: pd.DataFrame, options: _Options) -> pd.DataFrame:
    """The partition as the frame holds it: indexed by file, walked files without an EPS
    signature left out, file a category where asked."""
    if options.walked and len(frame):
        # As -r: a file found in a folder that does not start as EPS (or whose first bytes
        # cannot be read) is not reported; one that does and is damaged is.
        suspect = frame["error_kind"].isin(["not_eps", "read"]) & frame["packet_index"].isna() & frame["type"].isna()
        if suspect.any():
            unsigned = {path for path in frame.loc[suspect, "file"] if not _signed(path)}
            if unsigned:
                frame = frame[~frame["file"].isin(unsigned)]
    frame = frame.set_axis(pd.Index(frame["file"].to_numpy(dtype=object), dtype=object), axis=0)
    if options.categorical:
        frame = frame.assign(file=frame["file"].astype("category"))
    return frame


def _scan_entries(files: Sequence[Entry], options: _Options) -> pd.DataFrame:
    frame = scan_many(
        [path for path, _, _, _ in files],
        threads=options.threads,
        properties=options.properties,
        with_bytes=options.with_bytes,
        max_bytes=options.max_bytes,
        buffer_kib=options.buffer_kib,
    )
    return _finish(frame, options)


def _scan_group(listing: _Listing, group: _Group, sorted_paths: bool, options: _Options) -> pd.DataFrame:
    """The scan of a partition's files from its listing (held, or made again)."""
    files = listing.files[group.start : group.stop]
    if sorted_paths and _digest(files, options.token()) != group.digest:
        # The listing was made again (the worker that held it was lost) and the folder had
        # changed since: the files now in the partition's stretch of names are scanned, so that
        # no file is in two partitions. (A list's paths are fixed: only their state changed.)
        names = [entry[0] for entry in listing.files]
        files = listing.files[bisect.bisect_left(names, group.first) : bisect.bisect_right(names, group.last)]
    return _scan_entries(files, options)


class _Lister:
    """A listing to make (a plain object, neither a tuple nor a dataclass, so that Dask takes
    it for neither a task nor a record to look into)."""

    __slots__ = ("function", "arguments")

    def __init__(self, function: Callable[..., _Listing], arguments: tuple) -> None:
        self.function = function
        self.arguments = arguments

    def __call__(self) -> _Listing:
        return self.function(*self.arguments)


# The listings this worker made, until each of their partitions was scanned here once:
# (the batch's name, the listing's place in it) -> [listing, partitions left to scan, the
# partitions cut from it (empty for a listing made again)]. A
# partition scanned on another worker (stolen, or scanned again after its worker was lost)
# makes its listing again there and holds it for the batch's other partitions. The bound (in
# files held) keeps a worker from holding the listings of scans that run elsewhere or were
# dropped before they ran; a listing dropped is made again when needed.
_HELD_LISTINGS: "collections.OrderedDict[tuple[str, int], list]" = collections.OrderedDict()
_HELD_FILES_LIMIT = 2_000_000
_held_files = 0
_held_lock = threading.Lock()


def _hold(name: tuple[str, int], listing: _Listing, partitions: int, cut: frozenset) -> None:
    global _held_files
    if partitions <= 0:
        return
    with _held_lock:
        if name in _HELD_LISTINGS:
            return
        _HELD_LISTINGS[name] = [listing, partitions, cut]
        _held_files += len(listing.files)
        while _held_files > _HELD_FILES_LIMIT and len(_HELD_LISTINGS) > 1:
            _, (dropped, _, _) = _HELD_LISTINGS.popitem(last=False)
            _held_files -= len(dropped.files)


def _take_held(name: tuple[str, int]) -> tuple[Optional[_Listing], frozenset]:
    """The listing held under name (counted as used by one more partition), and the partitions
    that were cut from it."""
    global _held_files
    with _held_lock:
        held = _HELD_LISTINGS.get(name)
        if held is None:
            return None, frozenset()
        held[1] -= 1
        if held[1] <= 0:
            del _HELD_LISTINGS[name]
            _held_files -= len(held[0].files)
        return held[0], held[2]


def _list_batch(
    batch: str, tasks: Sequence[_Lister], partition_files: int, partition_bytes: int, options_token: str
) -> list[_Summary]:
    """Makes a batch of listings (many small folders cost one task) and returns their
    summaries, small, for the client; the listings stay on this worker for the scans."""
    summaries = []
    for place, lister in enumerate(tasks):
        listing = lister()
        summary = _summarize(listing, partition_files, partition_bytes, options_token)
        _hold((batch, place), listing, len(summary.groups), frozenset(summary.groups))
        summaries.append(summary)
    return summaries


def _scan_held(
    summaries: list[_Summary],
    batch: str,
    place: int,
    remake: _Lister,
    group: _Group,
    sorted_paths: bool,
    options: _Options,
) -> pd.DataFrame:
    """A partition's scan on a distributed cluster: from the listing held on this worker, else
    from the listing made again here. (The summaries are a dependency so that the scheduler
    runs the scan where the batch ran, and makes the batch again if it was lost.)"""
    listing, cut = _take_held((batch, place))
    if listing is None:
        listing = remake()
        _hold((batch, place), listing, len(summaries[place].groups) - 1, frozenset())
    if group not in cut:
        return _scan_group(listing, group, sorted_paths, options)
    # The group was cut from this very listing (the same files, by its digest): no check.
    return _scan_entries(listing.files[group.start : group.stop], options)


def _failed_folder(where: str, reason: str, options: _Options) -> pd.DataFrame:
    """The row of a folder that could not be listed, as the command reports it."""
    frame = pd.DataFrame({"file": [where], "error": [reason], "error_kind": ["open"]})
    frame = frame.reindex(columns=list(_columns(options.properties))).astype(_columns(options.properties))
    return _finish(frame, dataclasses.replace(options, walked=False))


def _meta(options: _Options) -> pd.DataFrame:
    empty = pd.DataFrame({name: pd.Series(dtype=kind) for name, kind in _columns(options.properties).items()})
    meta = _finish(empty, options)
    if options.categorical:
        meta = dd.utils.clear_known_categories(meta, cols=["file"])
    return meta


def _label(text: str) -> str:
    """A readable piece of a key: the end of a folder's name, in plain characters."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]+", "_", text.rstrip("/"))[-40:]
    return cleaned.strip("_") or "top"


def _distributed_client() -> Any:
    """The distributed.Client that computes the frame, or None for Dask's local schedulers."""
    scheduler = dask.base.get_scheduler()
    owner = getattr(scheduler, "__self__", None)
    try:
        import distributed
    except ImportError:
        return None
    return owner if isinstance(owner, distributed.Client) else None


# A listing to make: the function, its arguments, and the label of its partitions' keys.
_Task = tuple[Callable[..., _Listing], tuple, str]


@dataclass
class _Part:
    order: tuple  # where the partition goes: its first path (walks) or its place in the list
    first: str
    last: str
    ordered: bool
    data: Any  # a distributed.Future, a Delayed, or the frame itself


def _build(
    listings: Sequence[_Task], options: _Options, partition_files: int, partition_bytes: int, sort_by_path: bool
) -> tuple[list[_Part], list[_Summary], list[Any]]:
    """Makes the listings (and those of the folders they find) and a partition of each run of
    files: on a distributed.Client, every step runs on the workers, the listings stay there and
    each partition's scan is submitted as soon as its listing is known; else here, with a
    Delayed per partition. Returns the partitions, the listings' summaries and the listings'
    futures (none here), which the frame holds."""
    client = _distributed_client()
    token = options.token()
    parts: list[_Part] = []
    summaries: list[_Summary] = []

    def add_parts(summary: _Summary, label: str, place: tuple, submit: Callable[[_Group, str], Any]) -> None:
        summaries.append(summary)
        if summary.error is not None:
            failed = _failed_folder(summary.where, summary.error, options)
            parts.append(_Part((summary.where,), summary.where, summary.where, True, dask.delayed(failed, pure=True)))
        for number, group in enumerate(summary.groups):
            key = f"epsxmp-scan-{label}-{group.digest}"
            order = (group.first,) if sort_by_path else place + (number,)
            parts.append(_Part(order, group.first, group.last, group.ordered, submit(group, key)))

    if client is None:
        queue: list[tuple[_Task, tuple]] = [(task, (i,)) for i, task in enumerate(listings)]
        while queue:
            (function, arguments, label), place = queue.pop()
            listing = function(*arguments)
            summary = _summarize(listing, partition_files, partition_bytes, token)
            files = listing.files

            def local(group: _Group, key: str, files: list[Entry] = files) -> Any:
                return dask.delayed(_scan_entries, pure=True)(files[group.start : group.stop], options, dask_key_name=key)

            add_parts(summary, label, place, local)
            queue += [((_list_folder, (folder, patterns), _label(folder)), place + (n,)) for n, (folder, patterns) in enumerate(summary.folders)]
        return parts, summaries, []

    from distributed import as_completed

    run = uuid.uuid4().hex[:12]
    made: dict[str, tuple[Any, list[tuple[_Task, tuple]], str]] = {}
    listings_made: list[Any] = []
    waiting = as_completed()
    count = 0
    workers = max(1, len(client.scheduler_info().get("workers", {})))

    def start(batch: list[tuple[_Task, tuple]]) -> None:
        nonlocal count
        count += 1
        # A batch's listings are made afresh by every scan (its key is this run's); their
        # summaries, small, come to the client, and the files stay on the worker.
        key = f"epsxmp-list-{batch[0][0][2]}-{run}-{count}"
        # Where the worker holds the batch's listings: a name that is no key of the graph (a
        # task's argument that is a key stands for that key's result).
        held = f"{run}/{count}"
        tasks = [_Lister(function, arguments) for (function, arguments, _), _ in batch]
        summaries_future = client.submit(
            _list_batch, held, tasks, partition_files, partition_bytes, token, key=key, pure=False, priority=1
        )
        made[key] = (summaries_future, batch, held)
        listings_made.append(summaries_future)
        waiting.add(summaries_future)

    def start_all(pending: list[tuple[_Task, tuple]]) -> None:
        # Enough batches to keep every worker busy twice over, each of at most 64 listings, so
        # that a tree of many small folders costs few tasks and few round trips.
        size = max(1, min(64, -(-len(pending) // (2 * workers))))
        for i in range(0, len(pending), size):
            start(pending[i : i + size])

    start_all([(task, (i,)) for i, task in enumerate(listings)])
    for done in waiting:
        summaries_future, batch, held = made.pop(done.key)
        found: list[tuple[_Task, tuple]] = []
        scans: list[tuple[int, str, int, _Lister, _Group]] = []
        for number, (summary, ((function, arguments, label), place)) in enumerate(zip(done.result(), batch)):

            def remote(group: _Group, key: str, number: int = number, remake: _Lister = _Lister(function, arguments)) -> Any:
                scans.append((len(parts), key, number, remake, group))
                return None  # the future, once the batch's scans are submitted

            add_parts(summary, label, place, remote)
            found += [((_list_folder, (folder, patterns), _label(folder)), place + (n,)) for n, (folder, patterns) in enumerate(summary.folders)]
        if scans:
            # The batch's scans in one submission (one message to the scheduler, not one a
            # partition). A key the cluster holds already (an earlier scan's partition of the
            # same files) is the same future: nothing is scanned again.
            count_scans = len(scans)
            futures = client.map(
                _scan_held,
                [summaries_future] * count_scans,
                [held] * count_scans,
                [number for _, _, number, _, _ in scans],
                [remake for _, _, _, remake, _ in scans],
                [group for _, _, _, _, group in scans],
                [sort_by_path] * count_scans,
                [options] * count_scans,
                key=[key for _, key, _, _, _ in scans],
            )
            for (where, _, _, _, _), future in zip(scans, futures):
                parts[where].data = future
        if found:
            start_all(found)
    return parts, summaries, listings_made


def _frame(parts: list[_Part], options: _Options, listings: Sequence[Any] = ()) -> dd.DataFrame:
    """The frame of the partitions, in order. It holds the listings' futures in a layer of its
    graph that no partition needs (so a computation culls it and nothing is moved): while the
    frame, or one made from it, lives, the cluster keeps each listing, so that a partition lost
    with a worker is scanned again from its listing. (distributed 2022.12 queues the scans of a
    folder as root tasks, and a root task whose released dependency was lost waits for ever.)"""
    meta = _meta(options)
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    parts.sort(key=lambda part: part.order)
    known = all(p.ordered for p in parts) and all(a.last < b.first for a, b in zip(parts, parts[1:]))
    divisions = tuple(p.first for p in parts) + (parts[-1].last,) if known else None
    frame = dd.from_delayed([p.data for p in parts], meta=meta, divisions=divisions, prefix="epsxmp-scan", verify_meta=False)
    assert isinstance(frame, dd.DataFrame)
    if not listings:
        return frame
    from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

    held = f"epsxmp-listings-{frame._name}"
    graph = frame.__dask_graph__()
    layers = {**graph.layers, held: MaterializedLayer({(held, i): future for i, future in enumerate(listings)})}
    dependencies: dict[str, set] = {**graph.dependencies, held: set()}
    kept = dd.core.new_dd_object(HighLevelGraph(layers, dependencies), frame._name, meta, frame.divisions)
    assert isinstance(kept, dd.DataFrame)
    return kept


def _glob_split(pattern: str) -> tuple[str, tuple[str, ...]]:
    """The folder a glob starts from (its components up to the first with a wildcard), listed
    by the first task, and the components left to match on the workers."""
    components = pattern.split("/")
    first = next(i for i, c in enumerate(components) if glob.has_magic(c))
    folder = "/".join(components[:first]) or ("/" if pattern.startswith("/") else "")
    return folder, tuple(c for c in components[first:] if c)


def _options(
    properties: bool, with_bytes: bool, max_bytes: Optional[int], buffer_kib: int, threads: int, categorical: bool, walked: bool
) -> _Options:
    if isinstance(max_bytes, bool) or (max_bytes is not None and (not isinstance(max_bytes, int) or max_bytes < 0)):
        raise ValueError(f"max_bytes must be a number of bytes (0 or more) or None, not {max_bytes!r}")
    return _Options(bool(properties), bool(with_bytes), max_bytes, buffer_kib, threads, bool(categorical), walked)


def _check_counts(**counts: int) -> None:
    for name, value in counts.items():
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"{name} must be 1 or more, not {value!r}")


def scan(
    source: Paths,
    properties: bool = False,
    *,
    with_bytes: bool = True,
    buffer_kib: int = DEFAULT_BUFFER_KIB,
    partition_bytes: int = DEFAULT_PARTITION_BYTES,
    partition_files: int = DEFAULT_PARTITION_FILES,
    max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
    categorical: bool = False,
    threads: int = 1,
) -> dd.DataFrame:
    """A frame of every packet of the files of source: a folder (every file below it, as the
    command's -r finds them), a glob (``**`` spans folders), one path, or an iterable of paths.

    Columns: ``COLUMNS`` (and in property mode ``PROPERTY_COLUMNS``); the index holds each
    row's file. The rows of a folder or a glob come sorted by file, with known divisions; those
    of a list in its order (with known divisions when it is sorted). A folder's files that do
    not start as EPS are left out, as -r leaves them out; listed paths are each reported.

    partition_files and partition_bytes bound each partition (a larger file is one of its own);
    max_bytes bounds the packet bytes a partition holds, the rows beyond having ``packet`` None
    and ``withheld`` True (None: no limit); with_bytes=False leaves every packet's bytes out
    (offsets, lengths and digests stay). categorical=True makes ``file`` a category. threads:
    the scanner's threads in each partition's scan (0: the CPUs of the worker).

    On a distributed.Client the listing runs on the workers before scan() returns, and each
    partition's scan starts as soon as its folder is listed; a partition stays on the cluster
    while a frame holds it, and a later scan of files that did not change is given it again.
    With Dask's local schedulers the folders are listed here and the frame computes lazily.
    A path that exists is that file, whatever characters its name holds; a glob that matches
    nothing raises FileNotFoundError."""
    _check_counts(partition_files=partition_files, partition_bytes=partition_bytes)
    if isinstance(source, (str, bytes, os.PathLike)):
        given = _path(source)
        if os.path.isdir(given):
            root = given.rstrip("/") or "/"
            options = _options(properties, with_bytes, max_bytes, buffer_kib, threads, categorical, True)
            parts, _, listings = _build([(_list_folder, (root, None), _label(root))], options, partition_files, partition_bytes, True)
            return _frame(parts, options, listings)
        if os.path.lexists(given) or not glob.has_magic(given):
            source = [given]
        else:
            folder, pattern = _glob_split(given)
            options = _options(properties, with_bytes, max_bytes, buffer_kib, threads, categorical, True)
            task = (_list_folder, (folder, frozenset([pattern])), _label(folder))
            parts, summaries, listings = _build([task], options, partition_files, partition_bytes, True)
            if not parts or summaries[0].error is not None:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", given)
            return _frame(parts, options, listings)
    paths = [_path(p) for p in source]
    options = _options(properties, with_bytes, max_bytes, buffer_kib, threads, categorical, False)
    chunks = [paths[i : i + partition_files] for i in range(0, len(paths), partition_files)]
    tasks = [(_measure_paths, (chunk,), f"list{n}") for n, chunk in enumerate(chunks)]
    parts, _, listings = _build(tasks, options, partition_files, partition_bytes, False)
    return _frame(parts, options, listings)


def scan_manifest(
    manifest: Union[str, "os.PathLike[str]"],
    properties: bool = False,
    *,
    chunk_bytes: int = DEFAULT_MANIFEST_CHUNK_BYTES,
    with_bytes: bool = True,
    buffer_kib: int = DEFAULT_BUFFER_KIB,
    partition_bytes: int = DEFAULT_PARTITION_BYTES,
    partition_files: int = DEFAULT_PARTITION_FILES,
    max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
    categorical: bool = False,
    threads: int = 1,
) -> dd.DataFrame:
    """The frame of scan() for the files a manifest names, one path a line, as the command's
    --files-from reads them: the client measures the manifest alone, and each task reads the
    lines that begin in its chunk_bytes of it on its worker (the manifest sits where the
    workers read it), then measures and scans those files. The rows come in the manifest's
    order, with known divisions when its paths are sorted."""
    _check_counts(partition_files=partition_files, partition_bytes=partition_bytes, chunk_bytes=chunk_bytes)
    path = _path(manifest)
    size = os.stat(path).st_size
    options = _options(properties, with_bytes, max_bytes, buffer_kib, threads, categorical, False)
    label = _label(os.path.basename(path))
    tasks = [(_read_manifest, (path, start, min(start + chunk_bytes, size)), f"{label}-{start}") for start in range(0, size, chunk_bytes)]
    parts, _, listings = _build(tasks, options, partition_files, partition_bytes, False)
    return _frame(parts, options, listings)


def scan_files(
    paths: Sequence[str], properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB, max_bytes: Optional[int] = DEFAULT_MAX_BYTES
) -> pd.DataFrame:
    """The rows of scan() for these files, scanned here in one batch (epsxmp.scan_many),
    holding at most max_bytes of packet bytes in all (None: no limit)."""
    return scan_many([_path(p) for p in paths], properties=properties, buffer_kib=buffer_kib, max_bytes=max_bytes)


_records_lib: Optional[ctypes.CDLL] = None


def _records_library() -> ctypes.CDLL:
    """The scanning library, loaded at the first records written in this process."""
    global _records_lib
    if _records_lib is None:
        _records_lib = _native.load()
    return _records_lib


def _record(pointer: Optional[int]) -> str:
    """A record the library wrote, released once read."""
    if not pointer:
        raise MemoryError("out of memory")
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        _records_library().EpsxmpRecordFree(pointer)


def _raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _packet_record(row: dict, properties: bool) -> _native.PacketRecord:
    record = _native.PacketRecord()
    record.index = int(row["packet_index"])
    record.offset = int(row["offset"])
    record.length = int(row["length"])
    record.sha256 = row["sha256"].encode("ascii")
    record.noBeginLine = 0 if row["begin_line"] is pd.NA or row["begin_line"] else 1
    if properties:
        error = row["properties_error"]
        record.propertyStatus = _native.PROPERTIES_PARSED if error is None else _native.PROPERTIES_NOT_XMP
        record.propertyError = None if error is None else _raw(error)
        leaves = row["properties"] or []
        array = (_native.PropertyRecord * len(leaves))(
            *(_native.PropertyRecord(_raw(p["schema"]), _raw(p["path"]), _raw(p["value"])) for p in leaves)
        )
        record.properties = ctypes.cast(array, ctypes.POINTER(_native.PropertyRecord))
        record.propertyCount = len(leaves)
        record._keep = array  # the leaves live as long as the record
    elif row["packet"] is not None:
        data = bytes(row["packet"])
        record.bytes = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p)
        record._keep = data
    return record


def json_lines(frame: pd.DataFrame) -> str:
    """The rows as the epsxmp command's --json records, one a line, written by the scanning
    library with the command's own code (epsxmp-records.schema.json describes them): a record
    per packet, then a file's record when it had no packet or its scan was cut at 4 GiB, or a
    failed file's record, after the packets found before the failure. A packet that came
    without its bytes has "withheld": true in place of its text. Warnings are not records: the
    frame's warning column holds them, as the command's standard error does."""
    lib = _records_library()
    properties = "properties" in frame.columns
    lines = []
    rows = frame.to_dict("records")
    found = 0  # packets of the file so far
    for i, row in enumerate(rows):
        last_of_file = i + 1 == len(rows) or rows[i + 1]["file"] != row["file"]
        name = os.fsencode(str(row["file"]))
        kind = 0 if row["type"] is pd.NA else int(row["type"])
        if row["packet_index"] is not pd.NA:
            found += 1
            lines.append(_record(lib.EpsxmpPacketRecord(name, kind, ctypes.byref(_packet_record(row, properties)))))
        if last_of_file:
            if row["error"] is not None:
                lines.append(_record(lib.EpsxmpFailureRecord(name, kind, _raw(row["error"]), found)))
            else:
                scanned = 0 if row["scanned_bytes"] is pd.NA else int(row["scanned_bytes"])
                lines.append(_record(lib.EpsxmpFileRecord(name, kind, found, scanned)))
            found = 0
    return "".join(lines)


# The names a writer gives its files: the parts, and a part's file while it is written (when the
# file system cannot make it unnamed).
_PART_NAME = re.compile(r"part-\d{5,}\.(jsonl|parquet)\Z")
_PART_IN_PROGRESS = re.compile(r"\.part-\d{5,}\.(jsonl|parquet)\.[0-9a-f]+\.tmp\Z")


def _new_name_beside(path: str, open_it: bool) -> tuple[str, Optional[int]]:
    """A name beside path that nothing holds: created here (O_EXCL, so no link is followed and
    nothing is replaced) when open_it, else only chosen."""
    folder, name = os.path.split(path)
    while True:
        candidate = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        if not open_it:
            return candidate, None
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            return candidate, os.open(candidate, flags, 0o666)
        except FileExistsError:
            continue


def _write_whole(data: bytes, path: str) -> str:
    """Writes data in full under a name of its own, then gives it path's name: a reader never
    sees half a part, and a link placed at the part's name is replaced, never followed."""
    folder = os.path.dirname(path) or "."
    named: Optional[str] = None
    try:
        # An unnamed file leaves nothing behind if the worker is killed while it writes.
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as refused:
        if refused.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            raise
        named, opened = _new_name_beside(path, open_it=True)
        assert opened is not None
        fd = opened
    try:
        view = memoryview(data)
        while view:
            wrote = os.write(fd, view)
            if wrote == 0:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
            view = view[wrote:]
        while named is None:
            candidate, _ = _new_name_beside(path, open_it=False)
            # Through a directory descriptor, so that the link to the open file is followed
            # (linkat with AT_SYMLINK_FOLLOW; a plain link() would link the /proc link itself).
            descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.link(str(fd), candidate, src_dir_fd=descriptors, follow_symlinks=True)
            except FileExistsError:
                continue
            finally:
                os.close(descriptors)
            named = candidate
        os.replace(named, path)
        named = None
    finally:
        os.close(fd)
        if named is not None:
            os.unlink(named)
    return path


def _write_part(part: pd.DataFrame, path: str) -> str:
    """One partition's JSON Lines, written whole (see _write_whole)."""
    return _write_whole(json_lines(part).encode("utf-8"), path)


def _write_parquet_part(part: pd.DataFrame, path: str, engine: str) -> str:
    buffer = io.BytesIO()
    part.reset_index(drop=True).to_parquet(buffer, engine=engine, index=False)
    return _write_whole(buffer.getvalue(), path)


def _frame_of(frame_or_source: Union[dd.DataFrame, Paths], scan_options: dict) -> dd.DataFrame:
    if isinstance(frame_or_source, dd.DataFrame):
        if scan_options:
            raise TypeError(f"scan options ({', '.join(sorted(scan_options))}) are for a source, not a frame")
        return frame_or_source
    return scan(frame_or_source, **scan_options)


def _empty_folder(folder: str, overwrite: bool) -> None:
    """Refuses a folder that holds anything unless overwrite, which removes the parts a writer
    left there (its part-NNNNN files and unfinished files, nothing else)."""
    os.makedirs(folder, exist_ok=True)
    held = sorted(os.listdir(folder))
    if held and not overwrite:
        raise FileExistsError(
            errno.EEXIST, f"is not empty (it holds {held[0]}{' ...' if len(held) > 1 else ''}); overwrite=True replaces the parts of an earlier run", folder
        )
    for name in held:
        if _PART_NAME.match(name) or _PART_IN_PROGRESS.match(name):
            os.unlink(os.path.join(folder, name))  # a link goes, not what it names


def _write_parts(frame: dd.DataFrame, folder: str, suffix: str, write: Callable[..., str], *arguments: Any) -> list[str]:
    parts = frame.to_delayed()
    paths = [os.path.join(folder, f"part-{i:05d}.{suffix}") for i in range(len(parts))]
    written = dask.compute(*[dask.delayed(write)(part, path, *arguments) for part, path in zip(parts, paths)])
    return list(written)


def write_json_lines(
    frame_or_source: Union[dd.DataFrame, Paths], folder: Union[str, "os.PathLike[str]"], *, overwrite: bool = False, **scan_options: Any
) -> list[str]:
    """Writes each partition to FOLDER/part-NNNNN.jsonl (see json_lines) where it is computed,
    on the workers of a cluster (so FOLDER must be shared with them), and returns the paths.
    frame_or_source: a frame of scan() or scan_manifest(), or what scan() takes (with its
    keyword arguments after folder).

    A folder that holds anything is refused (FileExistsError), so that no run's parts are read
    with another's; overwrite=True removes the parts of an earlier run first (part-NNNNN files
    and a writer's unfinished files, nothing else). Each part is written under a temporary name
    and renamed, so it appears whole or not at all."""
    folder = os.fspath(folder)
    _empty_folder(folder, overwrite)
    frame = _frame_of(frame_or_source, scan_options)
    return _write_parts(frame, folder, "jsonl", _write_part)


def _parquet_engine() -> str:
    for engine in ("pyarrow", "fastparquet"):
        try:
            __import__(engine)
        except ImportError:
            continue
        return engine
    raise ImportError(
        "to_parquet needs pyarrow or fastparquet, and neither is installed (Debian 12 packages neither);"
        " write_json_lines writes the same rows as the command's JSON records"
    )


def to_parquet(
    frame_or_source: Union[dd.DataFrame, Paths], folder: Union[str, "os.PathLike[str]"], *, overwrite: bool = False, **scan_options: Any
) -> list[str]:
    """Writes each partition to FOLDER/part-NNNNN.parquet where it is computed, with pyarrow
    or fastparquet (whichever is installed; ImportError when neither is), the frame's columns
    as they are (the file index left out: the file column holds it). The folder is treated as
    write_json_lines treats it, and each part likewise written whole, then renamed."""
    engine = _parquet_engine()
    folder = os.fspath(folder)
    _empty_folder(folder, overwrite)
    frame = _frame_of(frame_or_source, scan_options)
    return _write_parts(frame, folder, "parquet", _write_parquet_part, engine)


# The property views. A packet's properties are its leaves (schema, path, value); the language
# of a leaf is the value of its xml:lang qualifier ("dc:title[1]/?xml:lang"), which is a column
# of the leaf and not a row of its own.
_LANGUAGE = "/?xml:lang"
PROPERTY_VIEW_COLUMNS: dict[str, str] = {
    "file": "object",
    "packet_index": "Int64",
    "schema": "object",
    "path": "object",
    "value": "object",
    "language": "object",
}


def _property_rows(part: pd.DataFrame) -> pd.DataFrame:
    files: list[str] = []
    indices: list[int] = []
    schemas: list[str] = []
    paths: list[str] = []
    values: list[str] = []
    languages: list[Optional[str]] = []
    for file, index, leaves in zip(part["file"], part["packet_index"], part["properties"]):
        if not leaves:
            continue
        language = {leaf["path"][: -len(_LANGUAGE)]: leaf["value"] for leaf in leaves if leaf["path"].endswith(_LANGUAGE)}
        for leaf in leaves:
            if leaf["path"].endswith(_LANGUAGE):
                continue
            files.append(str(file))
            indices.append(int(index))
            schemas.append(leaf["schema"])
            paths.append(leaf["path"])
            values.append(leaf["value"])
            languages.append(language.get(leaf["path"]))
    view = pd.DataFrame(
        {"file": files, "packet_index": indices, "schema": schemas, "path": paths, "value": values, "language": languages},
        columns=list(PROPERTY_VIEW_COLUMNS),
    ).astype(PROPERTY_VIEW_COLUMNS)
    return view.set_axis(pd.Index(view["file"].to_numpy(dtype=object), dtype=object), axis=0)


def _property_frame(frame: dd.DataFrame) -> None:
    if "properties" not in frame.columns:
        raise ValueError("the frame has no properties: scan with properties=True")


def properties(frame: dd.DataFrame) -> dd.DataFrame:
    """One row per property of each packet of a property-mode frame: file, packet_index,
    schema (the namespace URI), path ("dc:title[1]"), value and language (its xml:lang
    qualifier's value, else None; the qualifier is no row of its own). Indexed and divided by
    file as the frame is."""
    _property_frame(frame)
    return frame.map_partitions(_property_rows, meta=_property_rows(frame._meta), enforce_metadata=False)


def _chosen_value(leaves: list[dict], name: str, language: dict[str, str]) -> Any:
    """exiftool's value of a property: a simple one's value; of an array, the x-default item
    of a language alternative, the only item, or the items' values as a list."""
    items: list[tuple[int, str, str]] = []
    for leaf in leaves:
        path = leaf["path"]
        if path == name:
            return leaf["value"]
        if path.startswith(name + "[") and path.endswith("]") and path[len(name) + 1 : -1].isdigit():
            items.append((int(path[len(name) + 1 : -1]), path, leaf["value"]))
    if not items:
        return None
    items.sort()
    for _, path, value in items:
        if language.get(path) == "x-default":
            return value
    return items[0][2] if len(items) == 1 else [value for _, _, value in items]


def _wide_rows(part: pd.DataFrame, names: tuple[str, ...]) -> pd.DataFrame:
    rows: dict[str, dict[str, Any]] = {}
    for file, leaves in zip(part["file"], part["properties"]):
        row = rows.setdefault(str(file), {})
        if not leaves:
            continue
        language = {leaf["path"][: -len(_LANGUAGE)]: leaf["value"] for leaf in leaves if leaf["path"].endswith(_LANGUAGE)}
        for name in names:
            if row.get(name) is None:  # the first packet that has it gives it
                row[name] = _chosen_value(leaves, name, language)
    view = pd.DataFrame(
        {"file": list(rows), **{name: [rows[f].get(name) for f in rows] for name in names}},  # type: ignore[misc]
        columns=["file", *names],
        dtype=object,
    )
    return view.set_axis(pd.Index(view["file"].to_numpy(dtype=object), dtype=object), axis=0)


def properties_wide(frame: dd.DataFrame, names: Sequence[str]) -> dd.DataFrame:
    """One row per file of a property-mode frame and a column per property named (as its path
    is written: "dc:title", "xmp:CreateDate"), exiftool's shape: the value of the first packet
    that has the property (an array's x-default item, only item, or items as a list), None
    where no packet has it. Indexed and divided by file as the frame is."""
    _property_frame(frame)
    chosen = tuple(names)
    if len(set(chosen)) != len(chosen) or "file" in chosen:
        raise ValueError(f"the property names must differ from each other and from 'file': {list(chosen)}")
    return frame.map_partitions(_wide_rows, chosen, meta=_wide_rows(frame._meta, chosen), enforce_metadata=False)
