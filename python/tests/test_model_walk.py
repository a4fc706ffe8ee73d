"""A seeded random walk over the whole Python interface, checked against a plain-Python model of
what each call acknowledged: rows, definitions, schema versions and index entries per
collection. Along the way and at the end the live handle, a reopen, dbapi.connect, a snapshot
and a compacted copy must all give back the model, and every refused call must leave the
database's bytes as they were.

Run longer with --walk-seconds=N (random seeds until the time is up), or replay one seed with
--walk-seed=S --walk-steps=N."""
import collections
import copy
import json
import os
import random
import shutil
import struct
import time
import uuid

import pytest

import quarn
from quarn import dbapi

DEFAULT_SEEDS = list(range(1, 17))
DEFAULT_STEPS = 600


# ---------------------------------------------------------------------------------------------
# Field types: how a field is declared, what valid values look like and what get gives back,
# and values that are refused with the exception (and message) they must raise.

WORDS = ["ash", "bay", "cod", "dew", "elk", "fig", "gum", "hue", "ivy", "jam", "kit", "lox"]


def bad(value, exc, message=None):
    return (value, exc, message)


class Kind:
    def __init__(self, name, type_json, valid, bad_values=(), constraints=None, stored=None,
                 scalar=False, orderable=False):
        self.name = name
        self.type_json = type_json
        self.constraints = constraints or []
        self.valid = valid  # rng -> value as inserted
        self.bad_values = bad_values  # field name -> list of bad(...)
        self.stored = stored or (lambda v: v)  # inserted value -> what get returns
        self.scalar = scalar  # a primitive type: usable in where, SQL and indexes
        self.orderable = orderable

    def field(self, name):
        out = {"path": [name], "type": self.type_json}
        if self.constraints:
            out["constraints"] = self.constraints
        return out


def object_kind():
    member = {"path": ["m"], "type": "int64", "constraints": [{"min_i64": 10}]}

    def valid(rng):
        v = {"m": rng.randint(10, 99)}
        if rng.random() < 0.5:
            v["n"] = rng.choice(WORDS)
        return v

    def bads(f):
        out = [bad({}, ValueError, 'missing object field "m"'),
               bad({"m": 11, "z": 1}, ValueError, 'unknown field in object: "z"'),
               bad([1], ValueError, "expected dict for object type"),
               bad({"m": 5}, ValueError, f"validation error at {f}.m: value 5 is below minimum 10")]
        return out

    return Kind("obj", {"object": [member, {"path": ["n"], "type": {"optional": "string"}}]},
                valid, bads, stored=lambda v: {"m": v["m"], "n": v.get("n")})


def field_kinds():
    return {
        k.name: k for k in [
            Kind("int", "int64", lambda r: r.randint(-1000, 1000),
                 lambda f: [bad(1001, ValueError,
                                f"validation error at {f}: value 1001 is above maximum 1000"),
                            bad("7", TypeError), bad(2**63, OverflowError)],
                 constraints=[{"min_i64": -1000}, {"max_i64": 1000}], scalar=True,
                 orderable=True),
            Kind("uint", "uint64", lambda r: r.choice([0, 1, 2**63, 2**64 - 1, r.randint(0, 99)]),
                 lambda f: [bad(-1, OverflowError), bad(2**64, OverflowError)], scalar=True,
                 orderable=True),
            Kind("float", "float64", lambda r: r.choice([-1.5, 0.0, 2.25, r.randint(0, 50) / 4]),
                 lambda f: [bad(-2.0, ValueError,
                                f"validation error at {f}: value -2 is below minimum -1.5"),
                            bad("x", TypeError)],
                 constraints=[{"min_f64": -1.5}], scalar=True, orderable=True),
            Kind("bool", "bool", lambda r: r.random() < 0.5, lambda f: [bad(1, TypeError)],
                 scalar=True),
            Kind("str", "string", lambda r: r.choice(WORDS) + r.choice(["", "s", "é"]),
                 lambda f: [bad("", ValueError,
                                f"validation error at {f}: string length 0 is below minimum 1"),
                            bad("x" * 13, ValueError,
                                f"validation error at {f}: string length 13 is above maximum 12"),
                            bad(5, TypeError)],
                 constraints=[{"min_length": 1}, {"max_length": 12}], scalar=True,
                 orderable=True),
            Kind("email", "string", lambda r: r.choice(WORDS) + "@x.io",
                 lambda f: [bad("nobody", ValueError,
                                f"validation error at {f}: string is not a valid email shape")],
                 constraints=[{"email": True}], scalar=True),
            Kind("bytes", "bytes",
                 lambda r: bytes(r.randrange(256) for _ in range(r.randint(0, 5))),
                 lambda f: [bad("s", TypeError), bad([1, 256], OverflowError)],
                 stored=bytes, scalar=True),
            Kind("uuid", "uuid", lambda r: uuid.UUID(int=r.getrandbits(128)),
                 lambda f: [bad(b"x" * 15, ValueError, "uuid must be 16 bytes")], scalar=True),
            Kind("ts", "timestamp", lambda r: r.randint(-2**40, 2**40),
                 lambda f: [bad(1.5, TypeError)], scalar=True, orderable=True),
            Kind("opt", {"optional": "string"}, lambda r: r.choice([None, "a", "bb"]),
                 lambda f: [bad(3, TypeError)]),
            Kind("optint", {"optional": "int64"}, lambda r: r.choice([None, 0, 7]),
                 lambda f: [bad(-5, ValueError,
                                f"validation error at {f}: value -5 is below minimum 0")],
                 constraints=[{"min_i64": 0}]),
            Kind("list", {"list": "int64"},
                 lambda r: [r.randint(-9, 9) for _ in range(r.randint(0, 4))],
                 lambda f: [bad([1, 2, 3, 4, 5], ValueError,
                                f"validation error at {f}: list length 5 is above maximum 4"),
                            bad((1,), ValueError, "expected list for list type"),
                            bad(["x"], TypeError)],
                 constraints=[{"max_length": 4}]),
            object_kind(),
            Kind("enum", {"enum": ["red", "green", "blue"]},
                 lambda r: r.choice(["red", "green", "blue"]),
                 lambda f: [bad("pink", ValueError, f"validation error at {f}: enum value must "
                                                    'be one of ["red", "green", "blue"]'),
                            bad(3, ValueError, "expected string for enum")]),
        ]
    }


# Primary keys: few values, so that rows are replaced and deleted often.
PK_KINDS = {
    "int64": lambda r: r.randint(0, 40),
    "string": lambda r: r.choice(WORDS[:8]) + str(r.randint(0, 3)),
    "uuid": lambda r: uuid.UUID(int=r.randint(0, 30)),
}

BAD_PKS = {"int64": ("7", TypeError), "string": (7, TypeError), "uuid": (b"short", ValueError)}


def key_bytes(value):
    """The canonical key bytes of a scalar (no kind tag)."""
    if isinstance(value, bool):
        return bytes([0, int(value)])
    if isinstance(value, int):
        return value.to_bytes(8, "little", signed=value < 0)
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, uuid.UUID):
        return value.bytes
    return bytes(value)


# ---------------------------------------------------------------------------------------------
# The model.


class Coll:
    """One collection as acknowledged: definition, version, rows by key, index entries."""

    def __init__(self, name, cid, fields, pk, indexes, kinds):
        self.name, self.cid, self.pk = name, cid, pk
        self.fields, self.indexes = fields, indexes
        self.kinds = kinds  # top-level field name -> Kind (or pk type text)
        self.version = 1
        self.rows = {}  # key bytes of the pk -> row as get returns it
        self.unique = {}  # index name -> key bytes -> pk key bytes
        self.non_unique = {}  # index name -> key bytes -> set of pk key bytes

    def top_level(self):
        return [f for f in self.fields if len(f["path"]) == 1]

    def multi_segment(self):
        return any(len(f["path"]) > 1 for f in self.fields)

    def field_def(self, name):
        for f in self.fields:
            if f["path"] == [name]:
                return f
        return None

    # Index entries, as the engine keeps them.
    def entries(self, row):
        for ix in self.indexes:
            value = scalar_at(row, ix["path"])
            if value is not None:
                yield ix, key_bytes(value)

    def unique_conflict(self, row, pk_key):
        return any(ix["kind"] == "unique" and self.unique.get(ix["name"], {}).get(k, pk_key)
                   != pk_key for ix, k in self.entries(row))

    def apply(self, row, pk_key, delete=False):
        for ix, k in self.entries(row):
            if ix["kind"] == "unique":
                m = self.unique.setdefault(ix["name"], {})
                if delete and m.get(k) == pk_key:
                    del m[k]
                elif not delete:
                    m.setdefault(k, pk_key)
            else:
                s = self.non_unique.setdefault(ix["name"], {}).setdefault(k, set())
                s.discard(pk_key) if delete else s.add(pk_key)
                if not s:
                    del self.non_unique[ix["name"]][k]

    def put(self, row, pk_key):
        old = self.rows.get(pk_key)
        if old is not None:
            self.apply(old, pk_key, delete=True)
        self.rows[pk_key] = row
        self.apply(row, pk_key)

    def remove(self, pk_key):
        self.apply(self.rows.pop(pk_key), pk_key, delete=True)

    def fresh_indexes(self):
        """The index entries a rebuild from the rows alone gives (compaction)."""
        self.unique, self.non_unique = {}, {}
        for pk_key, row in self.rows.items():
            self.apply(row, pk_key)


class Model:
    def __init__(self):
        self.colls = {}  # name -> Coll
        self.next_id = 1


def scalar_at(row, path):
    value = row
    for seg in path:
        if not isinstance(value, dict) or seg not in value:
            return None
        value = value[seg]
    if value is None or isinstance(value, (list, dict)):
        return None
    return value


# ---------------------------------------------------------------------------------------------
# Validation of a stored row against a definition (compaction and backfill re-insert rows).


def value_ok(type_json, constraints, v):
    if isinstance(type_json, dict) and "optional" in type_json:
        return v is None or (value_ok(type_json["optional"], [], v)
                             and constraints_ok(constraints, v))
    if v is None:
        return False
    if isinstance(type_json, dict) and "list" in type_json:
        return (isinstance(v, list) and all(value_ok(type_json["list"], [], x) for x in v)
                and constraints_ok(constraints, v))
    if isinstance(type_json, dict) and "object" in type_json:
        if not isinstance(v, dict):
            return False
        names = {m["path"][0] for m in type_json["object"]}
        return (all(value_ok(m["type"], m.get("constraints", []), v.get(m["path"][0]))
                    for m in type_json["object"]) and set(v) <= names
                and constraints_ok(constraints, v))
    if isinstance(type_json, dict) and "enum" in type_json:
        return isinstance(v, str) and v in type_json["enum"] and constraints_ok(constraints, v)
    kinds = {"int64": int, "uint64": int, "timestamp": int, "float64": float, "string": str,
             "bytes": bytes, "uuid": uuid.UUID, "bool": bool}
    want = kinds[type_json]
    if isinstance(v, bool) != (want is bool) or not isinstance(v, want):
        return False
    return constraints_ok(constraints, v)


def constraints_ok(constraints, v):
    for c in constraints:
        sized = isinstance(v, (str, bytes, list))
        if not sized and {"min_length", "max_length", "nonempty"} & set(c):
            return False
        n = len(v.encode()) if isinstance(v, str) else len(v) if sized else None
        if ("min_i64" in c and v < c["min_i64"]) or ("max_i64" in c and v > c["max_i64"]) \
                or ("min_f64" in c and v < c["min_f64"]) \
                or ("min_length" in c and n < c["min_length"]) \
                or ("max_length" in c and n > c["max_length"]) \
                or ("nonempty" in c and n == 0) \
                or ("email" in c and not ("@" in v and "." in v)):
            return False
    return True


def row_ok(coll, row):
    """Whether an insert of row (as get gives it) into coll is accepted, unique check aside."""
    if coll.multi_segment():
        return False
    names = {f["path"][0] for f in coll.top_level()}
    if not set(row) <= names or coll.pk not in row:
        return False
    for f in coll.top_level():
        name = f["path"][0]
        if name != coll.pk and name not in row and not is_optional(f["type"]):
            return False
        if not value_ok(f["type"], f.get("constraints", []), row.get(name)):
            return False
    return True


def is_optional(type_json):
    return isinstance(type_json, dict) and "optional" in type_json


def complete_row(coll, row):
    """The row an accepted insert stores: every top-level field, absent optional ones null."""
    out = {}
    for f in coll.top_level():
        name = f["path"][0]
        if name in out:
            continue
        kind = coll.kinds.get(name)
        v = row.get(name)
        out[name] = kind.stored(v) if isinstance(kind, Kind) and v is not None else v
    return out


def reinserted(coll, row):
    """A stored row as an insert under the current definition stores it again (compaction,
    backfill), or None when that insert is refused (unique check aside)."""
    if not row_ok(coll, row):
        return None
    return {f["path"][0]: row.get(f["path"][0]) for f in coll.top_level()}


# ---------------------------------------------------------------------------------------------
# Queries, as the planner runs them: an equality on an indexed path reads the index entries.


def matches(row, pred):
    op = pred[0]
    if op in ("and", "or"):
        results = [matches(row, p) for p in pred[1]]
        return all(results) if op == "and" else any(results)
    v = scalar_at(row, pred[1])
    want = pred[2]
    if v is None or type(v) is not type(want):
        return False
    return {"=": v == want, "<": v < want, "<=": v <= want, ">": v > want,
            ">=": v >= want}[op]


def choose_index(coll, pred):
    if pred[0] == "=":
        if isinstance(pred[2], float) and pred[2] == 0.0:
            return None  # 0.0 and -0.0 are equal under different keys: never an index
        for ix in coll.indexes:
            if ix["path"] == pred[1]:
                return ix, pred
        return None
    if pred[0] != "and":
        return None
    kept = None
    for child in pred[1]:
        got = choose_index(coll, child)
        if got and (kept is None or (kept[0]["kind"] != "unique" and got[0]["kind"] == "unique")):
            kept = got
    return kept


def run_query(coll, pred):
    """The rows a query returns (order aside)."""
    if pred is None:
        return list(coll.rows.values())
    chosen = choose_index(coll, pred)
    if chosen is None:
        return [r for r in coll.rows.values() if matches(r, pred)]
    ix, eq = chosen
    k = key_bytes(eq[2])
    if ix["kind"] == "unique":
        pks = [coll.unique.get(ix["name"], {}).get(k)]
    else:
        pks = sorted(coll.non_unique.get(ix["name"], {}).get(k, ()))
    residual = pred
    if pred[0] == "and":
        rest = [c for c in pred[1] if c != eq]
        residual = None if not rest else rest[0] if len(rest) == 1 else ("and", rest)
    elif pred == eq:
        residual = None
    rows = [coll.rows[p] for p in pks if p in coll.rows]
    return [r for r in rows if residual is None or matches(r, residual)]


def canon(rows):
    return sorted(repr(sorted(r.items())) if isinstance(r, dict) else repr(r) for r in rows)


# ---------------------------------------------------------------------------------------------
# The walk.


class Walk:
    def __init__(self, seed, tmp, memory):
        self.rng = random.Random(seed)
        self.tmp = tmp
        self.memory = memory
        self.path = os.path.join(tmp, "walk.qdb")
        self.db = quarn.Database.open_in_memory() if memory else quarn.Database.open(self.path)
        self.model = Model()
        self.txn = None  # the staged model while a transaction is open
        self.kinds = field_kinds()
        self.log = []
        self.copies = 0
        self.stats = collections.Counter()  # calls made, and refused, by kind

    # The model the handle reads: the staged one inside a transaction.
    @property
    def m(self):
        return self.txn if self.txn is not None else self.model

    def image(self):
        if self.memory:
            return self.db.snapshot_bytes()
        with open(self.path, "rb") as f:
            return f.read()

    def refused(self, call, exc, message=None):
        """call must raise exc (with message) and change no byte of the database."""
        self.stats["refused " + self.log[-1]] += 1
        before = self.image()
        with pytest.raises(exc) as info:
            call()
        assert info.type is exc, (info.type, info.value)
        if message is not None:
            assert str(info.value) == message
        assert self.image() == before, "a refused call changed the database's bytes"
        return info.value

    def pick_coll(self):
        if not self.m.colls:
            return None
        return self.m.colls[self.rng.choice(sorted(self.m.colls))]

    # -- calls ---------------------------------------------------------------------------------

    def register(self):
        rng = self.rng
        if self.m.colls and rng.random() < 0.1:
            name = rng.choice(sorted(self.m.colls))
            coll = self.m.colls[name]
            self.refused(lambda: self.db.register_collection(
                name, json.dumps(coll.fields), coll.pk), ValueError,
                f"duplicate collection name: {json.dumps(name)}")
            return
        if len(self.m.colls) >= 4:
            return
        name = f"c{self.m.next_id}"
        pk_type = rng.choice(sorted(PK_KINDS))
        names = rng.sample(sorted(self.kinds), rng.randint(2, 6))
        fields = [{"path": ["id"], "type": pk_type}] + [
            self.kinds[k].field("f_" + k) for k in names]
        kinds = {"f_" + k: self.kinds[k] for k in names}
        kinds["id"] = pk_type
        indexes = []
        for k, ix in (("str", "unique"), ("int", "index"), ("enum", "non_unique"),
                      ("email", "unique")):
            if k in names and rng.random() < 0.7:
                indexes.append({"name": f"by_{k}", "path": ["f_" + k], "kind": ix})
        got = self.db.register_collection(name, json.dumps(fields), "id", json.dumps(indexes))
        assert got == (self.m.next_id, 1)
        self.m.colls[name] = Coll(name, self.m.next_id, fields, "id", indexes, kinds)
        self.m.next_id += 1

    def make_row(self, coll):
        """A row and what inserting it must do: None (accepted) or (exc, message, engine)."""
        rng = self.rng
        row = {"id": PK_KINDS[coll.kinds["id"]](rng)}
        left_out = False
        for f in coll.top_level():
            name = f["path"][0]
            kind = coll.kinds.get(name)
            if name == "id" or not isinstance(kind, Kind):
                continue
            if kind.type_json != f["type"] or kind.constraints != f.get("constraints", []):
                # A field a schema version retyped: left out, so validation may stop there.
                left_out = left_out or not is_optional(f["type"])
                continue
            if is_optional(f["type"]) and rng.random() < 0.3:
                continue
            row[name] = kind.valid(rng)
        fault = None
        r = rng.random()
        if r < 0.25:
            choices = [(n, b) for n, k in coll.kinds.items() if isinstance(k, Kind)
                       and n in row for b in k.bad_values(n)]
            if choices:
                name, (value, exc, message) = rng.choice(choices)
                row[name] = value
                engine = message is not None and message.startswith("validation")
                if engine and left_out:
                    message = None
                fault = (exc, message, engine)
        elif r < 0.3:
            del row["id"]
            fault = (ValueError, 'insert row missing primary key field "id"', True)
        elif r < 0.33:
            row["nope"] = 1
            fault = (ValueError, 'unknown field "nope"', False)
        return row, fault

    def insert(self):
        coll = self.pick_coll()
        if coll is None:
            return
        # fault: (exception, message, whether the engine or the conversion before it refuses)
        row, fault = self.make_row(coll)
        if coll.multi_segment() and (fault is None or fault[2]):
            fault = (RuntimeError, "not implemented")
        fault = fault and fault[:2]
        if fault is None:
            stored = complete_row(coll, row)
            if not row_ok(coll, stored):
                # A definition changed under the kinds (a forced version): let the engine say.
                fault = (ValueError, None)
            elif coll.unique_conflict(stored, key_bytes(stored["id"])):
                fault = (ValueError, "unique index violation")
        if fault is not None:
            self.refused(lambda: self.db.insert(coll.name, row), *fault)
            return
        self.db.insert(coll.name, row)
        coll.put(stored, key_bytes(stored["id"]))

    def delete(self):
        coll = self.pick_coll()
        if coll is None:
            return
        if coll.rows and self.rng.random() < 0.8:
            pk = self.rng.choice(list(coll.rows.values()))["id"]
        else:
            pk = PK_KINDS[coll.kinds["id"]](self.rng)
        if self.rng.random() < 0.05:
            bad_pk, exc = BAD_PKS[coll.kinds["id"]]
            self.refused(lambda: self.db.delete(coll.name, bad_pk), exc)
            return
        if key_bytes(pk) not in coll.rows:
            before = self.image()
            self.db.delete(coll.name, pk)
            assert self.image() == before, "deleting an absent key wrote"
            return
        self.db.delete(coll.name, pk)
        coll.remove(key_bytes(pk))

    def get(self):
        coll = self.pick_coll()
        if coll is None:
            return
        pk = PK_KINDS[coll.kinds["id"]](self.rng)
        assert self.db.get(coll.name, pk) == coll.rows.get(key_bytes(pk))

    def schema_version(self):
        """One change of the definition, planned first; registered forced or not."""
        coll = self.pick_coll()
        if coll is None or self.txn is not None and self.rng.random() < 0.5:
            return
        rng = self.rng
        fields, indexes = copy.deepcopy(coll.fields), copy.deepcopy(coll.indexes)
        kinds = dict(coll.kinds)
        used = {f["path"][0] for f in fields}
        free = [k for k in sorted(self.kinds) if "f_" + k not in used]
        indexed = {tuple(ix["path"]) for ix in indexes}
        plain = [f for f in fields if len(f["path"]) == 1 and f["path"] != ["id"]
                 and (f["path"][0],) not in indexed]
        scalar_fields = [f for f in fields if len(f["path"]) == 1 and f["path"] != ["id"]
                         and isinstance(kinds.get(f["path"][0]), Kind)
                         and kinds[f["path"][0]].scalar
                         and kinds[f["path"][0]].type_json == f["type"]]
        change = rng.choice(["same", "add_optional", "add_required", "add_index",
                             "add_unique", "drop_index", "drop_field", "constraints",
                             "retype", "enum_variant", "multi_segment", "repeated"])
        expect, reason = "safe", None
        if change == "add_optional" and free:
            k = rng.choice(free)
            kind = self.kinds[k]
            f = kind.field("f_" + k)
            if not is_optional(f["type"]):
                f["type"] = {"optional": f["type"]}
            fields.append(f)
            kinds["f_" + k] = Kind(kind.name, f["type"], kind.valid, kind.bad_values,
                                   kind.constraints, kind.stored, False)
        elif change == "add_required" and free:
            k = rng.choice([k for k in free if not is_optional(self.kinds[k].type_json)] or free)
            fields.append(self.kinds[k].field("f_" + k))
            kinds["f_" + k] = self.kinds[k]
            if not is_optional(self.kinds[k].type_json):
                expect, reason = "needs_migration", f'new required field ["f_{k}"] needs backfill'
        elif change in ("add_index", "add_unique") and scalar_fields:
            f = rng.choice(scalar_fields)
            name = f"ix{rng.randint(0, 99)}"
            if name in {ix["name"] for ix in indexes}:
                return
            unique = change == "add_unique"
            indexes.append({"name": name, "path": f["path"],
                            "kind": "unique" if unique else "index"})
            if unique:
                expect = "needs_migration"
                reason = f'new unique index "{name}" needs rebuild/validation'
        elif change == "drop_index" and indexes:
            indexes.pop(rng.randrange(len(indexes)))
        elif change == "drop_field" and plain:
            f = rng.choice(plain)
            fields.remove(f)
            expect, reason = "breaking", f"field removed: {json.dumps(f['path'])}"
        elif change == "constraints" and plain:
            f = rng.choice(plain)
            f["constraints"] = f.get("constraints", []) + [{"nonempty": True}]
            expect, reason = "breaking", f"constraints changed for field {json.dumps(f['path'])}"
        elif change == "retype" and plain:
            f = rng.choice(plain)
            if is_optional(f["type"]):
                return
            f["type"] = {"optional": f["type"]}
            expect, reason = "breaking", f"type changed for field {json.dumps(f['path'])}"
        elif change == "enum_variant":
            enums = [f for f in fields if isinstance(f["type"], dict) and "enum" in f["type"]]
            if not enums:
                return
            enums[0]["type"]["enum"] = enums[0]["type"]["enum"] + [f"v{rng.randint(0, 9)}"]
        elif change == "multi_segment":
            if coll.multi_segment():
                return
            fields.append({"path": ["f_obj", "m"], "type": "int64"})
        elif change == "repeated" and plain:
            f = copy.deepcopy(rng.choice(plain))
            if not is_optional(f["type"]):
                f["type"] = {"optional": f["type"]}
            fields.append(f)
            # A definition listing one path twice is ambiguous: every call refuses it.
            fj, ij = json.dumps(fields), json.dumps(indexes)
            message = f"duplicate field path {json.dumps(f['path'])}"
            self.refused(lambda: self.db.plan_schema_version(coll.name, fj, ij), ValueError,
                         message)
            self.refused(lambda: self.db.register_schema_version(coll.name, fj, ij, True),
                         ValueError, message)
            return
        elif change != "same":
            return
        fj, ij = json.dumps(fields), json.dumps(indexes)
        plan = self.db.plan_schema_version(coll.name, fj, ij)
        if expect is not None:
            assert plan["change"] == expect, (change, plan)
        if reason is not None:
            assert plan["reason"] == reason, (change, plan)
        force = expect is None or rng.random() < 0.5
        if expect != "safe" and not force:
            prefix = "migration required: " if expect == "needs_migration" else \
                "incompatible schema change: "
            self.refused(lambda: self.db.register_schema_version(coll.name, fj, ij),
                         ValueError, prefix + plan["reason"])
            return
        got = self.db.register_schema_version(coll.name, fj, ij, force) if force else \
            self.db.register_schema_version(coll.name, fj, ij)
        coll.version += 1
        assert got == coll.version
        coll.fields, coll.indexes, coll.kinds = fields, indexes, kinds

    def backfill(self):
        coll = self.pick_coll()
        if coll is None:
            return
        tops = [f for f in coll.top_level() if f["path"] != ["id"]]
        if not tops:
            return
        name = self.rng.choice(tops)["path"][0]
        f = coll.field_def(name)  # the first listing decides the conversion
        kind = coll.kinds.get(name)
        if not isinstance(kind, Kind):
            return
        value = None if is_optional(f["type"]) and self.rng.random() < 0.3 else kind.valid(
            self.rng)
        if self.txn is not None:
            self.refused(lambda: self.db.backfill_top_level_field(coll.name, name, value),
                         RuntimeError, "nested transactions are not supported")
            return
        lacking = [k for k, r in coll.rows.items() if name not in r]
        after = copy.deepcopy(coll)
        ok = True
        for k in lacking:
            row = dict(after.rows[k])
            row[name] = kind.stored(value) if value is not None else None
            row = reinserted(after, row)
            if row is None or after.unique_conflict(row, k):
                ok = False
                break
            after.put(row, k)
        if not ok:
            exc = RuntimeError if coll.multi_segment() else ValueError
            self.refused(lambda: self.db.backfill_top_level_field(coll.name, name, value), exc)
            return
        self.db.backfill_top_level_field(coll.name, name, value)
        self.m.colls[coll.name] = after

    def rebuild(self):
        coll = self.pick_coll()
        if coll is None:
            return
        if self.txn is not None:
            self.refused(lambda: self.db.rebuild_indexes(coll.name), RuntimeError,
                         "nested transactions are not supported")
            return
        after = copy.deepcopy(coll)
        ok = True
        for k, row in after.rows.items():
            if after.unique_conflict(row, k):
                ok = False
                break
            after.apply(row, k)
        if not ok:
            self.refused(lambda: self.db.rebuild_indexes(coll.name), ValueError,
                         "unique index violation")
            return
        self.db.rebuild_indexes(coll.name)
        self.m.colls[coll.name] = after

    def compacts(self, model):
        """Whether compaction of model is accepted; the model it gives."""
        out = copy.deepcopy(model)
        for coll in out.colls.values():
            coll.unique, coll.non_unique = {}, {}
            for k in list(coll.rows):
                row = reinserted(coll, coll.rows[k])
                if row is None or coll.unique_conflict(row, k):
                    return None
                coll.rows[k] = row
                coll.apply(row, k)
        return out

    def compact(self):
        if self.memory:
            self.refused(self.db.compact, ValueError,
                         "compact_in_place is only supported for file-backed databases")
            return
        if self.txn is not None:
            return self.compact_to()
        after = self.compacts(self.model)
        if after is None:
            self.refused(self.db.compact, ValueError)
            return
        self.db.compact()
        self.model = after

    def compact_to(self):
        if self.memory:
            self.refused(lambda: self.db.compact_to(os.path.join(self.tmp, "x.qdb")),
                         ValueError, "compact_to is only supported for file-backed databases")
            return
        self.copies += 1
        dest = os.path.join(self.tmp, f"copy{self.copies}.qdb")
        after = self.compacts(self.m)
        if after is None:
            self.refused(lambda: self.db.compact_to(dest), ValueError)
            return
        self.db.compact_to(dest)
        self.check(quarn.Database.open(dest), after, versions=True)

    def where(self):
        coll = self.pick_coll()
        if coll is None:
            return
        fields = [f for f in coll.top_level() if isinstance(coll.kinds.get(f["path"][0]), Kind)
                  and coll.kinds[f["path"][0]].scalar
                  and coll.kinds[f["path"][0]].type_json == f["type"]]
        fields.append(coll.field_def("id"))
        # Paths of more than one segment, into the object field's members.
        fields += [f for f in coll.fields if len(f["path"]) > 1 and f["type"] == "int64"]
        pred, query = [], None
        for _ in range(self.rng.randint(1, 3)):
            path = self.rng.choice(fields)["path"]
            name = path[0]
            values = [scalar_at(r, path) for r in coll.rows.values()]
            values = [v for v in values if v is not None]
            if values and self.rng.random() < 0.8:
                value = self.rng.choice(values)
            elif name == "id":
                value = PK_KINDS[coll.kinds["id"]](self.rng)
            elif len(path) > 1:
                value = self.rng.randint(0, 99)
            else:
                value = coll.kinds[name].stored(coll.kinds[name].valid(self.rng))
            query = (query.and_where if query else self.db.collection(coll.name).where)(
                self.rng.choice([".".join(path), tuple(path), list(path)]), value)
            pred.append(("=", path, value))
        expected = run_query(coll, pred[0] if len(pred) == 1 else ("and", pred))
        limit = self.rng.choice([None, None, 0, 1, 3])
        if limit is not None:
            query = query.limit(limit)
        assert query.explain().startswith("Plan:")
        got = query.all()
        if limit is None:
            assert canon(got) == canon(expected)
        else:
            assert len(got) == min(limit, len(expected))
            assert set(canon(got)) <= set(canon(expected))
        names = [f["path"][0] for f in coll.top_level()]
        pick = self.rng.sample(names, min(2, len(names)))
        projected = self.db.collection(coll.name).all(fields=pick)
        assert canon(projected) == canon(
            [{k: r[k] for k in pick if k in r} for r in coll.rows.values()])

    def sql(self):
        """A SELECT through dbapi on the committed file, fetched in a random pattern."""
        if self.memory:
            return
        if not self.model.colls:
            return
        coll = self.model.colls[self.rng.choice(sorted(self.model.colls))]
        rng = self.rng
        usable = [f["path"][0] for f in coll.top_level()
                  if isinstance(coll.kinds.get(f["path"][0]), Kind)
                  and coll.kinds[f["path"][0]].orderable
                  and coll.kinds[f["path"][0]].type_json == f["type"]]
        usable.append("id")
        params, texts, preds = [], [], []
        for _ in range(rng.randint(0, 3)):
            name = rng.choice(usable)
            op = rng.choice(["=", "<", "<=", ">", ">="])
            rows = [r for r in coll.rows.values() if r.get(name) is not None]
            if not rows:
                continue
            value = rng.choice(rows)[name]
            texts.append(f"{name} {op} ?")
            params.append(value)
            preds.append((op, [name], value))
        where, pred = "", None
        if len(preds) == 3 and rng.random() < 0.5:
            # A parenthesised group joined the other way.
            outer, inner = rng.choice([("AND", "OR"), ("OR", "AND")])
            where = f" WHERE {texts[0]} {outer} ({texts[1]} {inner} {texts[2]})"
            pred = (outer.lower(), [preds[0], (inner.lower(), preds[1:])])
        elif preds:
            joiner = rng.choice(["AND", "OR"])
            where = " WHERE " + f" {joiner} ".join(texts)
            pred = preds[0] if len(preds) == 1 else (joiner.lower(), preds)
        order = None
        full = [n for n in usable if all(r.get(n) is not None for r in coll.rows.values())]
        if full and rng.random() < 0.6:
            order = (rng.choice(full), rng.random() < 0.5)
        limit = rng.choice([None, None, 0, 2, 5])
        columns = [f["path"] for f in coll.fields]
        columns = rng.sample(columns, min(len(columns), rng.randint(1, 3)))
        text = f"SELECT {', '.join('.'.join(c) for c in columns)} FROM {coll.name}{where}"
        if order:
            text += f" ORDER BY {order[0]} {'DESC' if order[1] else 'ASC'}"
        if limit is not None:
            text += f" LIMIT {limit}"
        expected = run_query(coll, pred)
        if order:
            expected.sort(key=lambda r: (r[order[0]], key_bytes(r["id"])), reverse=order[1])
        if limit is not None and order:
            expected = expected[:limit]
        tuples = [tuple(scalar_or_value(r, c) for c in columns) for r in expected]
        conn = dbapi.connect(self.path)
        cur = conn.cursor()
        cur.execute(text, params if rng.random() < 0.5 else tuple(params))
        assert conn.commit() is None and conn.rollback() is None
        assert [d[0] for d in cur.description] == [".".join(c) for c in columns]
        got = []
        while True:
            step = rng.choice(["one", "many", "refill", "all"])
            if step == "one":
                row = cur.fetchone()
                if row is None:
                    break
                got.append(row)
            elif step == "many":
                size = rng.choice([0, 1, 2, 7, 2**64 - 1])
                batch = cur.fetchmany(size)
                assert len(batch) <= size
                got += batch
                if size and not batch:
                    break
            elif step == "refill":
                cur.refill(rng.choice([1, 3, 2**64 - 1]))
            else:
                got += cur.fetchall()
                break
        if rng.random() < 0.2:
            cur.close()
            assert cur.fetchone() is None and cur.fetchall() == [] and cur.description is None
            conn.close()
            self.refused(conn.cursor, RuntimeError, "connection is closed")
        if order:
            assert got == tuples, text
        elif limit is not None:
            assert len(got) == min(limit, len(tuples)), text
            assert set(canon(got)) <= set(canon(tuples)), text
        else:
            assert canon(got) == canon(tuples), text

    def transaction(self):
        """A few calls inside a transaction that commits, rolls back or raises."""
        rng = self.rng
        before = self.image()
        self.txn = copy.deepcopy(self.model)
        end = rng.choice(["commit", "commit", "raise", "exit_with_error", "compact"])
        tx = self.db.transaction()
        assert tx.__enter__() is None
        try:
            self.refused(lambda: self.db.transaction().__enter__(), RuntimeError,
                         "nested transactions are not supported")
            for _ in range(rng.randint(1, 6)):
                self.step(rng.choice(["insert", "insert", "delete", "get", "where", "register",
                                      "schema_version", "backfill", "rebuild", "compact"]))
            if not self.memory:
                self.sql()  # the committed state only
                assert self.image() == before, "a transaction wrote before its commit"
            else:
                self.check(quarn.Database.open_snapshot_bytes(self.image()), self.model)
            if end == "compact" and not self.memory:
                # Compaction writes the staged state and ends the transaction.
                after = self.compacts(self.txn)
                if after is None:
                    self.refused(self.db.compact, ValueError)
                else:
                    self.db.compact()
                    self.txn = after
                    self.check(self.db, after)
            if end == "raise":
                raise Abort()
            if end == "exit_with_error":
                assert tx.__exit__(ValueError, ValueError("x"), None) is False
                self.txn = None
                assert self.image() == before
                return
        except Abort:
            assert tx.__exit__(Abort, Abort(), None) is False
            self.txn = None
            assert self.image() == before
            return
        except BaseException:
            self.txn = None
            raise
        assert tx.__exit__(None, None, None) is False
        self.model, self.txn = self.txn, None

    def reopen(self):
        """Drop the live handle and go on with a fresh one over the same bytes."""
        if self.memory:
            self.db = quarn.Database.open_snapshot_bytes(self.db.snapshot_bytes())
        else:
            del self.db
            self.db = quarn.Database.open(self.path)
        self.check(self.db, self.model)

    def misc(self):
        self.refused(lambda: self.db.collection("nope"), ValueError,
                     'unknown collection name "nope"')
        if self.txn is None:
            before = self.image()
            assert self.db.transaction().__exit__(None, None, None) is False
            assert self.image() == before
        assert self.db.path() == (":memory:" if self.memory else self.path)
        assert self.db.collection_names() == sorted(self.m.colls)
        if not self.memory:
            self.refused(self.db.snapshot_bytes, ValueError,
                         "snapshot_bytes is only supported for in-memory databases")

    # -- checks --------------------------------------------------------------------------------

    def check(self, db, model, versions=False):
        """db gives back model: names, definitions, rows; with versions, registering the same
        definition again on db (a copy) gives the next version."""
        assert db.collection_names() == sorted(model.colls)
        for coll in model.colls.values():
            got = db.collection(coll.name).all()
            assert canon(got) == canon(coll.rows.values()), coll.name
            for row in list(coll.rows.values())[:5]:
                assert db.get(coll.name, row["id"]) == row
            plan = db.plan_schema_version(coll.name, json.dumps(coll.fields),
                                          json.dumps(coll.indexes))
            assert plan == {"change": "safe", "steps": []}, (coll.name, plan)
            for ix in coll.indexes:
                if not isinstance((coll.field_def(ix["path"][0]) or {}).get("type"), str):
                    continue  # where takes primitive fields only
                for k, row in list(coll.rows.items())[:3]:
                    value = scalar_at(row, ix["path"])
                    if value is None:
                        continue
                    q = db.collection(coll.name).where(ix["path"], value)
                    assert canon(q.all()) == canon(run_query(coll, ("=", ix["path"], value)))
            if versions:
                assert db.register_schema_version(coll.name, json.dumps(coll.fields),
                                                  json.dumps(coll.indexes)) == coll.version + 1

    def check_everything(self):
        """The live handle, and every other way of reading the same state."""
        self.check(self.db, self.m)
        if self.txn is not None:
            return
        if self.memory:
            self.check(quarn.Database.open_snapshot_bytes(self.db.snapshot_bytes()), self.model,
                       versions=True)
            return
        self.check(quarn.Database.open(self.path), self.model)
        self.check(quarn.Database.open_snapshot_bytes(self.image()), self.model, versions=True)
        copy_path = os.path.join(self.tmp, "reopened.qdb")
        shutil.copyfile(self.path, copy_path)
        self.check(quarn.Database.open(copy_path), self.model, versions=True)
        conn = dbapi.connect(self.path)
        for coll in self.model.colls.values():
            names = [f["path"][0] for f in coll.top_level()]
            cur = conn.cursor()
            cur.execute(f"SELECT * FROM {coll.name}")
            assert canon(cur.fetchall()) == canon(
                tuple(r.get(n) for n in names) for r in coll.rows.values())
        self.compact_to()

    # -- driver --------------------------------------------------------------------------------

    WEIGHTS = {"insert": 30, "delete": 10, "get": 6, "register": 4, "schema_version": 7,
               "backfill": 3, "rebuild": 3, "compact": 2, "compact_to": 1, "where": 6,
               "sql": 4, "transaction": 6, "reopen": 2, "misc": 1}

    def step(self, kind):
        self.log.append(kind)
        self.stats[kind] += 1
        getattr(self, kind)()

    def run(self, steps):
        kinds = list(self.WEIGHTS)
        weights = [self.WEIGHTS[k] for k in kinds]
        self.register()
        for i in range(steps):
            self.step(self.rng.choices(kinds, weights)[0])
            if i % 40 == 39:
                self.check_everything()
        self.check_everything()


def scalar_or_value(row, path):
    value = row
    for seg in path:
        if value is None:
            return None
        value = value.get(seg)
    return value


class Abort(Exception):
    pass


def walk_one(seed, steps, tmp):
    tmp = os.path.join(tmp, f"seed{seed}")
    os.makedirs(tmp, exist_ok=True)
    walk = Walk(seed, tmp, memory=seed % 3 == 0)
    try:
        walk.run(steps)
    except BaseException as e:
        raise AssertionError(
            f"model walk failed: --walk-seed={seed} --walk-steps={steps} "
            f"({'memory' if walk.memory else 'file'}); last calls: {walk.log[-12:]}: {e!r}"
        ) from e
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_model_walk(request, tmp_path):
    seed = request.config.getoption("--walk-seed")
    steps = request.config.getoption("--walk-steps") or DEFAULT_STEPS
    seconds = request.config.getoption("--walk-seconds")
    if seed is not None:
        walk_one(seed, steps, str(tmp_path))
        return
    if not seconds:
        for s in DEFAULT_SEEDS:
            walk_one(s, steps, str(tmp_path))
        return
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        walk_one(random.SystemRandom().randrange(2**32), steps, str(tmp_path))
        runs += 1
    print(f"model walk: {runs} seeds of {steps} steps in {seconds} s")
