"""Fetches of many nested rows while the program holds nested objects of its own, beside sqlite3
returning the same Python objects, measured in the same run on the same rows.

Rows: an int64 key, an object (city, zip), a list of strings, an optional long text, a uuid and
16-24 bytes, with a unique index on the uuid. sqlite3 keeps the object and the list as JSON text;
its figures include json.loads (and uuid.UUID for the key) so that both sides hand back the same
objects. The program holds its own generated rows throughout, as an application holds its data,
so a fetch that makes the cyclic collector walk everything the program holds shows here.

Each figure is the median of --repeat runs, with the collector on (as a program runs) and paused
(gc.disable() around the call). The ratios: quarn with the collector on against quarn with it
paused (what the caller's objects cost the fetch), and against sqlite3 with the collector on
(below 1.00x quarn is ahead).

Run: python3 python/benchmarks/bench_fetch.py [--n 40000] [--repeat 7]
"""
import argparse
import gc
import json
import os
import sqlite3
import statistics
import tempfile
import time
import uuid

import quarn
from quarn import dbapi
from rows import NESTED_FIELDS as FIELDS, NESTED_INDEXES as INDEXES, nested_rows as make_rows


def load(d, rows):
    path = os.path.join(d, "s.quarn")
    db = quarn.Database.open(path)
    db.register_collection("s", FIELDS, "id", INDEXES)
    with db.transaction():
        for x in rows:
            db.insert("s", x)
    sq = sqlite3.connect(os.path.join(d, "s.sqlite"), isolation_level=None)
    sq.execute("PRAGMA journal_mode=WAL")
    sq.execute("PRAGMA synchronous=FULL")
    sq.execute("CREATE TABLE s (id INTEGER PRIMARY KEY, address TEXT, tags TEXT, note TEXT,"
               " key BLOB UNIQUE, raw BLOB)")
    sq.execute("BEGIN")
    sq.executemany("INSERT INTO s VALUES (?,?,?,?,?,?)",
                   [(x["id"], json.dumps(x["address"]), json.dumps(x["tags"]), x["note"],
                     x["key"].bytes, x["raw"]) for x in rows])
    sq.execute("COMMIT")
    return db, dbapi.connect(path), sq


def timed(fn, repeat, paused):
    times = []
    out = None
    for _ in range(repeat):
        out = None
        gc.collect()
        if paused:
            gc.disable()
        try:
            t0 = time.perf_counter()
            out = fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return statistics.median(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=40000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()
    held = make_rows(args.n)
    by_id = {x["id"]: x for x in held}
    with tempfile.TemporaryDirectory(prefix="bench-fetch-", dir=args.workdir) as d:
        db, conn, sq = load(d, held)
        loads = json.loads

        def q_fetchall():
            c = conn.cursor()
            c.execute("SELECT id, address FROM s")
            return c.fetchall()

        def q_fetchmany():
            c = conn.cursor()
            c.execute("SELECT id, address FROM s")
            out = []
            while batch := c.fetchmany(1000):
                out.extend(batch)
            return out

        def q_star():
            c = conn.cursor()
            c.execute("SELECT * FROM s")
            return c.fetchall()

        def q_all():
            return db.collection("s").all()

        def s_pairs():
            return [(i, loads(a)) for i, a in sq.execute("SELECT id, address FROM s")]

        def s_pairs_many():
            c = sq.execute("SELECT id, address FROM s")
            out = []
            while batch := c.fetchmany(1000):
                out.extend([(i, loads(a)) for i, a in batch])
            return out

        def s_star():
            u = uuid.UUID
            return [(i, loads(a), loads(t), n, u(bytes=k), r)
                    for i, a, t, n, k, r in sq.execute(
                        "SELECT id, address, tags, note, key, raw FROM s")]

        def s_dicts():
            u = uuid.UUID
            return [{"address": loads(a), "id": i, "key": u(bytes=k), "note": n, "raw": r,
                     "tags": loads(t)}
                    for i, a, t, n, k, r in sq.execute(
                        "SELECT id, address, tags, note, key, raw FROM s")]

        def same_pairs(a, b):
            return sorted(a) == sorted(b)  # ids are unique: tuples never compare their dicts

        def same_star(a, _):
            return len(a) == args.n and all(
                r[1] == by_id[r[0]]["address"] and r[2] == by_id[r[0]]["tags"]
                and r[4] == by_id[r[0]]["key"] for r in a)

        def same_dicts(a, _):
            return len(a) == args.n and all(r == by_id[r["id"]] for r in a)

        cases = [
            ("fetchall SELECT id, address", q_fetchall, s_pairs, same_pairs),
            ("fetchmany(1000) SELECT id, address", q_fetchmany, s_pairs_many, same_pairs),
            ("fetchall SELECT *", q_star, s_star, same_star),
            ("builder all()", q_all, s_dicts, same_dicts),
        ]
        print(f"N={args.n}, the program holding {len(held)} nested rows of its own; "
              f"{os.cpu_count()} cores; median of {args.repeat}")
        print("| fetch | quarn | quarn, gc paused | sqlite3 | sqlite3, gc paused "
              "| quarn / paused | quarn / sqlite3 |")
        print("|---|---|---|---|---|---|---|")
        for label, q_fn, s_fn, check in cases:
            q_on, q_res = timed(q_fn, args.repeat, False)
            q_off, _ = timed(q_fn, args.repeat, True)
            s_on, s_res = timed(s_fn, args.repeat, False)
            s_off, _ = timed(s_fn, args.repeat, True)
            note = "" if check(q_res, s_res) else "  RESULT MISMATCH"
            del q_res, s_res
            print(f"| {label} | {q_on * 1e3:.1f} ms | {q_off * 1e3:.1f} ms | {s_on * 1e3:.1f} ms "
                  f"| {s_off * 1e3:.1f} ms | {q_on / q_off:.2f}x | {q_on / s_on:.2f}x |{note}",
                  flush=True)


if __name__ == "__main__":
    main()
