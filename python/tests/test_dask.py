"""epsxmp.dask on Dask's local schedulers and on a real cluster of worker processes on the
loopback interface: every file of a generated tree in the result, exactly as the epsxmp command
reports it, whether the tree is given as a root, a glob, a manifest or a list of paths; a rescan
that scans only what changed; a worker killed in the middle of the scan; the JSON Lines parts
and the property views."""

from __future__ import annotations

import importlib.util
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import dask
import pandas as pd
import pytest

import epsxmp.dask
import eps_files
from conftest import (
    COMMAND,
    CORPUS,
    SAMPLES,
    edge_files,
    lines_by_file,
    packet,
    postscript,
    schema_valid_records,
    variety,
    write_files,
)

distributed = pytest.importorskip("distributed")

@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        # None still opens the dashboards on every interface: each is asked for on loopback.
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
    ) as cluster, distributed.Client(cluster) as connected:
        yield connected


def test_every_socket_of_the_cluster_listens_on_loopback_only(client) -> None:
    import psutil  # a dependency of distributed's, so always there beside it
    # The scheduler and the nannies run in this process; each worker in a process of its own.
    here = psutil.Process()
    workers = client.run(os.getpid)
    processes = {here.pid: here, **{p.pid: p for p in here.children(recursive=True)}}
    processes.update({pid: psutil.Process(pid) for pid in workers.values()})
    listening: dict[int, list[tuple[str, int]]] = {}
    for pid, process in processes.items():
        for sock in process.connections(kind="inet"):
            bound_udp = sock.type == socket.SOCK_DGRAM and not sock.raddr
            if sock.status == psutil.CONN_LISTEN or bound_udp:
                listening.setdefault(pid, []).append((sock.laddr.ip, sock.laddr.port))
    exposed = {pid: [a for a in addresses if a[0] != "127.0.0.1"] for pid, addresses in listening.items()}
    assert {pid: a for pid, a in exposed.items() if a} == {}
    # The check saw the cluster: the scheduler, every worker and a dashboard.
    ports = {port for addresses in listening.values() for _, port in addresses}
    scheduler_port = int(client.scheduler.address.rsplit(":", 1)[1])
    assert scheduler_port in ports
    assert all(int(address.rsplit(":", 1)[1]) in ports for address in workers)
    assert all(len(listening.get(pid, [])) >= 2 for pid in workers.values()), listening


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, dict[str, list[str]]]:
    """A few hundred files in nested folders, with what a walk must pass over among them
    (folders, one named like an EPS file; files that are not EPS; a file read fails in; links to
    a folder, to nothing and to a file; a pipe), and the command's -r --json records of it."""
    root = tmp_path_factory.mktemp("tree") / "archive"
    write_files(root, variety(20, seed=3))
    write_files(root / "a", variety(100, seed=1))
    write_files(root / "a" / "b", variety(40, seed=4))
    write_files(root / "a" / "b" / "c", variety(60, seed=2))
    # Names that sort between a folder's name and the paths below it.
    write_files(root / "a", [("b-1.eps", postscript([packet("b-1")])), ("b0.eps", postscript([packet("b0")]))])
    write_files(root / "d", variety(60, seed=5) + edge_files())
    write_files(root / "d" / "x.eps", [("inside.eps", postscript([packet("inside")]))])
    (root / "d" / "empty").mkdir()
    (root / "notes.txt").write_text("not EPS\n")
    (root / "d" / "data.bin").write_bytes(bytes(range(256)))
    (root / "a" / "mem.eps").symlink_to("/proc/self/mem")  # its first read fails
    locked = write_files(root / "a", [("locked.eps", postscript([packet("locked")]))])[0]
    locked.chmod(0)  # unreadable unless the tests run as root, for the command as for the scan
    (root / "d" / "link").symlink_to(root / "a")
    (root / "d" / "broken.eps").symlink_to(root / "missing.eps")
    (root / "d" / "alias.eps").symlink_to(root / "f0000.eps")
    os.mkfifo(root / "d" / "pipe.eps")
    done = subprocess.run([str(COMMAND), "-r", "--json", str(root)], capture_output=True, check=False)
    assert done.returncode in (0, 1), done.stderr.decode(errors="replace")
    expected = lines_by_file(done.stdout.decode("utf-8"))
    assert len(expected) > 250 and str(root / "a" / "b" / "c" / "f0007.eps") in expected
    return root, expected


def tree_frame(form: str, root: Path, expected: dict[str, list[str]], folder: Path):
    if form == "root":
        return epsxmp.dask.scan(str(root), partition_files=16)
    if form == "glob":
        return epsxmp.dask.scan(str(root / "**" / "*"), partition_files=16)
    if form == "manifest":
        # In the command's order (each folder's files, then its subfolders): not sorted.
        manifest = folder / "files.txt"
        manifest.write_bytes(b"".join(os.fsencode(name) + b"\n" for name in expected))
        return epsxmp.dask.scan_manifest(manifest, chunk_bytes=1000, partition_files=16)
    return epsxmp.dask.scan(sorted(expected), partition_files=16)


class ClientLooks:
    """The paths below a folder that this process stats or lists while it watches."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch, below: Path) -> None:
        self.seen: list[str] = []
        prefix = str(below) + "/"
        for name in ("stat", "lstat", "scandir", "listdir"):
            real = getattr(os, name)

            def watched(path=".", *args, _real=real, **kwargs):
                if isinstance(path, (str, os.PathLike)) and os.fspath(path).startswith(prefix):
                    self.seen.append(os.fspath(path))
                return _real(path, *args, **kwargs)

            monkeypatch.setattr(os, name, watched)


@pytest.mark.parametrize("form", ["root", "glob", "manifest", "paths"])
def test_a_tree_gives_the_command_records_in_every_form(tree, client, tmp_path: Path, monkeypatch, form: str) -> None:
    root, expected = tree
    looks = ClientLooks(monkeypatch, root)
    frame = tree_frame(form, root, expected, tmp_path)
    monkeypatch.undo()
    # The client looked at the root (or the glob's folder) alone: the workers listed and measured the files.
    assert set(looks.seen) <= {str(root) + "/", str(root / "**" / "*")}, looks.seen[:5]
    result = frame.compute()
    assert lines_by_file(epsxmp.dask.json_lines(result)) == expected
    # The graph names partitions, not files: no path is in it but those that bound partitions.
    import cloudpickle  # type: ignore[import]  # distributed's, for the graph's functions

    graph = cloudpickle.dumps(dict(frame.__dask_graph__()))
    named = {name for name in expected if os.fsencode(name) in graph}
    assert form == "paths" or not named, sorted(named)[:3]
    if form == "manifest":
        assert not frame.known_divisions
        assert list(dict.fromkeys(result["file"])) == list(expected)  # the manifest's order
    else:
        assert frame.known_divisions and frame.npartitions > 6
        files = list(result["file"])
        assert files == sorted(files) and list(result.index) == files
        parts = dask.compute(*frame.to_delayed())
        for i, part in enumerate(parts):
            low, high = frame.divisions[i], frame.divisions[i + 1]
            assert all(low <= name <= high for name in part.index)
            assert i + 1 == len(parts) or all(name < high for name in part.index)
    written = epsxmp.dask.write_json_lines(frame, tmp_path / "out")
    text = "".join(Path(part).read_text(encoding="utf-8") for part in written)
    schema_valid_records(text)
    assert lines_by_file(text) == expected


@pytest.mark.parametrize("scheduler", ["synchronous", "threads", "processes"])
def test_local_schedulers_give_the_command_records(tree, scheduler: str) -> None:
    root, expected = tree
    with dask.config.set(scheduler=scheduler):
        frame = epsxmp.dask.scan(str(root / "a"), partition_files=40)
        result = frame.compute()
    below_a = {name: lines for name, lines in expected.items() if name.startswith(str(root / "a") + "/")}
    assert frame.known_divisions
    assert lines_by_file(epsxmp.dask.json_lines(result)) == below_a


def scan_keys(frame) -> set[str]:
    """The keys of the partitions' scans that the frame holds on the cluster."""
    futures = [v for v in frame.__dask_graph__().values() if isinstance(v, distributed.Future)]
    return {f.key for f in futures if f.key.startswith("epsxmp-scan-")}


def test_a_rescan_scans_only_the_partition_whose_file_changed(client, tmp_path: Path) -> None:
    root = tmp_path / "kept"
    for folder in ("one", "two", "three"):
        write_files(root / folder, [(f"{n}.eps", postscript([packet(f"{folder} {n}")])) for n in range(4)])
    first = epsxmp.dask.scan(str(root), partition_files=2)
    assert len(first.compute()) == 12 and len(scan_keys(first)) == 6
    changed = root / "two" / "3.eps"
    changed.write_bytes(postscript([packet("changed"), packet("and grown")]))
    with distributed.get_task_stream(client) as tasks:
        second = epsxmp.dask.scan(str(root), partition_files=2)
        result = second.compute()
    scanned = {task["key"] for task in tasks.data if str(task["key"]).startswith("epsxmp-scan-")}
    # One partition is new, and it alone was scanned; the five others are the first scan's.
    assert len(scan_keys(first) & scan_keys(second)) == 5
    assert scanned == scan_keys(second) - scan_keys(first)
    assert len(scanned) == 1 and "two" in next(iter(scanned))
    done = subprocess.run([str(COMMAND), "-r", "--json", str(root)], capture_output=True, check=True)
    assert lines_by_file(epsxmp.dask.json_lines(result)) == lines_by_file(done.stdout.decode())
    del first


def test_a_worker_killed_during_the_scan_loses_nothing(tree, client) -> None:
    root, expected = tree
    pids = client.run(os.getpid)
    # One file per partition: many tasks, so that a worker holds results while others are
    # still to scan; the frame holds every partition, so what the killed worker held exists
    # nowhere else.
    with distributed.get_task_stream(client) as tasks:
        frame = epsxmp.dask.scan(str(root), partition_files=1)
        futures = [v for v in frame.__dask_graph__().values() if isinstance(v, distributed.Future)]
        victim = None
        held = 0
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline and not all(f.done() for f in futures):
            for worker, keys in client.has_what().items():
                scans = [k for k in keys if str(k).startswith("epsxmp-scan-")]
                if len(scans) >= 10 and worker in pids:
                    victim, held = worker, len(scans)
                    break
            else:
                time.sleep(0.002)
        assert victim is not None and not all(f.done() for f in futures), "the scan ended before a worker held results"
        os.kill(pids[victim], signal.SIGKILL)
        result = client.compute(frame).result(timeout=120)
    assert lines_by_file(epsxmp.dask.json_lines(result)) == expected
    assert not result.reset_index(drop=True).duplicated(subset=["file", "packet_index"]).any()
    # What the killed worker held was scanned again elsewhere.
    scans = [task for task in tasks.data if str(task["key"]).startswith("epsxmp-scan-")]
    assert len(scans) >= frame.npartitions + held
    assert victim not in client.run(os.getpid)


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_json_lines_written_on_the_workers_are_the_command_records(tree, client, tmp_path: Path, properties: bool) -> None:
    root, _ = tree
    corpus = sorted(p for p in CORPUS.iterdir() if p.is_file())
    paths = sorted((root / "a").glob("*.eps")) + sorted((root / "a" / "b" / "c").glob("*.eps")) + sorted(SAMPLES.glob("*.eps")) + corpus
    paths += write_files(tmp_path / "edges", edge_files())
    frame = epsxmp.dask.scan(paths, properties=properties, partition_files=40)
    written = epsxmp.dask.write_json_lines(frame, tmp_path / "out")
    assert len(written) == -(-len(paths) // 40)
    text = "".join(Path(part).read_text(encoding="utf-8") for part in written)
    schema_valid_records(text)
    args = [str(COMMAND), "--json"] + (["--properties"] if properties else []) + ["--"] + [str(p) for p in paths]
    done = subprocess.run(args, capture_output=True, check=False)
    theirs = done.stdout.decode("utf-8")
    # The parts hold the files in the partitions' order; each file's records are the command's, byte for byte.
    assert set(lines_by_file(text)) == {str(p) for p in paths}
    assert lines_by_file(text) == lines_by_file(theirs)



def test_property_mode_rows_carry_the_properties(tree) -> None:
    root, _ = tree
    paths = sorted((root / "a").glob("*.eps"))[:20]
    with dask.config.set(scheduler="threads"):
        frame = epsxmp.dask.scan(paths, properties=True).compute()
    packets = frame[frame["packet_index"].notna()]
    assert len(packets) > 0
    for row in packets.itertuples(index=False):
        found = epsxmp.scan(row.file, properties=True)[row.packet_index - 1]
        assert row.properties == [p._asdict() for p in found.properties]
        assert row.properties_error == found.properties_error


def xmp(*fields: bytes) -> bytes:
    return eps_files.packet(
        b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
        + b"".join(fields)
        + b"</rdf:Description></rdf:RDF></x:xmpmeta>"
    )


TITLE = b"<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>A title</rdf:li></rdf:Alt></dc:title>"
CREATORS = b"<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"
RIGHTS = b"<dc:rights><rdf:Alt><rdf:li xml:lang='de'>Frei</rdf:li></rdf:Alt></dc:rights>"
DATE = b"<xmp:CreateDate>2024-01-02</xmp:CreateDate>"


def test_property_views_give_a_row_per_property_and_a_row_per_file(tmp_path: Path) -> None:
    paths = write_files(
        tmp_path,
        [
            ("1.eps", postscript([xmp(TITLE, CREATORS, DATE)])),
            ("2.eps", postscript([])),
            ("3.eps", postscript([xmp(DATE), xmp(TITLE, RIGHTS, b"<xmp:CreateDate>2030-01-01</xmp:CreateDate>")])),
        ],
    )
    dc, x = "http://purl.org/dc/elements/1.1/", "http://ns.adobe.com/xap/1.0/"
    one, two, three = (str(p) for p in paths)
    with dask.config.set(scheduler="sync"):
        frame = epsxmp.dask.scan(paths, properties=True, partition_files=2)
        long = epsxmp.dask.properties(frame).compute()
        wide = epsxmp.dask.properties_wide(frame, ["dc:title", "dc:creator", "dc:rights", "xmp:CreateDate", "dc:subject"]).compute()
        with pytest.raises(ValueError, match="properties=True"):
            epsxmp.dask.properties(epsxmp.dask.scan(paths))
    assert list(long.columns) == ["file", "packet_index", "schema", "path", "value", "language"]
    assert [tuple(r) for r in long.itertuples(index=False)] == [
        (one, 1, dc, "dc:title[1]", "A title", "x-default"),
        (one, 1, dc, "dc:creator[1]", "Ann", None),
        (one, 1, dc, "dc:creator[2]", "Bob", None),
        (one, 1, x, "xmp:CreateDate", "2024-01-02", None),
        (three, 1, x, "xmp:CreateDate", "2024-01-02", None),
        (three, 2, dc, "dc:title[1]", "A title", "x-default"),
        (three, 2, dc, "dc:rights[1]", "Frei", "de"),
        (three, 2, x, "xmp:CreateDate", "2030-01-01", None),
    ]
    assert list(long.index) == list(long["file"])
    # exiftool's shape: a row per file, the first packet's value of each property.
    assert wide.to_dict("records") == [
        {"file": one, "dc:title": "A title", "dc:creator": ["Ann", "Bob"], "dc:rights": None, "xmp:CreateDate": "2024-01-02", "dc:subject": None},
        {"file": two, "dc:title": None, "dc:creator": None, "dc:rights": None, "xmp:CreateDate": None, "dc:subject": None},
        {"file": three, "dc:title": "A title", "dc:creator": None, "dc:rights": "Frei", "xmp:CreateDate": "2024-01-02", "dc:subject": None},
    ]


def test_a_frame_without_bytes_keeps_places_and_digests_and_file_may_be_a_category(tmp_path: Path) -> None:
    paths = write_files(tmp_path, variety(12, seed=8))
    with dask.config.set(scheduler="sync"):
        whole = epsxmp.dask.scan(paths, partition_files=5).compute()
        small = epsxmp.dask.scan(paths, partition_files=5, with_bytes=False, categorical=True)
        lean = small.compute()
    kept = ["packet_index", "offset", "length", "sha256", "error", "error_kind", "begin_line"]
    assert lean[kept].equals(whole[kept]) and whole["packet"].notna().any()
    assert lean["packet"].isna().all() and not lean["withheld"].any()
    assert small["file"].dtype == "category" and list(lean["file"].astype(str)) == list(whole["file"])


def test_to_parquet_writes_parts_or_says_what_it_needs(tmp_path: Path) -> None:
    paths = write_files(tmp_path / "in", variety(6, seed=9))
    with dask.config.set(scheduler="sync"):
        frame = epsxmp.dask.scan(paths, partition_files=4)
        if not any(importlib.util.find_spec(engine) for engine in ("pyarrow", "fastparquet")):
            with pytest.raises(ImportError, match="pyarrow or fastparquet"):
                epsxmp.dask.to_parquet(frame, tmp_path / "out")
            assert not (tmp_path / "out").exists()
            return
        written = epsxmp.dask.to_parquet(frame, tmp_path / "out")
    assert [Path(p).name for p in written] == ["part-00000.parquet", "part-00001.parquet"]
    back = pd.concat([pd.read_parquet(p) for p in written], ignore_index=True)
    assert list(back["sha256"]) == list(frame.compute()["sha256"])


@pytest.fixture
def synchronous():
    """Dask's synchronous scheduler, whether or not a cluster's client is about."""
    with dask.config.set(scheduler="sync"):
        yield


def test_a_path_is_the_file_it_names_and_a_glob_must_match(tmp_path: Path, synchronous) -> None:
    folder = tmp_path / "dk2"
    write_files(folder, [("x[1].eps", postscript([packet("bracketed")])), ("x1.eps", postscript([packet("a"), packet("b")]))])
    named = str(folder / "x[1].eps")
    assert list(epsxmp.dask.scan(named).compute(scheduler="sync")["file"]) == [named]
    # A pattern that names no file as written is still a pattern.
    assert list(epsxmp.dask.scan(str(folder / "x[0-9].eps")).compute(scheduler="sync")["file"]) == [str(folder / "x1.eps")] * 2
    with pytest.raises(FileNotFoundError, match="no file matches the pattern"):
        epsxmp.dask.scan(str(folder / "*.ps"))
    # A name with a NUL in it is no file's: refused as open() refuses it, never cut at the NUL.
    cut = str(folder / "x1.eps") + "\0x"
    for call in (lambda: epsxmp.dask.scan(cut), lambda: epsxmp.dask.scan([cut]), lambda: epsxmp.dask.scan_files([cut])):
        with pytest.raises(ValueError, match="null byte"):
            call()


def test_json_lines_parts_never_follow_a_link_nor_mix_with_an_earlier_run(tmp_path: Path, synchronous) -> None:
    paths = write_files(tmp_path / "in", variety(6, seed=5))
    out = tmp_path / "out"
    victim = tmp_path / "victim.txt"
    victim.write_text("not a part")
    # A folder that holds anything is refused, and left as it is.
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "mine.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="not empty"):
        epsxmp.dask.write_json_lines(paths, tmp_path / "other")
    assert [p.name for p in (tmp_path / "other").iterdir()] == ["mine.txt"]
    # An earlier run of 6 parts, a file of the user's, and a link at a part's name.
    assert len(epsxmp.dask.write_json_lines(epsxmp.dask.scan(paths, partition_files=1), out)) == 6
    (out / "notes.txt").write_text("mine")
    (out / "part-00001.jsonl").unlink()
    (out / "part-00001.jsonl").symlink_to(victim)
    frame = epsxmp.dask.scan(paths, partition_files=2)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        epsxmp.dask.write_json_lines(frame, out)
    written = epsxmp.dask.write_json_lines(frame, out, overwrite=True)
    assert sorted(p.name for p in out.iterdir()) == ["notes.txt", "part-00000.jsonl", "part-00001.jsonl", "part-00002.jsonl"]
    assert victim.read_text() == "not a part" and (out / "notes.txt").read_text() == "mine"
    assert not any(Path(p).is_symlink() for p in written)
    assert "".join(Path(p).read_text(encoding="utf-8") for p in written) == epsxmp.dask.json_lines(frame.compute(scheduler="sync"))
    # A link that appears at a part's name while the part is written is replaced, not written through.
    target = out / "part-00000.jsonl"
    target.unlink()
    target.symlink_to(victim)
    epsxmp.dask._write_part(frame.partitions[0].compute(scheduler="sync"), str(target))
    assert not target.is_symlink() and victim.read_text() == "not a part"
    assert sorted(p.name for p in out.iterdir()) == ["notes.txt", "part-00000.jsonl", "part-00001.jsonl", "part-00002.jsonl"]


def test_a_partition_holds_at_most_max_bytes_of_packets(tmp_path: Path, synchronous) -> None:
    paths = write_files(tmp_path, [(f"{n}.eps", postscript([packet(f"{n} one"), packet(f"{n} two")])) for n in range(3)])
    whole = epsxmp.dask.scan(paths, max_bytes=None).compute(scheduler="sync")
    first = int(whole["length"].iloc[0])
    # Two partitions, each with room for its first packet's bytes and no more.
    frame = epsxmp.dask.scan(paths, partition_files=2, max_bytes=first).compute(scheduler="sync")
    assert list(frame["withheld"]) == [False, True, True, True, False, True]
    assert [p is None for p in frame["packet"]] == list(frame["withheld"])
    assert list(frame["sha256"]) == list(whole["sha256"])
    records = schema_valid_records(epsxmp.dask.json_lines(frame))
    assert [("packet" in r, r.get("withheld")) for r in records] == [(True, None), (False, True), (False, True), (False, True), (True, None), (False, True)]
