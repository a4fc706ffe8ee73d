"""Whatever a call acknowledged, what opens the file again gives back: a reopen, dbapi.connect,
open_snapshot_bytes and a compacted copy hold the same rows and enforce the same definitions."""
import json
import os

import pytest

import quarn
from quarn import dbapi

ID = {"path": ["id"], "type": "int64"}


def made(tmp_path, way):
    """A database for `way`: in memory for a snapshot, else over a file."""
    if way == "snapshot":
        return quarn.Database.open_in_memory()
    return quarn.Database.open(str(tmp_path / "db.qdb"))


def given_back(tmp_path, db, way):
    """A new handle on what `way` makes of db's state."""
    if way == "snapshot":
        return quarn.Database.open_snapshot_bytes(db.snapshot_bytes())
    if way == "compact_to":
        copy = str(tmp_path / "copy.qdb")
        db.compact_to(copy)
        return quarn.Database.open(copy)
    if way == "compact":
        db.compact()
    return quarn.Database.open(db.path())


def file_bytes(db):
    with open(db.path(), "rb") as f:
        return f.read()


def rows_of(db, name="c"):
    return sorted(db.collection(name).all(), key=lambda row: row["id"])


def rows_given_back(tmp_path, db, way, name="c"):
    if way != "dbapi":
        return rows_of(given_back(tmp_path, db, way), name)
    conn = dbapi.connect(db.path())
    cursor = conn.cursor()
    cursor.execute("SELECT * FROM " + name)
    names = [column[0] for column in cursor.description]
    rows = [dict(zip(names, values)) for values in cursor.fetchall()]
    conn.close()
    return sorted(rows, key=lambda row: row["id"])


# ---- deletes in a collection whose definition has a path of more than one segment ----

NESTED = [ID, {"path": ["a"], "type": {"object": [{"path": ["b"], "type": "int64"}]}}]
NESTED_V2 = NESTED + [{"path": ["a", "b"], "type": "int64"}]


def delete_under_nested_path(db, in_transaction):
    """Rows 1 to 3, then a version with the path a.b (insert refuses from then on), then rows 1
    and 3 deleted; row 2 stays."""
    db.register_collection("c", json.dumps(NESTED), "id")
    for i in (1, 2, 3):
        db.insert("c", {"id": i, "a": {"b": i * 10}})
    assert db.plan_schema_version("c", json.dumps(NESTED_V2)) == {"change": "safe", "steps": []}
    db.register_schema_version("c", json.dumps(NESTED_V2), None, True)
    if in_transaction:
        with db.transaction():
            assert db.delete("c", 1) is None
            assert db.delete("c", 3) is None
    else:
        assert db.delete("c", 1) is None
        assert db.delete("c", 3) is None


@pytest.mark.parametrize("way", ["reopen", "dbapi", "snapshot"])
@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "in-transaction"])
def test_delete_under_nested_path_is_given_back(tmp_path, way, in_transaction):
    db = made(tmp_path, way)
    delete_under_nested_path(db, in_transaction)
    assert rows_of(db) == [{"id": 2, "a": {"b": 20}}]
    assert rows_given_back(tmp_path, db, way) == [{"id": 2, "a": {"b": 20}}]
    if way != "dbapi":
        again = given_back(tmp_path, db, way)
        with pytest.raises(RuntimeError) as excinfo:
            again.insert("c", {"id": 4, "a": {"b": 1}})
        assert str(excinfo.value) == "not implemented"
        assert again.plan_schema_version("c", json.dumps(NESTED_V2))["change"] == "safe"


def test_compaction_of_live_rows_under_nested_path_is_refused_before_writing(tmp_path):
    db = made(tmp_path, "reopen")
    delete_under_nested_path(db, False)
    before = file_bytes(db)
    copy = str(tmp_path / "copy.qdb")
    for compact in (db.compact, lambda: db.compact_to(copy)):
        with pytest.raises(ValueError) as excinfo:
            compact()
        assert str(excinfo.value) == "not implemented"
    assert file_bytes(db) == before
    assert not os.path.exists(copy)
    # Once the last row is deleted too, the collection compacts, at its version.
    db.delete("c", 2)
    for way in ("compact_to", "compact"):
        again = given_back(tmp_path, db, way)
        assert rows_of(again) == []
        assert again.plan_schema_version("c", json.dumps(NESTED_V2))["change"] == "safe"


# ---- what a power cut leaves behind the last acknowledged commit ----

ROW_FIELDS = json.dumps([ID, {"path": ["v"], "type": "string"}])


def five_acknowledged(path):
    """Five committed rows; the file's length after them."""
    db = quarn.Database.open(path)
    db.register_collection("t", ROW_FIELDS, "id")
    for i in range(5):
        db.insert("t", {"id": i, "v": "x" * 100})
    return os.path.getsize(path)


def pages_allocated_never_written(path, size):
    """The next commit's pages were allocated but never written."""
    with open(path, "ab") as f:
        f.write(b"\0" * 4096)


def first_page_written_only(path, size):
    """The next commit's first page reached the disk, the rest did not."""
    db = quarn.Database.open(path)
    db.insert("t", {"id": 99, "v": "y" * 6000})
    del db
    with open(path, "rb") as f:
        full = f.read()
    with open(path, "wb") as f:
        f.write(full[:size + 4096] + b"\0" * (len(full) - size - 4096))


@pytest.mark.parametrize("power_cut", [pages_allocated_never_written, first_page_written_only])
def test_power_cut_behind_the_last_commit_keeps_every_acknowledged_row(tmp_path, power_cut):
    path = str(tmp_path / "db.qdb")
    size = five_acknowledged(path)
    power_cut(path, size)
    with open(path, "rb") as f:
        left = f.read()
    # A reader reads up to the damage and leaves the file as it is.
    conn = dbapi.connect(path)
    cursor = conn.cursor()
    cursor.execute("SELECT id FROM t ORDER BY id")
    assert cursor.fetchall() == [(i,) for i in range(5)]
    conn.close()
    with open(path, "rb") as f:
        assert f.read() == left
    # A writer cuts it off, and what it writes then lasts.
    db = quarn.Database.open(path)
    assert [row["id"] for row in rows_of(db, "t")] == list(range(5))
    assert os.path.getsize(path) == size
    db.insert("t", {"id": 5, "v": "z"})
    del db
    assert [row["id"] for row in rows_of(quarn.Database.open(path), "t")] == list(range(6))


# ---- constraints on the members of an object ----


def member(constraints):
    return {"path": ["m"], "type": "int64", "constraints": constraints}


MEMBER_CASES = [
    # (name, definition, good row, refused row, message)
    ("member",
     [ID, {"path": ["o"], "type": {"object": [member([{"min_i64": 10}])]}}],
     {"id": 1, "o": {"m": 10}}, {"id": 2, "o": {"m": 5}},
     "validation error at o.m: value 5 is below minimum 10"),
    ("member-of-listed-object",
     [ID, {"path": ["o"], "type": {"optional": {"object": [
         {"path": ["l"], "type": {"list": {"object": [member([{"max_i64": 3}])]}},
          "constraints": [{"max_length": 2}]}]}}}],
     {"id": 1, "o": {"l": [{"m": 3}]}}, {"id": 2, "o": {"l": [{"m": 3}, {"m": 4}]}},
     "validation error at o.l.1.m: value 4 is above maximum 3"),
]


@pytest.mark.parametrize("way", ["reopen", "snapshot", "compact_to", "compact"])
@pytest.mark.parametrize("by_version", [False, True], ids=["registered", "by-version"])
@pytest.mark.parametrize("definition,good,refused,message", [c[1:] for c in MEMBER_CASES],
                         ids=[c[0] for c in MEMBER_CASES])
def test_member_constraints_are_given_back(tmp_path, way, by_version, definition, good, refused,
                                           message):
    db = made(tmp_path, way)
    text = json.dumps(definition)
    if by_version:
        db.register_collection("c", json.dumps([ID]), "id")
        db.register_schema_version("c", text, None, True)
    else:
        db.register_collection("c", text, "id")
    db.insert("c", good)
    again = given_back(tmp_path, db, way)
    # After compact() the live handle, too, is over the file it wrote.
    for handle in (db, again):
        with pytest.raises(ValueError) as excinfo:
            handle.insert("c", refused)
        assert str(excinfo.value) == message
        assert handle.plan_schema_version("c", text) == {"change": "safe", "steps": []}
        assert rows_of(handle) == [good]


# ---- a definition that lists one path twice ----

ONCE = [ID, {"path": ["a"], "type": "string"}]
TWICE = ONCE + [{"path": ["a"], "type": {"optional": "string"}}]

DEFINING_CALLS = [
    ("forced-version", lambda db, text: db.register_schema_version("c", text, None, True)),
    ("version", lambda db, text: db.register_schema_version("c", text)),
    ("plan", lambda db, text: db.plan_schema_version("c", text)),
    ("registration", lambda db, text: db.register_collection("d", text, "id")),
]


@pytest.mark.parametrize("call", [c[1] for c in DEFINING_CALLS], ids=[c[0] for c in DEFINING_CALLS])
def test_path_listed_twice_is_refused_and_compaction_keeps_values(tmp_path, call):
    db = made(tmp_path, "compact")
    db.register_collection("c", json.dumps(ONCE), "id")
    db.insert("c", {"id": 1, "a": "x"})
    before = file_bytes(db)
    with pytest.raises(ValueError) as excinfo:
        call(db, json.dumps(TWICE))
    assert str(excinfo.value) == 'duplicate field path ["a"]'
    assert file_bytes(db) == before
    db.compact()
    assert db.get("c", 1) == {"id": 1, "a": "x"}
    assert quarn.Database.open(db.path()).get("c", 1) == {"id": 1, "a": "x"}
