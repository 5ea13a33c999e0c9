"""Data modification through Connection.execute: INSERT, SET, REMOVE, DELETE, their counters and
messages, graph-type checks, and statement atomicity."""
import json
import struct
import warnings

import pytest
import torvel

KEYS = ["nodes_inserted", "edges_inserted", "nodes_deleted", "edges_deleted", "nodes_modified",
        "edges_modified", "rows"]


def node(name, *labels):
    return {"id": name, "labels": list(labels), "props": {"name": name}}


def edge(name, src, dst, label, directed=True):
    return {"id": name, "labels": [label], "endpoints": [src, dst], "directionality": "->" if directed else "~~",
            "props": {"name": name}}


# iso is first so that a statement over iso and bob meets iso first. loop has a directed
# self-loop and one other edge; u an undirected self-loop and one other edge; every Person
# node has two edges; blank has no label.
GRAPH = {
    "nodes": [node("iso", "Thing"), node("ann", "Person"), node("bob", "Person", "Admin"), node("cy", "Person"),
              node("loop", "Thing"), node("u", "Thing"), node("blank")],
    "edges": [edge("k1", "ann", "bob", "KNOWS"), edge("k2", "bob", "cy", "KNOWS"),
              edge("self", "loop", "loop", "R"), edge("out", "loop", "ann", "R"),
              edge("uu", "u", "u", "U", directed=False), edge("uc", "u", "cy", "U", directed=False)],
}


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return path


@pytest.fixture
def g(db):
    return torvel.open(db)


def counts(*values):
    return dict(zip(KEYS, values))


def snapshot(conn):
    """Everything a statement can change: every node and every edge with labels and properties."""
    nodes = sorted(json.dumps(r["n"], sort_keys=True) for r in conn.execute("MATCH (n) RETURN n"))
    edges = sorted(json.dumps(r["e"], sort_keys=True) for r in conn.execute("MATCH ()-[e]-() RETURN e"))
    undirected = sorted(json.dumps(r["e"], sort_keys=True) for r in conn.execute("MATCH ()~[e]~() RETURN e"))
    return nodes, edges, undirected


def rows(conn, query):
    # A check that something is gone draws the compiler's warning that it cannot match.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sorted(tuple(r.values()) for r in conn.execute(query))


def node_id(conn, name):
    return conn.execute(f"MATCH (n {{name: '{name}'}}) RETURN n")[0]["n"]["id"]


# ---- Counters ----

@pytest.mark.parametrize("statement,expected", [
    ("INSERT (a:Person {name: 'Ann'})-[:KNOWS]->(b:Person {name: 'Bob'})", counts(2, 1, 0, 0, 0, 0, 1)),
    ("INSERT (:X)", counts(1, 0, 0, 0, 0, 0, 1)),
    ("INSERT (a:N), (a)-[:R]->(b:N), (b)-[:R]->(a)", counts(2, 2, 0, 0, 0, 0, 1)),
    ("MATCH (a:Person {name: 'ann'}), (c:Person {name: 'cy'}) INSERT (a)-[:LIKES]->(c)", counts(0, 1, 0, 0, 0, 0, 1)),
    ("MATCH (p:Person) INSERT (p)-[:HAS]->(:Pet)", counts(3, 3, 0, 0, 0, 0, 3)),
    # A MATCH that finds nothing changes nothing, even with an INSERT pattern that cannot be made.
    ("MATCH (n:Nobody) DELETE n", counts(0, 0, 0, 0, 0, 0, 0)),
    ("MATCH (n:Nobody) INSERT (:A|B)", counts(0, 0, 0, 0, 0, 0, 0)),
    ("MATCH (n {name: 'iso'}) DELETE n", counts(0, 0, 1, 0, 0, 0, 1)),
    ("MATCH (n {name: 'iso'}) NODETACH DELETE n", counts(0, 0, 1, 0, 0, 0, 1)),
    # Deletions performed are counted, not distinct elements.
    ("MATCH (n {name: 'iso'}) DELETE n, n", counts(0, 0, 2, 0, 0, 0, 1)),
    # Each incident edge once: a directed self-loop is outgoing and incoming, an undirected one
    # sits twice in its node's list.
    ("MATCH (n {name: 'loop'}) DETACH DELETE n", counts(0, 0, 1, 2, 0, 0, 1)),
    ("MATCH (n {name: 'u'}) DETACH DELETE n", counts(0, 0, 1, 2, 0, 0, 1)),
    ("MATCH (n:Person) DETACH DELETE n", counts(0, 0, 3, 4, 0, 0, 3)),
    ("MATCH ()-[e:KNOWS]->() DELETE e", counts(0, 0, 0, 2, 0, 0, 2)),
    # A target that fails to evaluate, or is NULL, deletes nothing.
    ("MATCH (n {name: 'ann'}) DELETE 1 / 0, n.missing", counts(0, 0, 0, 0, 0, 0, 1)),
    # Labels are matched against the actual label set: blank has none.
    ("MATCH (n:Person) SET n.seen = true", counts(0, 0, 0, 0, 3, 0, 3)),
    ("MATCH (n:!Admin) SET n.x = 1", counts(0, 0, 0, 0, 6, 0, 6)),
    ("MATCH (n:Person&Admin) REMOVE n:Admin, n.name", counts(0, 0, 0, 0, 2, 0, 1)),
    ("MATCH (n {name: 'ann'}) SET n.a = 1, n.b = 2", counts(0, 0, 0, 0, 2, 0, 1)),
    ("MATCH (n:Person), (m {name: 'ann'}) SET m.x = 1", counts(0, 0, 0, 0, 3, 0, 3)),
    ("MATCH ()-[e:KNOWS]->() SET e.w = 1, e:Old", counts(0, 0, 0, 0, 0, 4, 2)),
    ("MATCH ()~[e:U]~() REMOVE e.name", counts(0, 0, 0, 0, 0, 3, 3)),
    # OPTIONAL binds like MATCH: a row without a match is dropped.
    ("MATCH (n:Thing) OPTIONAL MATCH (n)-[:R]->(m) SET m.hit = 1", counts(0, 0, 0, 0, 2, 0, 2)),
])
def test_counters(g, statement, expected):
    result = g.execute(statement)
    assert result == expected
    assert list(result) == KEYS


def test_limit_does_not_apply(g):
    assert g.execute("MATCH (n:Person) SET n.x = 1", 1)["rows"] == 3


# ---- Effects ----

@pytest.mark.parametrize("statement,query,expected", [
    ("INSERT (a:Person {name: 'Ann'})-[:KNOWS]->(b:Person {name: 'Bob'})",
     "MATCH (x:Person {name: 'Ann'})-[e:KNOWS]->(y:Person) RETURN y.name", [("Bob",)]),
    ("INSERT (a {name: 'a'})<-[:L]-(b {name: 'b'})", "MATCH (x)-[:L]->(y) RETURN x.name, y.name", [("b", "a")]),
    ("INSERT (a {name: 'a'})~[:V]~(b {name: 'b'})", "MATCH (x)~[:V]~(y) RETURN x.name, y.name",
     [("a", "b"), ("b", "a")]),
    # Later elements and patterns see the variables earlier ones defined.
    ("INSERT (a {v: 1})-[:T]->(b {v: a.v + 1}), (b)-[:T]->(c {v: b.v + 1})",
     "MATCH (x)-[:T]->(y) RETURN x.v, y.v", [(1, 2), (2, 3)]),
    ("INSERT (a:N {name: 'x'})-[:R]->(a)", "MATCH (x:N)-[:R]->(y) RETURN x.name, y.name", [("x", "x")]),
    ("MATCH (a {name: 'ann'}), (c {name: 'cy'}) INSERT (a)-[:LIKES {since: 2020}]->(c)",
     "MATCH (x)-[e:LIKES]->(y) RETURN x.name, e.since, y.name", [("ann", 2020, "cy")]),
    ("MATCH (n {name: 'ann'}) SET n.age = 1 / 0", "MATCH (n {name: 'ann'}) RETURN n.age", [(None,)]),
    ("MATCH (n {name: 'ann'}) SET n = {a: 1, a: 2}", "MATCH (n:Person) WHERE n.a = 2 RETURN n.name, n.a", [(None, 2)]),
    ("MATCH (n {name: 'ann'}) SET n:Admin", "MATCH (n:Admin) RETURN n.name", [("ann",), ("bob",)]),
    ("MATCH (n {name: 'bob'}) REMOVE n:Person", "MATCH (n:Person) RETURN n.name", [("ann",), ("cy",)]),
    ("MATCH (n {name: 'loop'}) DETACH DELETE n", "MATCH (x)-[e:R]->(y) RETURN e.name", []),
    ("MATCH ()-[e {name: 'k1'}]->() DELETE e", "MATCH ()-[e:KNOWS]->() RETURN e.name", [("k2",)]),
])
def test_effects(g, statement, query, expected):
    g.execute(statement)
    assert rows(g, query) == expected


@pytest.mark.parametrize("statement,labels,props", [
    # Each label once, "*" adds none.
    ("INSERT (n:A&B&A&* {name: 'new'})", ["A", "B"], {"name": "new"}),
    ("INSERT (n {name: 'new'})", [], {"name": "new"}),
    # A value that fails to evaluate is NULL, which is no property; a repeated key keeps the
    # later value.
    ("INSERT (n:F {name: 'new', v: 1 / 0, w: 1, w: 2})", ["F"], {"name": "new", "w": 2}),
    ("MATCH (m {name: 'ann'}) INSERT (n:F {name: 'new', from: m.name, bad: m.name + 1})", ["F"],
     {"name": "new", "from": "ann"}),
])
def test_new_node_content(g, statement, labels, props):
    g.execute(statement)
    n = g.execute("MATCH (n {name: 'new'}) RETURN n")[0]["n"]
    assert (n["labels"], n["props"]) == (labels, props)


# ---- Errors: the message, and nothing of the statement left ----

@pytest.mark.parametrize("statement,message", [
    ("MATCH (n:Person) SET m.x = 1", "SET: variable m is not bound — needs a preceding MATCH"),
    ("SET m.x = 1", "SET: variable m is not bound — needs a preceding MATCH"),
    ("MATCH (n:Person) REMOVE m:Person", "REMOVE: variable m is not bound — needs a preceding MATCH"),
    ("MATCH p = (a)-[e:KNOWS]->(b) REMOVE p.x", "REMOVE: variable p is not a node or edge reference"),
    ("MATCH p = (a)-[e:KNOWS]->(b) SET a.x = 1, p.x = 1", "SET: variable p is not a node or edge reference"),
    ("MATCH (a:Person) INSERT (a:Robot)",
     "INSERT: variable a is already bound; bound IEPs cannot carry labels or property sets (§16.5 GR10 a.iii)"),
    ("MATCH (a:Person) INSERT (:New)-[:R]->(a {x: 1})",
     "INSERT: variable a is already bound; bound IEPs cannot carry labels or property sets (§16.5 GR10 a.iii)"),
    ("MATCH ()-[e:KNOWS]->() INSERT (e)", "INSERT: variable e is not a node reference"),
    ("INSERT (a)-[e:R]->(b), (b)-[e:R]->(a)",
     "INSERT: edge variable e is already bound; insert edge patterns are always defining (§16.5 GR10 a.i)"),
    ("MATCH ()-[e:KNOWS]->() INSERT (a)-[e:R]->(b)",
     "INSERT: edge variable e is already bound; insert edge patterns are always defining (§16.5 GR10 a.i)"),
    ("INSERT (:Ok), (:A|B)", "INSERT: label union (A | B) is not allowed in element creation; pick one label"),
    ("INSERT (:A&(B|C))", "INSERT: label union (A | B) is not allowed in element creation; pick one label"),
    ("INSERT (:Ok)-[:A|B]->(:Ok)", "INSERT: label union (A | B) is not allowed in element creation; pick one label"),
    ("INSERT (:!A)", "INSERT: negated labels (!:L) are not allowed in element creation"),
    ("INSERT (:A&!B)", "INSERT: negated labels (!:L) are not allowed in element creation"),
    ("MATCH (n:Person) DELETE 1", "DELETE: target expression evaluated to Int(1), expected a node or edge reference"),
    ("MATCH (n {name: 'ann'}) DELETE n.name",
     'DELETE: target expression evaluated to Str("ann"), expected a node or edge reference'),
])
def test_errors_leave_nothing(g, statement, message):
    before = snapshot(g)
    with pytest.raises(ValueError) as info:
        g.execute(statement)
    assert str(info.value) == message
    assert snapshot(g) == before


def test_nodetach_refusal_names_the_node_and_undoes_earlier_rows(g):
    bob = node_id(g, "bob")
    before = snapshot(g)
    # iso (no edges) is deleted first, then bob (two edges) is refused.
    with pytest.raises(ValueError) as info:
        g.execute("MATCH (n) WHERE n.name = 'iso' OR n.name = 'bob' NODETACH DELETE n")
    assert str(info.value) == (f"DELETE (NODETACH) on node id {bob}: G1001 dependent object error — 2 edges still "
                               "exist; use DETACH DELETE")
    assert snapshot(g) == before


@pytest.mark.parametrize("name", ["loop", "u"])
def test_nodetach_counts_self_loops_once(g, name):
    with pytest.raises(ValueError, match="— 2 edges still exist; use DETACH DELETE"):
        g.execute(f"MATCH (n {{name: '{name}'}}) NODETACH DELETE n")


@pytest.mark.parametrize("statement", [
    "MATCH (a)-[:R]->+(b) SET b.x = 1",
    "MATCH (a)-[:R]->*(b) DELETE b",
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:R]->+(b) } SET a.x = 1",
    "MATCH (a) SET a.x = EXISTS { MATCH (a)-[:R]->+(b) }",
    "INSERT ({x: VALUE { MATCH (a)-[:R]->{2,}(b) RETURN b }})",
])
def test_unbounded_repetition_is_refused(g, statement):
    before = snapshot(g)
    with pytest.raises(ValueError, match=r"^Type error: Unbounded repetition"):
        g.execute(statement)
    assert snapshot(g) == before


def test_unbounded_repetition_under_a_path_mode_terminates(g):
    # The engine may not evaluate repetitions yet; what matters is an answer, never a loop.
    try:
        result = g.execute("MATCH TRAIL (a)-[:R]->{0,}(b) SET b.reached = 1")
    except ValueError:
        return
    assert result["rows"] > 0


# ---- Rows applied one by one ----

# Every road that can answer a subquery, each switched off in turn; LTJ_DELTA makes every
# change drop the triple index instead of rebasing it.
ROADS = [None, "TORVEL_DISABLE_EDGE_PROBE", "TORVEL_DISABLE_EXISTS_PIN", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN",
         "TORVEL_DISABLE_LTJ", "TORVEL_DISABLE_LTJ_DELTA", "TORVEL_DISABLE_AUTO_INDEXES",
         "TORVEL_DISABLE_OVERLAY_INDEX"]


@pytest.mark.parametrize("statement,query,expected", [
    # Correlated one-edge body (edge walk, pinned triejoin, batch): each row inserts the edge
    # the next rows find.
    ("MATCH (a:Person), (d {name: 'iso'}) INSERT (a)-[:SEES {f: EXISTS { MATCH (d)<-[:SEES]-() }}]->(d)",
     "MATCH (a)-[e:SEES]->() RETURN a.name, e.f", [("ann", False), ("bob", True), ("cy", True)]),
    # Two pinned ends: the triejoin reads the edges of the rows before.
    ("MATCH (p:Person), (d {name: 'iso'}) INSERT (p)-[:SEES {f: EXISTS { MATCH (p)<-[:KNOWS]-()-[:SEES]->(d) }}]->(d)",
     "MATCH (a)-[e:SEES]->() RETURN a.name, e.f", [("ann", False), ("bob", True), ("cy", True)]),
    ("MATCH (p:Person), (d {name: 'iso'}) "
     "INSERT (p)-[:T {n: p.name, prev: VALUE { MATCH (d)<-[e:T]-() RETURN e.n ORDER BY e.n DESC }}]->(d)",
     "MATCH (a)-[e:T]->() RETURN a.name, e.prev", [("ann", None), ("bob", "ann"), ("cy", "bob")]),
    ("MATCH (p:Person), (d {name: 'iso'}) INSERT (p)-[:T {n: VALUE { MATCH (d)<-[:T]-() RETURN count(*) }}]->(d)",
     "MATCH (a)-[e:T]->() RETURN a.name, e.n", [("ann", 0), ("bob", 1), ("cy", 2)]),
    # Uncorrelated bodies are not answered once for the whole statement.
    ("MATCH (p:Person) SET p.seen = EXISTS { MATCH (x {mark: 1}) }, p.mark = 1",
     "MATCH (p:Person) RETURN p.name, p.seen", [("ann", False), ("bob", True), ("cy", True)]),
    ("MATCH (p:Person) SET p.before = VALUE { MATCH (x) WHERE x.mark = 1 RETURN count(x) }, p.mark = 1",
     "MATCH (p:Person) RETURN p.name, p.before", [("ann", 0), ("bob", 1), ("cy", 2)]),
    # A property lookup, by index or not, finds the values the rows before set.
    ("MATCH (p:Person) SET p.name = 'zz', p.c = VALUE { MATCH (x:Person {name: 'zz'}) RETURN count(*) }",
     "MATCH (p:Person) RETURN p.c", [(1,), (2,), (3,)]),
    # Deletions: the second row no longer finds what the first deleted.
    ("MATCH (p:Person) DELETE CASE WHEN VALUE { MATCH ()-[:KNOWS]->() RETURN count(*) } > 1 "
     "THEN VALUE { MATCH (p)-[k:KNOWS]->() RETURN k } END",
     "MATCH ()-[e:KNOWS]->() RETURN e.name", [("k2",)]),
    ("MATCH ()-[e:KNOWS]->() "
     "DELETE CASE WHEN EXISTS { MATCH ({name: 'ann'})-[:KNOWS]->()-[:KNOWS]->({name: 'cy'}) } THEN e END",
     "MATCH ()-[e:KNOWS]->() RETURN count(*)", [(1,)]),
    # A new edge label: the triple index cannot be rebased and is built again.
    ("MATCH ()-[e:KNOWS]->() SET e:Seen, e.k = VALUE { MATCH ()-[:Seen]->() RETURN count(*) }",
     "MATCH ()-[e:KNOWS]->() RETURN e.k", [(1,), (2,)]),
    # Within one row: the second edge of an INSERT sees the first.
    ("INSERT (:Z)-[:W {f: EXISTS { MATCH (:Z)-[:W]->(:Z) }}]->(:Z)-[:W {f: EXISTS { MATCH (:Z)-[:W]->(:Z) }}]->(:Z)",
     "MATCH ()-[e:W]->() RETURN e.f", [(False,), (True,)]),
])
def test_subqueries_read_the_graph_as_the_rows_before_left_it(db, monkeypatch, statement, query, expected):
    graphs = {}
    for road in ROADS:
        for warm in (False, True):
            if road:
                monkeypatch.setenv(road, "1")
            conn = torvel.open(db)
            if warm:
                # The connection holds a triple index from before the statement.
                conn.execute("MATCH (a)-[e]->(b) RETURN count(*)")
            conn.execute(statement)
            assert rows(conn, query) == expected, (road, warm)
            graphs[road, warm] = snapshot(conn)
            if road:
                monkeypatch.delenv(road)
    for key, graph in graphs.items():
        assert graph == graphs[None, False], key


# ---- A NULL property is no property ----

P_ONLY = "Node types:\n    (:P {name STRING})\n"
P_R = "Node types:\n    p = (:P {name STRING})\n\nEdge types:\n    (p)-[:R {k INT}]->(p)\n"


def elements(conn):
    """The properties of every node (by name) and every edge; a node pattern that falls out of
    the inferred type is an error, as no element may stop matching it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.filterwarnings("error", message="node pattern")
        nodes = sorted((r["n"]["props"].get("name", ""), r["n"]["props"]) for r in conn.execute("MATCH (n) RETURN n"))
        edges = [r["e"]["props"] for r in conn.execute("MATCH ()-[e]->() RETURN e")]
    return [props for _, props in nodes], edges


@pytest.mark.parametrize("statements,nodes,edges,default", [
    (["MATCH (p:P) SET p.z = NULL"], [{"name": "a"}], [], P_ONLY),
    (["MATCH (p:P) SET p.z = 1 / 0"], [{"name": "a"}], [], P_ONLY),
    # An unknown name is NULL.
    (["MATCH (p:P) SET p.z = TRUE"], [{"name": "a"}], [], P_ONLY),
    (["MATCH (p:P) SET p.z = 1, p.z = NULL"], [{"name": "a"}], [], P_ONLY),
    (["MATCH (p:P) SET p = {name: 'a', z: NULL}"], [{"name": "a"}], [], P_ONLY),
    (["MATCH (p:P) SET p.name = NULL"], [{}], [], "Node types:\n    (:P {})\n"),
    (["INSERT (:P {name: 'b', ok: FALSE})"], [{"name": "a"}, {"name": "b"}], [], P_ONLY),
    (["MATCH (p:P) INSERT (p)-[:R {w: NULL, k: 1}]->(:P {name: 'c', z: 1 / 0})"], [{"name": "a"}, {"name": "c"}],
     [{"k": 1}], P_R),
    (["MATCH (p:P) INSERT (p)-[:R {k: 1, w: 2}]->(p)", "MATCH ()-[e:R]->() SET e.w = NULL"], [{"name": "a"}],
     [{"k": 1}], P_R),
    # NULL inside a list stays.
    (["MATCH (p:P) SET p.l = [1, NULL]"], [{"l": [1, None], "name": "a"}], [],
     "Node types:\n    (:P {l LIST<INT>, name STRING})\n"),
])
def test_null_property_is_absent_in_memory_and_in_the_file(tmp_path, statements, nodes, edges, default):
    path = str(tmp_path / "n.gdb")
    conn = torvel.open(path)
    conn.execute("INSERT (:P {name: 'a'})")
    for st in statements:
        conn.execute(st)
    assert elements(conn) == (nodes, edges)
    assert conn.execute("SHOW GRAPH TYPE DEFAULT")["formatted"] == default
    conn.save()
    again = torvel.open(path)
    assert elements(again) == (nodes, edges)
    assert again.execute("SHOW GRAPH TYPE DEFAULT")["formatted"] == default


def catalog_text(path):
    """The catalog document of a database file: its page, the offset of its length, the text."""
    data = open(path, "rb").read()
    page = data.find(b'{"version":') // 4096 * 4096
    length = struct.unpack_from("<I", data, page + 12)[0]
    return page, data[page + 16:page + 16 + length].decode()


def test_saved_default_with_a_null_typed_property_is_inferred_again(tmp_path):
    # A file saved while NULL properties were kept: its DEFAULT gives P a property typed ⊥,
    # which no node fits.
    path = str(tmp_path / "old.gdb")
    conn = torvel.open(path)
    conn.execute("INSERT (:P {name: 'a'})")
    conn.save()
    page, text = catalog_text(path)
    old = text.replace('{"Closed":{"name":"S"}}', '{"Closed":{"name":"S","z":"Zero"}}')
    assert old != text and len(old) < 4080
    with open(path, "r+b") as f:
        f.seek(page + 12)
        f.write(struct.pack("<I", len(old)) + old.encode())
    conn = torvel.open(path)
    assert elements(conn) == ([{"name": "a"}], [])
    assert conn.execute("SHOW GRAPH TYPE DEFAULT")["formatted"] == P_ONLY
    conn.save()
    assert '"Zero"' not in catalog_text(path)[1]
    assert elements(torvel.open(path)) == ([{"name": "a"}], [])


# ---- Atomicity ----

def test_failed_statement_undoes_only_itself_and_gives_its_ids_back(tmp_path):
    path = str(tmp_path / "new.gdb")
    conn = torvel.open(path)
    for i in range(3):
        conn.execute(f"INSERT (n:P {{i: {i}}})")
    assert [node_id_of(conn, i) for i in range(3)] == [0, 1, 2]
    with pytest.raises(ValueError):
        conn.execute("INSERT (:Q {i: 9})-[:R]->(:Q), (:A|B)")
    assert rows(conn, "MATCH (n) RETURN n.i") == [(0,), (1,), (2,)]
    conn.execute("INSERT (:P {i: 3})")
    assert node_id_of(conn, 3) == 3
    conn.save()
    again = torvel.open(path)
    assert rows(again, "MATCH (n) RETURN n.i") == [(i,) for i in range(4)]
    assert rows(again, "MATCH (n:P) RETURN count(*)") == [(4,)]
    assert rows(again, "MATCH ()-[e]->() RETURN e") == []


def node_id_of(conn, i):
    return conn.execute(f"MATCH (n:P {{i: {i}}}) RETURN n")[0]["n"]["id"]


def test_failure_after_a_save_keeps_the_saved_changes(db):
    conn = torvel.open(db)
    conn.execute("INSERT (:Saved)")
    conn.save()
    with pytest.raises(ValueError):
        conn.execute("MATCH (n:Person) NODETACH DELETE n")
    assert rows(conn, "MATCH (n:Saved) RETURN count(*)") == [(1,)]


# ---- Graph types ----

G = ("CREATE GRAPH TYPE g AS { (:Person {name STRING}), (:Person&Admin {name STRING}), (:Thing {name STRING}), "
     "(:Person)-[:KNOWS]->(:Person), (:Thing)-[:R]->(:Thing), (:Thing)-[:R]->(:Person), "
     "(:Thing)~[:U]~(:Thing), (:Thing)~[:U]~(:Person) }")


@pytest.fixture
def typed(g):
    g.execute(G)
    g.execute("USE GRAPH TYPE g")
    return g


def node_violation(labels):
    return (f"G2000 graph type violation: inserted node with labels {{{labels}}} does not match any node type in "
            "the active GRAPH TYPE")


def edge_violation(labels):
    return (f"G2000 graph type violation: inserted edge with labels {{{labels}}} does not match any edge type in "
            "the active GRAPH TYPE")


@pytest.mark.parametrize("statement,message", [
    ("INSERT (:Robot)", node_violation("Robot")),
    ("INSERT (:Person {name: 'z'}), (:Robot&Admin {name: 'r'})", node_violation("Admin,Robot")),
    ("INSERT (a:Person {name: 'z'})-[:HATES]->(b:Person {name: 'y'})", edge_violation("HATES")),
    ("MATCH (a:Thing {name: 'iso'}), (b:Person {name: 'ann'}) INSERT (b)-[:R]->(a)", edge_violation("R")),
    ("MATCH (n:Person {name: 'ann'}) SET n.name = 1", node_violation("Person")),
    ("MATCH (n:Person {name: 'ann'}) SET n:Robot", node_violation("Person,Robot")),
    ("MATCH (n:Person&Admin) REMOVE n:Person", node_violation("Admin")),
    ("MATCH ()-[e:KNOWS]->() SET e:Old", edge_violation("KNOWS,Old")),
])
def test_user_graph_type_checks(typed, statement, message):
    before = snapshot(typed)
    with pytest.raises(ValueError) as info:
        typed.execute(statement)
    assert str(info.value) == message
    assert snapshot(typed) == before


def test_user_graph_type_admits_what_fits(typed):
    assert typed.execute("INSERT (a:Person {name: 'z'})-[:KNOWS]->(b:Person {name: 'y'})")["edges_inserted"] == 1
    assert typed.execute("MATCH (n:Person&Admin) REMOVE n:Admin")["nodes_modified"] == 1
    assert typed.execute("MATCH (n {name: 'iso'}) DETACH DELETE n")["nodes_deleted"] == 1


def test_default_graph_type_checks_nothing_and_is_inferred_again(g):
    assert g.execute("INSERT (:Robot {serial: 7})")["nodes_inserted"] == 1
    assert g.execute("MATCH (n:Person {name: 'ann'}) SET n.name = 1")["nodes_modified"] == 1
    # Until a query or a save infers it again, DEFAULT is the one stored before.
    assert "Robot" not in g.execute("SHOW GRAPH TYPE DEFAULT")["formatted"]
    g.execute("MATCH (n:Robot) RETURN n")
    assert "Robot" in g.execute("SHOW GRAPH TYPE DEFAULT")["formatted"]


def test_save_infers_default_after_modification(db):
    conn = torvel.open(db)
    conn.execute("INSERT (:Robot {serial: 7})")
    conn.save()
    assert "Robot" in torvel.open(db).execute("SHOW GRAPH TYPE DEFAULT")["formatted"]


def test_no_active_graph_type_checks_nothing(typed):
    typed.execute("DROP GRAPH TYPE g")
    assert typed.execute("SHOW CURRENT GRAPH TYPE") == {"active": None, "formatted": "(none)"}
    assert typed.execute("INSERT (:Robot)")["nodes_inserted"] == 1
