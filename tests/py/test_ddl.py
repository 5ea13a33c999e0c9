"""Graph-type and index statements through Connection.execute: results, messages, persistence."""
import json
import time

import pytest
import torvel

GRAPH = {
    "nodes": [
        {"id": "ann", "labels": ["Person"], "props": {"name": "Ann"}},
        {"id": "bob", "labels": ["Person"], "props": {"name": "Bob"}},
        {"id": "cy", "labels": ["Person"], "props": {"name": "Ann"}},
    ],
    "edges": [
        {"id": "k1", "labels": ["KNOWS"], "endpoints": ["ann", "bob"], "directionality": "->"},
        {"id": "k2", "labels": ["KNOWS"], "endpoints": ["bob", "cy"], "directionality": "->"},
    ],
}

# Admits every element of GRAPH.
G = "CREATE GRAPH TYPE g AS { (:Person {name STRING}), (:Person)-[:KNOWS]->(:Person) }"


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return path


@pytest.fixture
def with_g(db):
    """A connection to db in which g has just been created."""
    conn = torvel.open(db)
    conn.execute(G)
    return conn


@pytest.fixture
def no_auto_indexes(monkeypatch):
    monkeypatch.setenv("TORVEL_DISABLE_AUTO_INDEXES", "1")


def ddl(message):
    return {"ok": True, "kind": "ddl", "message": message}


def raises(conn, statement, exc=ValueError):
    with pytest.raises(exc) as info:
        conn.execute(statement)
    return str(info.value)


# ---- CREATE / USE / DROP GRAPH TYPE ----

def test_create_graph_type_is_persisted_at_once(db):
    conn = torvel.open(db)
    res = conn.execute(G, limit=1)
    assert res == ddl("GRAPH TYPE 'g' created (1 node types, 1 edge types).")
    assert list(res) == ["ok", "kind", "message"]
    assert conn.execute("CREATE GRAPH TYPE e AS {}") == ddl("GRAPH TYPE 'e' created (0 node types, 0 edge types).")
    del conn  # no save(): the statements wrote the catalog themselves
    again = torvel.open(db)
    assert again.graph_types() == [
        {"name": "DEFAULT", "active": True, "nodes": 1, "edges": 1},
        {"name": "e", "active": False, "nodes": 0, "edges": 0},
        {"name": "g", "active": False, "nodes": 1, "edges": 1},
    ]
    assert again.execute("SHOW GRAPH TYPE e")["formatted"] == "(empty schema)\n"


@pytest.mark.parametrize("statement, message", [
    ("CREATE GRAPH TYPE default AS {}", "DEFAULT is a reserved graph type name"),
    ("CREATE GRAPH TYPE Default AS {}", "DEFAULT is a reserved graph type name"),
    ("CREATE GRAPH TYPE DEFAULT AS {}", "DEFAULT is a reserved graph type name"),
    ("DROP GRAPH TYPE DEFAULT", "DEFAULT is a reserved graph type and cannot be dropped"),
    ("DROP GRAPH TYPE default", "DEFAULT is a reserved graph type and cannot be dropped"),
    ("DROP GRAPH TYPE dEfAuLt", "DEFAULT is a reserved graph type and cannot be dropped"),
    ("DROP GRAPH TYPE nope", "graph type 'nope' not found"),
    ("USE GRAPH TYPE Default", "graph type 'Default' not found"),
    ("USE GRAPH TYPE default", "graph type 'default' not found"),
    ("USE GRAPH TYPE nope", "graph type 'nope' not found"),
    ("SHOW GRAPH TYPE nope", "graph type 'nope' not found"),
    ("VALIDATE GRAPH TYPE nope", "graph type 'nope' not found"),
])
def test_refusals_change_nothing(db, statement, message):
    conn = torvel.open(db)
    before = conn.graph_types()
    assert raises(conn, statement) == message
    assert conn.graph_types() == before
    assert torvel.open(db).graph_types() == before


def test_replacing_a_type_clears_its_validation_and_keeps_the_active_type(db, with_g):
    conn = with_g
    conn.execute("CREATE GRAPH TYPE h AS { (:Person) }")
    assert conn.execute("USE GRAPH TYPE h") == ddl("Active GRAPH TYPE: h.")
    conn.execute("VALIDATE GRAPH TYPE g")
    assert "validation" in conn.execute("SHOW GRAPH TYPE g")
    assert conn.execute("CREATE GRAPH TYPE g AS { (:Person) }") == ddl(
        "GRAPH TYPE 'g' created (1 node types, 0 edge types).")
    shown = conn.execute("SHOW GRAPH TYPE g")
    assert "validation" not in shown and shown["active"] is False and shown["edges"] == 0
    assert conn.execute("SHOW CURRENT GRAPH TYPE")["active"] == "h"
    assert torvel.open(db).execute("SHOW CURRENT GRAPH TYPE")["active"] == "h"


def test_use_by_name_and_default(db, with_g):
    conn = with_g
    conn.execute("USE GRAPH TYPE g")
    assert [t["name"] for t in conn.graph_types() if t["active"]] == ["g"]
    assert torvel.open(db).execute("SHOW CURRENT GRAPH TYPE")["active"] == "g"
    assert conn.execute("USE GRAPH TYPE DEFAULT") == ddl(
        "GRAPH TYPE 'DEFAULT' refreshed (1 node types, 1 edge types) and activated.")
    assert torvel.open(db).execute("SHOW CURRENT GRAPH TYPE")["active"] == "DEFAULT"


def test_use_default_on_a_new_database_stores_the_inferred_type(tmp_path):
    path = str(tmp_path / "new.gdb")
    conn = torvel.open(path)
    assert conn.execute("SHOW CURRENT GRAPH TYPE") == {"active": "DEFAULT"}
    for name in ("DEFAULT", "default"):
        assert raises(conn, f"SHOW GRAPH TYPE {name}") == f"graph type '{name}' not found"
    assert conn.graph_types() == []
    assert conn.execute("USE GRAPH TYPE DEFAULT") == ddl(
        "GRAPH TYPE 'DEFAULT' refreshed (0 node types, 0 edge types) and activated.")
    expected = [{"name": "DEFAULT", "active": True, "nodes": 0, "edges": 0}]
    assert conn.graph_types() == expected
    assert torvel.open(path).graph_types() == expected


def test_dropping_the_active_type_leaves_none_active(db, with_g):
    conn = with_g
    conn.execute("VALIDATE GRAPH TYPE g")
    conn.execute("USE GRAPH TYPE g")
    assert conn.execute("DROP GRAPH TYPE g") == ddl("GRAPH TYPE 'g' dropped.")
    none = {"active": None, "formatted": "(none)"}
    assert conn.execute("SHOW CURRENT GRAPH TYPE") == none
    # The drop is on disk; opening with no active type activates DEFAULT again.
    again = torvel.open(db)
    assert again.graph_types() == [{"name": "DEFAULT", "active": True, "nodes": 1, "edges": 1}]
    assert again.execute("SHOW CURRENT GRAPH TYPE")["active"] == "DEFAULT"
    # A type created again under the name starts without the old validation record.
    again.execute(G)
    assert "validation" not in again.execute("SHOW GRAPH TYPE g")


# ---- SHOW ----

def test_show_graph_type_and_current(db, with_g):
    conn = with_g
    shown = conn.execute("SHOW GRAPH TYPE g")
    assert list(shown) == ["name", "active", "nodes", "edges", "formatted"]
    assert shown["name"] == "g" and shown["active"] is False
    assert (shown["nodes"], shown["edges"]) == (1, 1)
    assert shown["formatted"].startswith("Node types:\n") and "\n\nEdge types:\n" in shown["formatted"]
    assert "STRING" in shown["formatted"] and shown["formatted"].endswith("\n")

    default = conn.execute("SHOW GRAPH TYPE DEFAULT")
    assert conn.execute("SHOW GRAPH TYPE default") == default
    assert conn.execute("SHOW GRAPH TYPE dEFAULT") == default
    assert default["name"] == "DEFAULT" and default["active"] is True

    current = conn.execute("SHOW CURRENT GRAPH TYPE")
    assert list(current) == ["active", "nodes", "edges", "formatted"]
    assert current == {"active": "DEFAULT", "nodes": default["nodes"], "edges": default["edges"],
                       "formatted": default["formatted"]}


def test_show_graph_types_equals_graph_types_in_byte_order(db):
    conn = torvel.open(db)
    for name in ("g1", "g0", "Zed", "a"):
        conn.execute(f"CREATE GRAPH TYPE {name} AS {{ (:Person) }}")
    listed = conn.execute("SHOW GRAPH TYPES")
    assert listed == conn.graph_types()
    assert [t["name"] for t in listed] == ["DEFAULT", "Zed", "a", "g0", "g1"]
    assert all(list(t) == ["name", "active", "nodes", "edges"] for t in listed)
    assert [t["active"] for t in listed] == [True, False, False, False, False]


# ---- VALIDATE ----

def test_validate_satisfied_data(db, with_g):
    conn = with_g
    conn.execute("USE GRAPH TYPE g")
    before = int(time.time())
    res = conn.execute("VALIDATE GRAPH TYPE g")
    assert res == {"ok": True, "name": "g", "nodes_checked": 3, "edges_checked": 2,
                   "node_violations": 0, "edge_violations": 0, "samples": []}
    assert list(res) == ["ok", "name", "nodes_checked", "edges_checked", "node_violations",
                         "edge_violations", "samples"]
    for conn_ in (conn, torvel.open(db)):  # the record is written at once
        for statement in ("SHOW GRAPH TYPE g", "SHOW CURRENT GRAPH TYPE"):
            shown = conn_.execute(statement)
            assert list(shown)[-1] == "validation"
            v = shown["validation"]
            assert list(v) == ["nodes_checked", "edges_checked", "violations", "validated_at_unix"]
            assert (v["nodes_checked"], v["edges_checked"], v["violations"]) == (3, 2, 0)
            assert before <= v["validated_at_unix"] <= int(time.time()) + 1


def test_validate_reports_violations(db):
    conn = torvel.open(db)
    conn.execute("CREATE GRAPH TYPE strict AS { (:Person {name INT}) }")
    res = conn.execute("VALIDATE GRAPH TYPE strict")
    assert res["ok"] is False and res["name"] == "strict"
    assert (res["nodes_checked"], res["edges_checked"]) == (3, 2)
    assert (res["node_violations"], res["edge_violations"]) == (3, 2)
    samples = res["samples"]
    assert [s["kind"] for s in samples] == ["node"] * 3 + ["edge"] * 2
    assert sorted(s["id"] for s in samples[:3]) == [0, 1, 2]
    assert sorted(s["id"] for s in samples[3:]) == [0, 1]
    assert all(list(s) == ["kind", "id", "labels", "props"] for s in samples)
    assert samples[0]["labels"] == ["Person"] and samples[0]["props"] == {"name": "str"}
    assert samples[3]["labels"] == ["KNOWS"] and samples[3]["props"] == {}
    assert conn.execute("SHOW GRAPH TYPE strict")["validation"]["violations"] == 5


def test_validate_default_by_any_case(db):
    conn = torvel.open(db)
    res = conn.execute("VALIDATE GRAPH TYPE default")
    assert res["ok"] is True and res["name"] == "DEFAULT"
    assert conn.execute("SHOW GRAPH TYPE DEFAULT")["validation"]["nodes_checked"] == 3


# ---- Indexes ----

def test_create_index(db, no_auto_indexes):
    conn = torvel.open(db)
    res = conn.execute("CREATE INDEX ON :Person(name)", limit=1)
    assert res == {"ok": True, "kind": "index", "name": "Person_name_hash", "label": "Person", "prop": "name",
                   "index_kind": "HASH", "entries": 2}
    assert list(res) == ["ok", "kind", "name", "label", "prop", "index_kind", "entries"]
    for again in ("CREATE INDEX ON :Person(name)", "CREATE HASH INDEX other ON :Person(name)",
                  "CREATE INDEX other ON :Person(name) USING HASH"):
        assert raises(conn, again) == "a Hash index already exists on (:Person {name}); drop it first"
    res = conn.execute("CREATE BTREE INDEX ON :Person(name)")
    assert (res["name"], res["index_kind"], res["entries"]) == ("Person_name_btree", "BTREE", 2)
    assert raises(conn, "CREATE INDEX x ON :Person(name) USING BTREE") == (
        "a BTree index already exists on (:Person {name}); drop it first")
    res = conn.execute("CREATE INDEX by_age ON :Person(age) USING BTREE")
    assert (res["name"], res["index_kind"], res["entries"]) == ("by_age", "BTREE", 0)
    res = conn.execute("CREATE INDEX ON :Nobody(name)")
    assert (res["name"], res["entries"]) == ("Nobody_name_hash", 0)
    # The index answers queries.
    assert len(conn.execute("MATCH (p:Person {name: 'Ann'}) RETURN p")) == 2


def test_drop_index(db, no_auto_indexes):
    conn = torvel.open(db)
    assert conn.execute("DROP INDEX nope") == {"ok": False, "kind": "index", "name": "nope",
                                               "error": "index not found"}
    conn.execute("CREATE INDEX ON :Person(name)")
    res = conn.execute("DROP INDEX Person_name_hash")
    assert res == {"ok": True, "kind": "index", "name": "Person_name_hash"}
    assert conn.execute("SHOW INDEXES") == []
    # Dropped, the pair takes a new index of the kind.
    assert conn.execute("CREATE INDEX ON :Person(name)")["ok"] is True
    assert len(conn.execute("MATCH (p:Person {name: 'Ann'}) RETURN p")) == 2


def test_show_indexes_lists_automatic_then_declared(tmp_path):
    # uid is set on every Person and unique: the pair gets automatic indexes; name repeats.
    doc = {"nodes": [dict(n, props=dict(n["props"], uid=i)) for i, n in enumerate(GRAPH["nodes"])],
           "edges": GRAPH["edges"]}
    path = str(tmp_path / "uid.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    conn = torvel.open(path)
    auto = conn.execute("SHOW INDEXES")
    assert auto, "no automatic index"
    for i in auto:
        assert list(i) == ["name", "label", "prop", "kind", "auto", "entries"]
        suffix = "_auto_" + i["kind"].lower()
        assert i == {"name": "Person_uid" + suffix, "label": "Person", "prop": "uid", "kind": i["kind"],
                     "auto": True, "entries": 3}
        assert raises(conn, f"CREATE INDEX ON :Person(uid) USING {i['kind']}") == (
            f"a {'Hash' if i['kind'] == 'HASH' else 'BTree'} index already exists on (:Person {{uid}}); drop it first")
    conn.execute("CREATE INDEX mine ON :Person(name)")
    listed = conn.execute("SHOW INDEXES", limit=1)
    assert listed == auto + [{"name": "mine", "label": "Person", "prop": "name", "kind": "HASH",
                              "auto": False, "entries": 2}]
    # An automatic index can be dropped by name too; it comes back at the next open.
    name = auto[0]["name"]
    assert conn.execute(f"DROP INDEX {name}") == {"ok": True, "kind": "index", "name": name}
    assert [i["name"] for i in conn.execute("SHOW INDEXES")] == [i["name"] for i in listed[1:]]
    conn.save()
    assert torvel.open(path).execute("SHOW INDEXES") == listed


# Opening builds no index: the first statement that needs the registry builds it, with the
# TORVEL_DEBUG_INDEXES listing (the setting as of open) printed then, once.
@pytest.mark.parametrize("statement, builds", [
    ("MATCH (n) RETURN count(n) AS c", False),
    ("MATCH (p:Person)-[:KNOWS]->(q) RETURN q.name AS n", False),
    ("INSERT (:Person {uid: 9, name: 'Dee'})", False),
    ("MATCH (p:Person {name: 'Bob'}) SET p.name = 'Bo'", True),
    ("MATCH (p:Person {uid: 1}) RETURN p.name AS n", True),
    ("SHOW INDEXES", True),
    ("CREATE INDEX mine ON :Person(name)", True),
])
def test_indexes_are_built_by_the_first_statement_that_needs_them(tmp_path, monkeypatch, capfd, statement,
                                                                 builds):
    doc = {"nodes": [dict(n, props=dict(n["props"], uid=i)) for i, n in enumerate(GRAPH["nodes"])],
           "edges": GRAPH["edges"]}
    path = str(tmp_path / "uid.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    capfd.readouterr()
    conn = torvel.open(path)
    monkeypatch.delenv("TORVEL_DEBUG_INDEXES")
    assert capfd.readouterr().err == ""
    conn.execute(statement)
    listing = ("auto-built 2 secondary indexes:\n"
               "  Person_uid_auto_btree on (:Person {uid}) \u2014 3 entries\n"
               "  Person_uid_auto_hash on (:Person {uid}) \u2014 3 entries\n")
    assert capfd.readouterr().err == (listing if builds else "")
    names = [i["name"] for i in conn.execute("SHOW INDEXES")]
    assert capfd.readouterr().err == ("" if builds else listing)
    assert names[:2] == ["Person_uid_auto_btree", "Person_uid_auto_hash"]
    assert conn.execute("MATCH (p:Person {uid: 1}) RETURN p.name AS n") == [
        {"n": "Bo" if "SET" in statement else "Bob"}]


def test_save_before_any_index_is_needed_keeps_the_declared_ones(db, capfd, monkeypatch):
    conn = torvel.open(db)
    conn.execute("CREATE INDEX ix ON :Person(name) USING BTREE")
    conn.save()
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    reopened = torvel.open(db)
    reopened.execute("INSERT (:Person {name: 'Dee'})")
    capfd.readouterr()
    reopened.save()
    assert "auto-built" not in capfd.readouterr().err
    assert [i["name"] for i in torvel.open(db).execute("SHOW INDEXES")] == ["ix"]
    assert len(torvel.open(db).execute("MATCH (p:Person {name: 'Dee'}) RETURN p")) == 1


def test_declared_index_reaches_the_file_only_with_save(db, no_auto_indexes):
    conn = torvel.open(db)
    conn.execute("CREATE INDEX ix ON :Person(name)")
    conn.execute("CREATE GRAPH TYPE g AS {}")  # a catalog write does not carry the index along
    assert torvel.open(db).execute("SHOW INDEXES") == []
    conn.save()
    declared = [{"name": "ix", "label": "Person", "prop": "name", "kind": "HASH", "auto": False, "entries": 2}]
    assert torvel.open(db).execute("SHOW INDEXES") == declared
    reopened = torvel.open(db)
    reopened.execute("DROP INDEX ix")
    assert torvel.open(db).execute("SHOW INDEXES") == declared
    reopened.save()
    assert torvel.open(db).execute("SHOW INDEXES") == []


SKIP_SHADOWED = r"""
import json, sys
import torvel

conn = torvel.open(sys.argv[1])
out = {"listed": [(i["name"], i["auto"]) for i in conn.execute("SHOW INDEXES")]}
conn.save()
print(json.dumps(out))
"""


# A declared index whose pair has an automatic index of its kind when the indexes are built is
# skipped: not listed, and the next save does not write it again. Another kind's stays.
@pytest.mark.parametrize("kinds, listed, kept", [
    (None, [("Person_uid_auto_btree", True), ("Person_uid_auto_hash", True)], []),
    ("hash", [("Person_uid_auto_hash", True), ("bx", False)], ["bx"]),
    ("btree", [("Person_uid_auto_btree", True), ("hx", False)], ["hx"]),
    ("none", [("hx", False), ("bx", False)], ["hx", "bx"]),
])
def test_declared_index_shadowed_by_an_automatic_one_is_skipped(tmp_path, monkeypatch, run_python, kinds, listed,
                                                                 kept):
    doc = {"nodes": [dict(n, props=dict(n["props"], uid=i)) for i, n in enumerate(GRAPH["nodes"])],
           "edges": GRAPH["edges"]}
    path = str(tmp_path / "uid.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    monkeypatch.setenv("TORVEL_DISABLE_AUTO_INDEXES", "1")
    conn = torvel.open(path)
    conn.execute("CREATE HASH INDEX hx ON :Person(uid)")
    conn.execute("CREATE BTREE INDEX bx ON :Person(uid)")
    conn.save()
    assert [i["name"] for i in torvel.open(path).execute("SHOW INDEXES")] == ["hx", "bx"]
    monkeypatch.delenv("TORVEL_DISABLE_AUTO_INDEXES")
    if kinds is None:
        monkeypatch.delenv("TORVEL_AUTO_INDEX_KINDS", raising=False)
    else:
        monkeypatch.setenv("TORVEL_AUTO_INDEX_KINDS", kinds)
    r = run_python(SKIP_SHADOWED, path)
    assert r.returncode == 0, r.stderr
    assert [tuple(i) for i in json.loads(r.stdout)["listed"]] == listed
    monkeypatch.setenv("TORVEL_DISABLE_AUTO_INDEXES", "1")
    reopened = torvel.open(path)
    assert [i["name"] for i in reopened.execute("SHOW INDEXES")] == kept
    assert len(reopened.execute("MATCH (p:Person {uid: 1}) RETURN p")) == 1


# ---- A failed catalog write ----

FAILED_WRITE = r"""
import json, resource, signal, sys
import torvel

path = sys.argv[1]
conn = torvel.open(path)
# Every file write fails (EFBIG) from here on, wherever it lands in the file.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, hard))
out = {}
for name, statement in [("create", "CREATE GRAPH TYPE h AS { (:Person) }"), ("use", "USE GRAPH TYPE g"),
                        ("validate", "VALIDATE GRAPH TYPE g"), ("drop", "DROP GRAPH TYPE g"),
                        ("use_default", "USE GRAPH TYPE DEFAULT")]:
    try:
        conn.execute(statement)
        out[name] = "no error"
    except RuntimeError as e:
        out[name] = str(e)
out["memory"] = conn.graph_types()
out["current"] = conn.execute("SHOW CURRENT GRAPH TYPE")["active"]
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
out["reopened_while_failed"] = torvel.open(path).graph_types()
out["retry"] = conn.execute("CREATE GRAPH TYPE h AS { (:Person) }")["message"]
print(json.dumps(out))
"""


def test_failed_catalog_write_raises_and_keeps_the_old_catalog(db, run_python):
    conn = torvel.open(db)
    conn.execute(G)
    before = conn.graph_types()
    del conn
    proc = run_python(FAILED_WRITE, db)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    for name in ("create", "use", "validate", "drop", "use_default"):
        assert out[name].startswith("save catalog: "), (name, out[name])
        assert "os error 27" in out[name]  # EFBIG
    # Each change was kept in memory: h created, g used then dropped, DEFAULT active again.
    assert [t["name"] for t in out["memory"]] == ["DEFAULT", "h"]
    assert out["current"] == "DEFAULT"
    # The file still opens with the catalog it had before the failures.
    assert out["reopened_while_failed"] == before
    assert out["retry"] == "GRAPH TYPE 'h' created (1 node types, 0 edge types)."
    # Once a write succeeds the whole in-memory catalog is on disk.
    assert [t["name"] for t in torvel.open(db).graph_types()] == ["DEFAULT", "h"]
