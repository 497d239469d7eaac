"""Scans an archive of EPS files on a Dask cluster and writes every packet as JSON Lines.

    python3 scan_archive.py SCHEDULER WORKERS GLOB OUT
"""

import sys

import distributed

import epsxmp.dask

scheduler, workers, pattern, out = sys.argv[1:]
with distributed.Client(scheduler) as client:
    client.wait_for_workers(int(workers), timeout=120)  # those started with the scheduler
    frame = epsxmp.dask.scan(pattern, partition_bytes=256 * 1024)
    print(f"{frame.npartitions} partitions on {len(client.scheduler_info()['workers'])} workers")
    for path in epsxmp.dask.write_json_lines(frame, out):
        print(path)
    rows = frame[["file", "packet_index", "offset", "length", "error_kind"]].compute()
    print(rows.to_string(index=False))
