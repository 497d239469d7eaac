"""Scans an archive of EPS files on a Dask cluster, writes every packet as JSON Lines, and
shows the packets' places and a few properties of each file.

    python3 scan_archive.py SCHEDULER WORKERS ROOT OUT
"""

import sys

import distributed

import epsxmp.dask

scheduler, workers, root, out = sys.argv[1:]
with distributed.Client(scheduler) as client:
    client.wait_for_workers(int(workers), timeout=120)  # those started with the scheduler
    # The workers list ROOT's folders and scan what they find; the client lists nothing below it.
    frame = epsxmp.dask.scan(root, partition_files=3)
    print(f"{frame.npartitions} partitions on {len(client.scheduler_info()['workers'])} workers")
    print("divisions:", frame.divisions)
    for path in epsxmp.dask.write_json_lines(frame, out):
        print(path)
    rows = frame[["packet_index", "offset", "length", "begin_line", "error_kind"]].compute()
    print(rows.to_string())
    # One row per file, a column per property, the first packet's value (a list for several items).
    described = epsxmp.dask.scan(root, properties=True, with_bytes=False)
    wide = epsxmp.dask.properties_wide(described, ["dc:title", "dc:subject"]).compute()
    print(wide.to_string(index=False))
    # Closed on its own event loop, which then runs on until the script ends: closed from
    # here, as leaving the block closes it, the loop stops at once, and a timeout of the
    # client's that falls due just then is left as "Future exception was never retrieved".
    client.sync(client.close)
