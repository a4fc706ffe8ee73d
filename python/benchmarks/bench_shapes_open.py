"""Opening databases of the row shapes applications use, each open beside its floor measured in
the same run (reading the whole file and computing its CRC-32C once: an open checks every
checksum) and beside sqlite3's open and first query of the same rows.

Shapes:
- flat: 160k rows of four primitives, a non-unique index on a name shared by about 20 rows
  (the rows of ../shared/bench/scale.py);
- nested: 40k rows holding an object, a list of strings, an optional long text, a uuid and
  bytes, a unique index on the uuid (the rows of ../shared/bench/shapes.py);
- wide: 40k rows holding an enum, a timestamp, optional numbers, a list of floats, an object two
  levels deep holding a list, and a uuid, with three indexes (the enum, the uuid, the timestamp);
- jobs: a long-used job table, 20k rows whose `state` (4 values) has a non-unique index, each row
  replaced 20 times in transactions of 1,000 rows, its state changing each time.
sqlite3 stores the nested parts as JSON text. Its open reads only what its first query needs,
so its figure is a reference for the user's wait, not the same work.

Run: PYTHONPATH=path/to/module python3 python/benchmarks/bench_shapes_open.py [--shapes flat,jobs]
"""
import argparse
import gc
import json
import os
import random
import shutil
import sqlite3
import tempfile
import uuid

from bench_open import best, crc32c_function, read_floor
from rows import NESTED_FIELDS, NESTED_INDEXES, nested_rows

FLAT_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["ival"], "type": "int64"},
    {"path": ["fval"], "type": "float64"},
])
FLAT_INDEXES = json.dumps([{"name": "by_name", "path": ["name"], "kind": "index"}])

STATES = ["queued", "running", "done", "failed"]
WIDE_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["state"], "type": {"enum": STATES}},
    {"path": ["created"], "type": "timestamp"},
    {"path": ["score"], "type": {"optional": "float64"}},
    {"path": ["retries"], "type": {"optional": "int64"}},
    {"path": ["weights"], "type": {"list": "float64"}},
    {"path": ["owner"], "type": {"object": [
        {"path": ["name"], "type": "string"},
        {"path": ["team"], "type": {"object": [
            {"path": ["id"], "type": "int64"},
            {"path": ["members"], "type": {"list": "string"}}]}}]}},
    {"path": ["ref"], "type": "uuid"},
])
WIDE_INDEXES = json.dumps([
    {"name": "by_state", "path": ["state"], "kind": "index"},
    {"name": "by_ref", "path": ["ref"], "kind": "unique"},
    {"name": "by_created", "path": ["created"], "kind": "index"},
])

JOB_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["state"], "type": "string"},
    {"path": ["worker"], "type": "string"},
    {"path": ["attempts"], "type": "int64"},
    {"path": ["updated"], "type": "timestamp"},
    {"path": ["args"], "type": "bytes"},
])
JOB_INDEXES = json.dumps([{"name": "by_state", "path": ["state"], "kind": "index"}])


def flat_rows(n):
    rnd = random.Random(7)
    return [{"id": rnd.getrandbits(62), "name": "n%05d" % rnd.randrange(max(1, n // 20)),
             "ival": rnd.randrange(1000), "fval": rnd.random()} for _ in range(n)]


def wide_rows(n):
    r = random.Random(13)
    return [{"id": r.getrandbits(62),
             "state": r.choice(STATES),
             "created": 1_700_000_000_000_000 + r.randrange(10**12),
             "score": None if r.random() < 0.3 else r.random() * 100,
             "retries": None if r.random() < 0.5 else r.randrange(10),
             "weights": [r.random() for _ in range(8)],
             "owner": {"name": "u%05d" % r.randrange(2000),
                       "team": {"id": r.randrange(100),
                                "members": ["m%d" % r.randrange(500) for _ in range(3)]}},
             "ref": uuid.UUID(int=r.getrandbits(128))} for _ in range(n)]


def job_rows(n):
    r = random.Random(17)
    return [{"id": r.getrandbits(62), "state": STATES[0], "worker": "w%03d" % r.randrange(64),
             "attempts": 0, "updated": 1_700_000_000_000_000, "args": r.randbytes(64)}
            for _ in range(n)]


def job_version(row, rep):
    """The row's rep-th replacement: its state moves on, as a job's does."""
    return dict(row, state=STATES[(rep + row["id"]) % 4], attempts=rep,
                updated=row["updated"] + rep * 1_000_000)


# (rows, fields, indexes, replaced, sqlite columns, sqlite row, sqlite index statements)
SHAPES = {
    "flat": (flat_rows, 160000, FLAT_FIELDS, FLAT_INDEXES, 0,
             "id INTEGER PRIMARY KEY, name TEXT, ival INTEGER, fval REAL",
             lambda x: (x["id"], x["name"], x["ival"], x["fval"]),
             ["CREATE INDEX by_name ON t(name)"]),
    "nested": (nested_rows, 40000, NESTED_FIELDS, NESTED_INDEXES, 0,
               "id INTEGER PRIMARY KEY, city TEXT, zip INTEGER, tags TEXT, note TEXT, "
               "key BLOB UNIQUE, raw BLOB",
               lambda x: (x["id"], x["address"]["city"], x["address"]["zip"],
                          json.dumps(x["tags"]), x["note"], x["key"].bytes, x["raw"]),
               []),
    "wide": (wide_rows, 40000, WIDE_FIELDS, WIDE_INDEXES, 0,
             "id INTEGER PRIMARY KEY, state TEXT, created INTEGER, score REAL, retries INTEGER, "
             "weights TEXT, owner TEXT, ref BLOB UNIQUE",
             lambda x: (x["id"], x["state"], x["created"], x["score"], x["retries"],
                        json.dumps(x["weights"]), json.dumps(x["owner"]), x["ref"].bytes),
             ["CREATE INDEX by_state ON t(state)", "CREATE INDEX by_created ON t(created)"]),
    "jobs": (job_rows, 20000, JOB_FIELDS, JOB_INDEXES, 20,
             "id INTEGER PRIMARY KEY, state TEXT, worker TEXT, attempts INTEGER, "
             "updated INTEGER, args BLOB",
             lambda x: (x["id"], x["state"], x["worker"], x["attempts"], x["updated"], x["args"]),
             ["CREATE INDEX by_state ON t(state)"]),
}


def batches(rows, replaced):
    """The transactions that load the rows: all in one, then each replacement in 1,000s."""
    yield rows
    for rep in range(1, replaced + 1):
        for start in range(0, len(rows), 1000):
            yield [job_version(x, rep) for x in rows[start:start + 1000]]


def load_quarn(quarn, path, shape, rows):
    _, _, fields, indexes, replaced, *_ = SHAPES[shape]
    db = quarn.Database.open(path)
    db.register_collection("t", fields, "id", indexes)
    for batch in batches(rows, replaced):
        with db.transaction():
            for x in batch:
                db.insert("t", x)


def load_sqlite(path, shape, rows):
    _, _, _, _, replaced, columns, as_tuple, index_sql = SHAPES[shape]
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute(f"CREATE TABLE t ({columns})")
    for sql in index_sql:
        conn.execute(sql)
    marks = ",".join("?" * len(as_tuple(rows[0])))
    for batch in batches(rows, replaced):
        conn.execute("BEGIN")
        conn.executemany(f"INSERT OR REPLACE INTO t VALUES ({marks})", map(as_tuple, batch))
        conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def run(quarn, shape, n, workdir, repeat, crc):
    make = SHAPES[shape][0]
    rows = make(n)
    d = tempfile.mkdtemp(dir=workdir)
    try:
        qpath = os.path.join(d, "db.quarn")
        load_quarn(quarn, qpath, shape, rows)
        out = {"records": n * (SHAPES[shape][4] + 1), "mib": os.path.getsize(qpath) / 2**20}
        gc.collect()
        out["open_ms"] = best(lambda: quarn.Database.open(qpath), repeat) * 1e3
        out["floor_ms"] = read_floor(qpath, crc, repeat) * 1e3
        spath = os.path.join(d, "db.sqlite")
        load_sqlite(spath, shape, rows)
        probe = rows[n // 2]["id"]

        def sqlite_open():
            conn = sqlite3.connect(spath, isolation_level=None)
            conn.execute("SELECT * FROM t WHERE id = ?", (probe,)).fetchone()
            conn.close()
        out["sqlite_ms"] = best(sqlite_open, repeat) * 1e3
        return out
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated (default: all)")
    ap.add_argument("--scale", type=float, default=1.0, help="row counts times this (default 1)")
    ap.add_argument("--repeat", type=int, default=5, help="opens timed per file; best is shown")
    ap.add_argument("--workdir", default=".", help="where the files go (default: here)")
    args = ap.parse_args()
    import quarn
    crc = crc32c_function()
    if crc is None:
        print("note: libisal not found; the floors read the file without a CRC-32C")
    cpus = len(os.sched_getaffinity(0))
    print(f"quarn {quarn.__version__}, {cpus} cpus, best of {args.repeat} opens")
    header = ("shape", "records", "MiB", "open ms", "MiB/s", "floor ms", "x floor",
              "sqlite open+query ms", "x sqlite")
    print(" | ".join(header))
    for shape in args.shapes.split(","):
        n = max(1000, int(SHAPES[shape][1] * args.scale))
        r = run(quarn, shape, n, args.workdir, args.repeat, crc)
        print(" | ".join([
            shape, str(r["records"]), f"{r['mib']:.1f}", f"{r['open_ms']:.1f}",
            f"{r['mib'] / r['open_ms'] * 1e3:.0f}", f"{r['floor_ms']:.2f}",
            f"{r['open_ms'] / r['floor_ms']:.1f}x", f"{r['sqlite_ms']:.2f}",
            f"{r['open_ms'] / r['sqlite_ms']:.0f}x"]), flush=True)


if __name__ == "__main__":
    main()
