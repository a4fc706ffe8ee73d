"""The benchmarks' row shapes. The flat one: random int64 keys, a name shared by about 20 rows
(indexed), an int in [0, 1000), a float and 16 bytes. The nested one: an object, a list, an
optional text, a uuid (uniquely indexed) and bytes."""
import json
import random
import uuid

FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string"},
    {"path": ["ival"], "type": "int64"},
    {"path": ["fval"], "type": "float64"},
    {"path": ["blob"], "type": "bytes"},
])
INDEXES = json.dumps([{"name": "by_name", "path": ["name"], "kind": "index"}])


def make_rows(n, seed=1):
    rng = random.Random(seed)
    names = max(1, n // 20)
    pks = rng.sample(range(1, 1 << 62), n)
    return [{"id": pk, "name": "user%06d" % rng.randrange(names), "ival": rng.randrange(1000),
             "fval": rng.random() * 1000.0, "blob": rng.getrandbits(128).to_bytes(16, "little")}
            for pk in pks]


NESTED_FIELDS = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["address"], "type": {"object": [{"path": ["city"], "type": "string"},
                                              {"path": ["zip"], "type": "int64"}]}},
    {"path": ["tags"], "type": {"list": "string"}},
    {"path": ["note"], "type": {"optional": "string"}},
    {"path": ["key"], "type": "uuid"},
    {"path": ["raw"], "type": "bytes"},
])
NESTED_INDEXES = json.dumps([{"name": "by_key", "path": ["key"], "kind": "unique"}])


def nested_rows(n, seed=11):
    r = random.Random(seed)
    return [{"id": r.getrandbits(62),
             "address": {"city": "c%04d" % r.randrange(2000), "zip": r.randrange(100000)},
             "tags": ["t%d" % r.randrange(50) for _ in range(r.randrange(6))],
             "note": None if r.random() < 0.5 else "x" * r.randrange(50, 250),
             "key": uuid.UUID(int=r.getrandbits(128)),
             "raw": r.randbytes(24)} for _ in range(n)]
