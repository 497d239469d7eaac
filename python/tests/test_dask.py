"""epsxmp.dask.scan on Dask's local schedulers and on a real cluster of worker processes on
the loopback interface: every file of a generated archive in the result, exactly as the epsxmp
command reports it, also when a worker is killed in the middle of the scan."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pandas as pd
import pytest

import epsxmp.dask
from conftest import (
    COMMAND,
    CORPUS,
    SAMPLES,
    command_records,
    edge_files,
    lines_by_file,
    packet,
    postscript,
    schema_valid_records,
    variety,
    write_files,
)

distributed = pytest.importorskip("distributed")

ARCHIVE_FILES = 300


def command_rows(paths: list[Path]) -> list[tuple]:
    """The command's records as the frame's rows: (file, index, offset, length, sha256,
    packet bytes, error), index and the rest None for a file without packets or a failure."""
    rows = []
    for name, entry in command_records(paths, jobs=4).items():
        if "error" in entry:
            rows.append((name, None, None, None, None, None, entry["error"]))
        elif not entry["packets"]:
            rows.append((name, None, None, None, None, None, None))
        for record in entry.get("packets", []):
            data = record["packet"].encode("utf-8", "surrogateescape")
            rows.append((name, record["index"], record["offset"], record["length"], record["sha256"], data, None))
    return sorted(rows, key=repr)


def plain(value):
    return None if value is None or value is pd.NA else value


def frame_rows(frame: pd.DataFrame) -> list[tuple]:
    rows = []
    for row in frame.itertuples(index=False):
        rows.append(
            (
                row.file,
                plain(row.packet_index),
                plain(row.offset),
                plain(row.length),
                row.sha256,
                row.packet,
                row.error,
            )
        )
    return sorted(rows, key=repr)


@pytest.fixture(scope="module")
def archive(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[tuple]]:
    folder = tmp_path_factory.mktemp("archive")
    paths = write_files(folder / "a", variety(ARCHIVE_FILES // 2, seed=1))
    paths += write_files(folder / "b" / "c", variety(ARCHIVE_FILES - len(paths), seed=2))
    return folder, command_rows(paths)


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


def test_partitions_are_grouped_by_size(tmp_path: Path) -> None:
    sizes = [10, 10, 10, 50, 10, 200, 10]
    paths = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"{i}.eps"
        path.write_bytes(bytes(size))
        paths.append(str(path))
    groups = epsxmp.dask.group_by_size(paths + [str(tmp_path / "missing.eps")], partition_bytes=60, partition_files=2)
    assert [[Path(p).name for p in group] for group in groups] == [
        ["0.eps", "1.eps"],
        ["2.eps", "3.eps"],
        ["4.eps"],
        ["5.eps"],
        ["6.eps", "missing.eps"],
    ]


@pytest.mark.parametrize("scheduler", ["synchronous", "threads", "processes"])
def test_local_schedulers_give_the_command_records(archive, scheduler: str) -> None:
    folder, expected = archive
    frame = epsxmp.dask.scan(str(folder / "**" / "*.eps"), partition_files=40)
    assert frame.npartitions == -(-ARCHIVE_FILES // 40)
    assert frame_rows(frame.compute(scheduler=scheduler)) == expected


def test_property_mode_rows_carry_the_properties(archive) -> None:
    folder, _ = archive
    frame = epsxmp.dask.scan(sorted(folder.glob("a/*.eps"))[:20], properties=True).compute(scheduler="threads")
    packets = frame[frame["packet_index"].notna()]
    assert len(packets) > 0
    for row in packets.itertuples(index=False):
        found = epsxmp.scan(row.file, properties=True)[row.packet_index - 1]
        assert row.properties == [p._asdict() for p in found.properties]
        assert row.properties_error == found.properties_error


def test_a_cluster_gives_the_command_records(archive, client) -> None:
    folder, expected = archive
    assert len(client.scheduler_info()["workers"]) == 2
    frame = epsxmp.dask.scan(str(folder / "**" / "*.eps"), partition_files=25)
    with distributed.get_task_stream(client) as tasks:
        result = client.compute(frame).result()
    rows = frame_rows(result)
    assert len(rows) == len(set(rows))
    assert rows == expected
    assert len({task["worker"] for task in tasks.data}) == 2


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_json_lines_written_on_the_workers_are_the_command_records(archive, client, tmp_path: Path, properties: bool) -> None:
    folder, _ = archive
    corpus = sorted(p for p in CORPUS.iterdir() if p.is_file())
    paths = sorted(folder.glob("**/*.eps")) + sorted(SAMPLES.glob("*.eps")) + corpus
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


def test_a_file_changed_between_scans_is_scanned_again(client, tmp_path: Path) -> None:
    path = tmp_path / "changing.eps"
    path.write_bytes(postscript([packet("before")]))
    before = epsxmp.dask.scan([path]).persist()
    assert len(before.compute()) == 1
    path.write_bytes(postscript([packet("after"), packet("and again")]))
    after = epsxmp.dask.scan([path]).compute()
    assert [bytes(p) for p in after["packet"]] == [p.data for p in epsxmp.scan(path)]
    del before


def test_a_worker_killed_during_the_scan_loses_nothing(archive, client) -> None:
    folder, expected = archive
    pids = client.run(os.getpid)
    # One file per partition: many tasks, and the frame's last task needs all of their results,
    # so the results a worker holds exist nowhere else until the scan ends.
    frame = epsxmp.dask.scan(str(folder / "**" / "*.eps"), partition_files=1)
    with distributed.get_task_stream(client) as tasks:
        future = client.compute(frame)
        victim = None
        held = 0
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline and not future.done():
            for worker, keys in client.has_what().items():
                if len(keys) >= 10 and worker in pids:
                    victim, held = worker, len(keys)
                    break
            else:
                time.sleep(0.002)
        assert victim is not None and not future.done(), "the scan ended before a worker held results"
        os.kill(pids[victim], signal.SIGKILL)
        rows = frame_rows(future.result(timeout=120))
    assert len(rows) == len(set(rows))
    assert rows == expected
    # What the killed worker held was scanned again elsewhere.
    scans = [task for task in tasks.data if "epsxmp-scan" in str(task["key"])]
    assert len(scans) >= frame.npartitions + held
    # The worker is gone: Dask recomputed what it held on the others (its nanny starts another).
    assert victim not in client.run(os.getpid)


def test_a_path_is_the_file_it_names_and_a_glob_must_match(tmp_path: Path) -> None:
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


def test_json_lines_parts_never_follow_a_link_nor_mix_with_an_earlier_run(tmp_path: Path) -> None:
    paths = write_files(tmp_path / "in", variety(6, seed=5))
    out = tmp_path / "out"
    victim = tmp_path / "victim.txt"
    victim.write_text("not a part")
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


def test_a_partition_holds_at_most_max_bytes_of_packets(tmp_path: Path) -> None:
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
