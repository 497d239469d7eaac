#!/usr/bin/env python3
"""Replays the seeds of the record writer's fuzz target (and the inputs of any run kept beside
them) and validates every record it writes against epsxmp-records.schema.json with
python3-jsonschema: the schema file itself, where the target checks the same shapes member by
member. Every kind of record must be among them.

Usage: records_schema_test.py REPLAY_PROGRAM SCHEMA CORPUS_DIR...
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema


def main() -> int:
    replay, schema_path, corpora = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft7Validator(schema)
    with tempfile.TemporaryDirectory() as folder:
        kept = os.path.join(folder, "records.jsonl")
        env = dict(os.environ, EPSXMP_FUZZ_RECORDS_OUT=kept)
        subprocess.run([replay] + corpora, check=True, env=env)
        with open(kept, "rb") as f:
            lines = f.read().split(b"\n")
    assert lines[-1] == b"", "the records do not end with a line end"
    kinds = set()
    for number, line in enumerate(lines[:-1], 1):
        record = json.loads(line.decode("utf-8"))
        errors = sorted(validator.iter_errors(record), key=str)
        if errors:
            print(f"record {number} breaks the schema: {errors[0].message}\n  {line[:400]!r}", file=sys.stderr)
            return 1
        kinds.add(("index" in record, "properties" in record, "partial" in record, "type" in record))
    print(f"records_schema_test: {len(lines) - 1} records valid, {len(kinds)} kinds")
    assert len(kinds) == 5, kinds
    return 0


if __name__ == "__main__":
    sys.exit(main())
