"""The pinned roads (OPTIONAL MATCH by one triejoin run per left row, EXISTS and VALUE by one run
per outer binding) against the roads they stand in for: every query runs with each road's switch
unset and set, and the bags of rows must agree."""
import json

import pytest
import torvel

from test_triejoin import edge, node


# Persons ann, bob, cid, dan (dan knows nobody, eve is no Person but knows ann), a Robot rob
# without edges; a self-loop cid->cid, parallel KNOWS ann->bob, an undirected FRIEND bob~cid, a
# LIKES edge ann->cid beside the KNOWS ones.
GRAPH = {
    "nodes": [node("ann", "Person", age=30), node("bob", "Person", age=25), node("cid", "Person", age=41),
              node("dan", "Person", age=35), node("eve", "Alien", age=99), node("rob", "Robot")],
    "edges": [edge("k1", "ann", "bob", "KNOWS", since=2001), edge("k2", "ann", "bob", "KNOWS", since=2005),
              edge("k3", "bob", "cid", "KNOWS", since=2010), edge("k4", "cid", "cid", "KNOWS", since=2011),
              edge("k5", "eve", "ann", "KNOWS", since=1999), edge("k6", "cid", "ann", "KNOWS", since=2020),
              edge("l1", "ann", "cid", "LIKES"), edge("f1", "bob", "cid", "FRIEND", directed=False)],
}


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


def canon(v):
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return v


def bag(conn, query):
    return sorted((canon(r) for r in conn.execute(query)), key=repr)


SWITCHES = ["TORVEL_DISABLE_OPTIONAL_PUSHDOWN", "TORVEL_DISABLE_EXISTS_PIN", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN",
            "TORVEL_DISABLE_EDGE_PROBE"]

SUITE = [
    # OPTIONAL MATCH: one shared variable, two, a WHERE, undirected and any-direction edges.
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    "MATCH (a), (b) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b, e.since AS s",
    "MATCH (a)-[:LIKES]->(b) OPTIONAL MATCH (a)-[e]->(b) RETURN a.name AS a, e.name AS e",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) WHERE b.age > 28 RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e]->(b)-[f]->(c) WHERE e.since < f.since "
    "RETURN a.name AS a, e.name AS e, f.name AS f",
    "MATCH (a) OPTIONAL MATCH (a)~[e]~(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    "MATCH (a) OPTIONAL MATCH (a)-[e]-(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    # The pinned variable keeps its label: a non-Person a stays unmatched.
    "MATCH (a) OPTIONAL MATCH (a:Person)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
    # A shared variable null in some rows (an earlier OPTIONAL MATCH did not match).
    "MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) OPTIONAL MATCH (b)-[e:KNOWS]->(c) "
    "RETURN a.name AS a, b.name AS b, c.name AS c",
    # A shared variable null in some rows (a union side without it), unbound (the empty
    # branch of ?, which the join meets with every right row), or bound to an edge.
    "MATCH (a:Person)-[:LIKES]->(b) | (a:Person) OPTIONAL MATCH (b)-[e:KNOWS]->(c) "
    "RETURN a.name AS a, b.name AS b, c.name AS c",
    "MATCH (a:Person) (-[:LIKES]->(b))? OPTIONAL MATCH (b)-[e:KNOWS]->(c) RETURN a.name AS a, c.name AS c",
    "MATCH (a)-[e:LIKES]->(b) OPTIONAL MATCH (c)-[e]->(d) RETURN a.name AS a, c.name AS c, d.name AS d",
    "MATCH (a)-[e:KNOWS]->(b) OPTIONAL MATCH (x)-[e]->(b) RETURN e.name AS e, x.name AS x",
    # EXISTS on one and two node variables, negated, with a WHERE reading the outer variable.
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[:KNOWS]->() } AS k",
    "MATCH (a), (b) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) } RETURN a.name AS a, b.name AS b",
    "MATCH (a), (b) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->()-[:KNOWS]->(b) } RETURN a.name AS a, b.name AS b",
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:KNOWS]->(x) WHERE x.age > a.age } RETURN a.name AS a",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x), (x)-[:KNOWS]->(a) } AS mutual",
    "MATCH (a)-[e]->(b) RETURN e.name AS e, EXISTS { MATCH (x)-[e]->(y:Person) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(b) | (c)-[:LIKES]->(d) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)~[:FRIEND]~() } AS f",
    # One-edge bodies, answered on the pinned node's adjacency: either end pinned, both ends,
    # a self-loop, labels and label expressions on either end, WHERE on the edge and on the far
    # node, property maps, an edge variable read by a WHERE, an outer variable read by one.
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)<-[:KNOWS]-() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (x:Person)-[:KNOWS]->(a) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(a) } AS loop",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)<-[:KNOWS]-(a) } AS loop",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, EXISTS { MATCH (b)<-[:KNOWS]-(a) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person|Robot)-[:KNOWS|LIKES]->(:!Alien) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:!Person)-[]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[e:KNOWS WHERE e.since > 2006]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[e:KNOWS]->(x) WHERE e.since < 2006 AND x.age < 30 } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS {since: 2005}]->(x {age: 25}) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x WHERE x.age > a.age) } AS k",
    "MATCH (a)-[e]->(b) RETURN e.name AS e, EXISTS { MATCH (b)-[f]->(c) WHERE f.since > e.since } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[e]->(x) WHERE e.name = 'l1' OR x.name = 'ann' } AS k",
    "MATCH (a) RETURN a.name AS a, NOT EXISTS { MATCH (a)-[:LIKES]->() } AS k",
    "MATCH (a)-[e]->(b) RETURN e.name AS e, EXISTS { MATCH (a)-[e]->(b) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH ()-[:KNOWS]->(a:Person {age: 30}) } AS k",
    # Two-edge chains walked from a pinned end (the start, the end), mixed directions, a WHERE
    # over both edges; both ends pinned, a name met twice (a cycle back to the start with a label
    # on each occurrence, a loop at the middle node), a pin only in the middle and three edges
    # go to the join.
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x:Person)-[:KNOWS]->(y) WHERE y.age > 35 } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (x)-[:KNOWS]->(y)-[:KNOWS]->(a:Person) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x)-[:KNOWS]->(a) } AS cycle",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x)-[:KNOWS]->(x) } AS loop",
    "MATCH (a)-[]->(x) RETURN a.name AS a, x.name AS x, EXISTS { MATCH (a)-[:LIKES]->(x)-[:KNOWS]->(y) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[:KNOWS]->(x)-[:KNOWS]->(a:!Alien) } AS cycle",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)<-[:KNOWS]-(x)-[:LIKES]->(y) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[e:KNOWS]->(x)-[f:KNOWS]->(y) WHERE e.since < f.since } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x)<-[:KNOWS]-(y WHERE y.age < a.age) } AS k",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, EXISTS { MATCH (a)-[]->(x)<-[]-(b) } AS k",
    "MATCH (x) RETURN x.name AS x, EXISTS { MATCH (a)-[:KNOWS]->(x)-[:KNOWS]->(b) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->()-[:KNOWS]->()-[:KNOWS]->(a) } AS k",
    # VALUE on one and two node variables, ordered, aggregated.
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) RETURN x.name ORDER BY x.name } AS v",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a:Person)-[e:KNOWS]->(x) RETURN e.since ORDER BY e.since DESC } AS v",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, VALUE { MATCH (a)-[e:KNOWS]->(b) RETURN e.since ORDER BY e.since } AS v",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) RETURN count(x) } AS n",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[e:KNOWS]->(x) RETURN sum(e.since) } AS s",
    "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b, "
    "VALUE { MATCH (a)-[e:KNOWS]->(b) RETURN max(e.since) } AS m",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) WHERE x.age < a.age RETURN x.name } AS v",
]


@pytest.mark.parametrize("query", SUITE)
def test_switches_keep_the_rows(conn, monkeypatch, query):
    for s in SWITCHES:
        monkeypatch.delenv(s, raising=False)
    pinned = bag(conn, query)
    for s in SWITCHES:
        monkeypatch.setenv(s, "")
        assert bag(conn, query) == pinned, s
        monkeypatch.delenv(s)
    for s in SWITCHES:
        monkeypatch.setenv(s, "")
    assert bag(conn, query) == pinned


# Pending changes: an edge inserted between stored nodes, a stored edge deleted, new nodes
# with an edge between them, a label added, a node deleted with its edges. The one-edge bodies
# read the merged adjacency.
PENDING = [
    "MATCH (a {name: 'dan'}), (b {name: 'ann'}) INSERT (a)-[:KNOWS {name: 'k7', since: 2030}]->(b)",
    "MATCH ()-[e:KNOWS {name: 'k3'}]->() DELETE e",
    "INSERT (:Person {name: 'fay', age: 20})-[:KNOWS {name: 'k8', since: 2040}]->(:Person {name: 'gus', age: 50})",
    "MATCH (n {name: 'rob'}) SET n:Person",
    "MATCH (n {name: 'rob'}), (m {name: 'gus'}) INSERT (m)-[:KNOWS {name: 'k9'}]->(n)",
    "MATCH (n {name: 'eve'}) DETACH DELETE n",
]

PENDING_SUITE = [
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)<-[:KNOWS]-(:Person) } AS k",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, EXISTS { MATCH (a)-[:KNOWS]->(b) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[e:KNOWS]->(x) WHERE e.since > 2006 } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (x:Person)-[:KNOWS]->(a:Person) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x)-[:KNOWS]->(y:Person) } AS k",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, EXISTS { MATCH (a)-[:KNOWS]->(x)-[:KNOWS]->(b) } AS k",
]


@pytest.mark.parametrize("query", PENDING_SUITE)
def test_switches_keep_the_rows_over_pending_changes(conn, monkeypatch, query):
    for q in PENDING:
        conn.execute(q)
    for s in SWITCHES:
        monkeypatch.delenv(s, raising=False)
    probed = bag(conn, query)
    for s in ["TORVEL_DISABLE_EDGE_PROBE", "TORVEL_DISABLE_EXISTS_PIN"]:
        monkeypatch.setenv(s, "")
        assert bag(conn, query) == probed, s


# Bodies of two edges or more with index-answered tests (the persons' ages are distinct, so the
# automatic indexes on Person.age fold ranges and equalities into the join), whose join is
# prepared once for all the pinned runs of a query: a fold on the pinned variable itself, a
# range on a free one, both ends pinned.
INDEXED_SUITE = [
    "MATCH (a) RETURN a.name AS a, "
    "EXISTS { MATCH (a)-[:KNOWS]->(x:Person)-[:KNOWS]->(y:Person) WHERE y.age > 28 } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x:Person {age: 25})-[:KNOWS]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person {age: 30})-[:KNOWS]->(x)-[:KNOWS]->(y) } AS k",
    "MATCH (a:Person) RETURN a.name AS a, EXISTS { MATCH (a:Person WHERE a.age < 40)-[:KNOWS]->()-[:KNOWS]->() } AS k",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, "
    "EXISTS { MATCH (a)-[:KNOWS]->(x:Person)-[:KNOWS]->(b) WHERE x.age >= 25 } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x:Person), (x)-[:KNOWS]->(a) } AS mutual",
    "MATCH (a:Person) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x:Person)-[:KNOWS]->(y:Person) "
    "WHERE y.age < 40 RETURN y.name ORDER BY y.name } AS v",
    "MATCH (a:Person) RETURN a.name AS a, VALUE { MATCH (a)-[e:KNOWS]->(x)-[f:KNOWS]->(y:Person {age: 41}) "
    "RETURN e.name } AS v",
    "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b, "
    "VALUE { MATCH (a)-[e:KNOWS]->(x)-[:KNOWS]->(b) RETURN x.name } AS v",
]
INDEXED_SWITCHES = ["TORVEL_DISABLE_EXISTS_PIN", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN", "TORVEL_DISABLE_INDEX_FOLD",
                    "TORVEL_DISABLE_EDGE_PROBE"]


@pytest.mark.parametrize("pending", [False, True])
@pytest.mark.parametrize("query", INDEXED_SUITE)
def test_prepared_pinned_join_keeps_the_rows(conn, monkeypatch, query, pending):
    if pending:
        for q in PENDING:
            conn.execute(q)
    for s in INDEXED_SWITCHES:
        monkeypatch.delenv(s, raising=False)
    pinned = bag(conn, query)
    for s in INDEXED_SWITCHES:
        monkeypatch.setenv(s, "")
        assert bag(conn, query) == pinned, s
        monkeypatch.delenv(s)


@pytest.mark.parametrize("query,first", [
    # Keys over edges, nodes and a variable an OPTIONAL MATCH left null, on the heap road.
    ("MATCH ()-[e:KNOWS]->() RETURN e.name AS en ORDER BY e.since DESC LIMIT 3", ["k6", "k4", "k3"]),
    ("MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) RETURN a.name AS an ORDER BY b.age DESC, a.name LIMIT 3",
     ["ann", "bob", "cid"]),
    ("MATCH (a)-[e]->(b) RETURN e.name AS en ORDER BY b.age, e.name LIMIT 4", ["k1", "k2", "k5", "k6"]),
])
def test_heap_keys_agree_with_the_sort(conn, monkeypatch, query, first):
    got = {}
    for force in ("topk", "pdqsort"):
        monkeypatch.setenv("TORVEL_ORDERBY_FORCE", force)
        got[force] = conn.execute(query)
    assert got["topk"] == got["pdqsort"]
    assert [next(iter(r.values())) for r in got["topk"]] == first


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_PROBE", "TORVEL_DISABLE_EXISTS_PIN"])
def test_exists_in_a_data_modification_answers_alike_on_every_road(conn, monkeypatch, switch):
    if switch:
        monkeypatch.setenv(switch, "")
    # Each row inserts an edge into dan; the EXISTS of later rows asks about dan's incoming
    # edges: every road sees the edges the rows before inserted.
    conn.execute("MATCH (a:Person), (b {name: 'dan'}) "
                 "INSERT (a)-[:KNOWS {name: 'new', f: EXISTS { MATCH (b)<-[:KNOWS]-() }}]->(b)")
    rows = conn.execute("MATCH (a)-[e:KNOWS {name: 'new'}]->() RETURN a.name AS a, e.f AS f")
    assert names(rows, "a", "f") == [("ann", False), ("bob", True), ("cid", True), ("dan", True)]


def test_edge_probe_reads_pending_changes(conn):
    for q in PENDING:
        conn.execute(q)
    rows = conn.execute("MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k, "
                        "EXISTS { MATCH (a)<-[:KNOWS]-() } AS i")
    assert names(rows, "a", "k", "i") == [("ann", True, True), ("bob", False, True), ("cid", True, True),
                                          ("dan", True, False), ("fay", True, False), ("gus", True, True),
                                          ("rob", False, True)]


def names(rows, *cols):
    return sorted(tuple(r[c] for c in cols) for r in rows)


@pytest.mark.parametrize("switch", [None, *SWITCHES])
def test_pinned_answers(conn, monkeypatch, switch):
    if switch:
        monkeypatch.setenv(switch, "")
    # A pinned variable keeps its label test: eve knows ann but is no Person.
    rows = conn.execute("MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[:KNOWS]->() } AS k")
    assert names(rows, "a", "k") == [("ann", True), ("bob", True), ("cid", True), ("dan", False),
                                     ("eve", False), ("rob", False)]
    rows = conn.execute("MATCH (a) OPTIONAL MATCH (a:Person)-[e:KNOWS]->(b) RETURN a.name AS a, e.name AS e")
    assert names(rows, "a", "e") == [("ann", "k1"), ("ann", "k2"), ("bob", "k3"), ("cid", "k4"), ("cid", "k6"),
                                     ("dan", None), ("eve", None), ("rob", None)]
    rows = conn.execute("MATCH (a:Person) RETURN a.name AS a, "
                        "VALUE { MATCH (a)-[e:KNOWS]->(x) RETURN x.name ORDER BY e.since DESC } AS v")
    assert names(rows, "a", "v") == [("ann", "bob"), ("bob", "cid"), ("cid", "ann"), ("dan", None)]
    # A shared variable bound to an edge: the batch road's answer.
    rows = conn.execute("MATCH (a)-[e:LIKES]->(b) OPTIONAL MATCH (c)-[e]->(d) RETURN c.name AS c, d.name AS d")
    assert names(rows, "c", "d") == [("ann", "cid")]


def ltj_runs(capfd):
    return capfd.readouterr().err.count("ltj: veo=")


def test_pinned_roads_run_once_per_binding(conn, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "")
    capfd.readouterr()
    # Six left rows (a node scan), one pinned run each, dan and rob without matches included.
    conn.execute("MATCH (a) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b")
    assert ltj_runs(capfd) == 6
    monkeypatch.setenv("TORVEL_DISABLE_OPTIONAL_PUSHDOWN", "")
    conn.execute("MATCH (a) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b")
    assert ltj_runs(capfd) == 1
    # Seven directed edges from four distinct sources: one pinned run per distinct key.
    # A one-edge body walks the pinned node's adjacency: no triejoin run for it.
    conn.execute("MATCH (a)-[]->() RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k")
    assert ltj_runs(capfd) == 1
    monkeypatch.setenv("TORVEL_DISABLE_EDGE_PROBE", "")
    conn.execute("MATCH (a)-[]->() RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k")
    assert ltj_runs(capfd) == 1 + 4
    monkeypatch.setenv("TORVEL_DISABLE_EXISTS_PIN", "")
    conn.execute("MATCH (a)-[]->() RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k")
    assert ltj_runs(capfd) == 1 + 1


# ---- ORDER BY from ordered indexes ----

# Persons with tied ages (25 twice, 30 three times); p5, the youngest, knows nobody. A, B and
# A&B nodes for the label disjunction; C nodes, one without an age. Every label has a tie or a
# node without age, so no automatic index is built: the tests declare theirs.
ORDERED = {
    "nodes": [node("p0", "Person", age=30), node("p1", "Person", age=25), node("p2", "Person", age=30),
              node("p3", "Person", age=41), node("p4", "Person", age=25), node("p5", "Person", age=19),
              node("p6", "Person", age=30),
              node("a1", "A", age=5), node("a2", "A", age=5), node("b1", "B", age=6), node("ab", "A", "B", age=4),
              node("c1", "C", age=1), node("c2", "C"), node("b2", "B", age=6)],
    "edges": [edge("k01", "p0", "p1", "KNOWS"), edge("k03", "p0", "p3", "KNOWS"), edge("k12", "p1", "p2", "KNOWS"),
              edge("k20", "p2", "p0", "KNOWS"), edge("k26", "p2", "p6", "KNOWS"), edge("k34", "p3", "p4", "KNOWS"),
              edge("k40", "p4", "p0", "KNOWS"), edge("k46", "p4", "p6", "KNOWS"), edge("k61", "p6", "p1", "KNOWS"),
              edge("ka1", "a1", "p0", "KNOWS"), edge("ka2", "a2", "p1", "KNOWS"), edge("kb1", "b1", "p2", "KNOWS"),
              edge("kab", "ab", "p3", "KNOWS"), edge("kab2", "ab", "p4", "KNOWS"),
              edge("kc1", "c1", "p5", "KNOWS"), edge("kc2", "c2", "p6", "KNOWS"), edge("kb2", "b2", "p5", "KNOWS")],
}


def ordered_conn(tmp_path, graph, *indexes):
    path = str(tmp_path / "o.gdb")
    torvel.import_json_str(path, json.dumps(graph))
    conn = torvel.open(path)
    for label in indexes:
        conn.execute(f"CREATE BTREE INDEX ON :{label}(age)")
    return conn


@pytest.fixture
def oconn(tmp_path):
    return ordered_conn(tmp_path, ORDERED, "Person", "A", "B")


def sorted_both_ways(conn, monkeypatch, query, limit=0):
    monkeypatch.delenv("TORVEL_ORDERBY_FORCE", raising=False)
    indexed = conn.execute(query, limit)
    monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "pdqsort")
    plain = conn.execute(query, limit)
    monkeypatch.delenv("TORVEL_ORDERBY_FORCE")
    return indexed, plain


KNOWS = "MATCH (p:Person)-[:KNOWS]->(f) RETURN p.name AS pn, f.name AS fn "
# Queries whose rows come from the triejoin grouped by p in id order, so that the sort keeps
# tied rows in the order the index walk gives them: the two roads agree row for row.
ORDERED_QUERIES = [
    KNOWS + "ORDER BY p.age LIMIT 3",
    KNOWS + "ORDER BY p.age DESC LIMIT 3",
    KNOWS + "ORDER BY p.age",
    KNOWS + "ORDER BY p.age DESC",
    KNOWS + "ORDER BY p.age LIMIT 4",
    KNOWS + "ORDER BY p.age, f.name DESC LIMIT 4",
    KNOWS + "ORDER BY p.age DESC, f.age LIMIT 2",
    KNOWS + "ORDER BY p.age NULLS FIRST LIMIT 3",
    KNOWS + "ORDER BY p.age NULLS LAST LIMIT 3",
    # An any-direction edge: the pinned run declines, the sort answers.
    "MATCH (p:Person)-[:KNOWS]-(f) RETURN p.name AS pn, f.name AS fn ORDER BY p.age LIMIT 5",
    "MATCH (p:A|B)-[:KNOWS]->(f) RETURN p.name AS pn, f.name AS fn ORDER BY p.age LIMIT 3",
    "MATCH (p:A|B)-[:KNOWS]->(f) RETURN p.name AS pn, f.name AS fn ORDER BY p.age DESC",
    "MATCH (p:A|C)-[:KNOWS]->(f) RETURN p.name AS pn, f.name AS fn ORDER BY p.age",
    # Without RETURN: the MATCH rows in order (the scan, or the index-ordered pre-sort).
    "MATCH (p:Person)-[:KNOWS]->(f) ORDER BY p.age LIMIT 3",
    "MATCH (p:Person)-[:KNOWS]->(f) ORDER BY p.age NULLS FIRST",
    "MATCH (p:Person)-[:KNOWS]->(f) ORDER BY p.age DESC NULLS FIRST LIMIT 4",
    "MATCH (p:C)-[:KNOWS]->(f) ORDER BY p.age",
    # The labels required of p are A's and Person's; A's index places only A's nodes, the
    # persons' ages must still be sorted.
    "MATCH (p:Person)-[:KNOWS]->(f) | (p:A)-[:KNOWS]->(f) ORDER BY p.age",
    "MATCH (p:Person)-[:KNOWS]->(f) | (p:A)-[:KNOWS]->(f) ORDER BY p.age DESC LIMIT 5",
    "MATCH (p:Person)-[:KNOWS]->(f) MATCH (f)-[:KNOWS]->(g) ORDER BY f.age DESC LIMIT 3",
    "MATCH (p:Person)-[:KNOWS]->(f) MATCH (f)-[:KNOWS]->(g) ORDER BY f.age",
    # Nodes alone: the listed nodes in index order, ties in id order, the nodes without a value
    # last; label tests, property maps and WHERE conditions on the node still apply.
    "MATCH (p:Person) RETURN p.name AS pn ORDER BY p.age LIMIT 4",
    "MATCH (p:Person) RETURN p.name AS pn, p.age AS a ORDER BY p.age DESC LIMIT 3",
    "MATCH (p:Person) RETURN p.name AS pn ORDER BY p.age DESC",
    "MATCH (p:Person) RETURN p.name AS pn ORDER BY p.age, p.name DESC LIMIT 4",
    "MATCH (p:Person) RETURN p.name AS pn ORDER BY p.age NULLS FIRST LIMIT 3",
    "MATCH (p:Person {age: 30}) RETURN p.name AS pn ORDER BY p.age LIMIT 2",
    "MATCH (p:Person WHERE p.age > 20) RETURN p.name AS pn ORDER BY p.age DESC LIMIT 4",
    "MATCH (p:Person) WHERE p.name <> 'p2' RETURN p.name AS pn ORDER BY p.age DESC LIMIT 4",
    "MATCH (p:A|B) RETURN p.name AS pn ORDER BY p.age DESC",
    "MATCH (p:A|B) RETURN p.name AS pn ORDER BY p.age LIMIT 2",
    "MATCH (p:A&B) RETURN p.name AS pn ORDER BY p.age",
    "MATCH (p:A) RETURN p.name AS pn ORDER BY p.age LIMIT 3",
    "MATCH (p:A&!B) RETURN p.name AS pn ORDER BY p.age DESC",
    "MATCH (p:C) RETURN p.name AS pn, p.age AS a ORDER BY p.age",
    "MATCH (p:C) RETURN p.name AS pn, p.age AS a ORDER BY p.age DESC LIMIT 1",
    "MATCH (p:A|C) RETURN p.name AS pn ORDER BY p.age",
    "MATCH (p:Person) ORDER BY p.age DESC LIMIT 3",
    "MATCH (p) RETURN p.name AS pn ORDER BY p.age LIMIT 5",
    # Subqueries in the node's WHERE and in the RETURN items see the node the scan binds.
    "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(:Person {age: 30}) } RETURN p.name AS pn "
    "ORDER BY p.age DESC LIMIT 3",
    "MATCH (p:Person) WHERE p.age > 20 AND NOT EXISTS { MATCH (p)<-[:KNOWS]-(:A) } RETURN p.name AS pn, "
    "VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name ORDER BY f.name } AS v ORDER BY p.age LIMIT 4",
]
# Queries whose MATCH rows are not grouped by the sort variable: rows tied on the key may come
# in another order (both orders are sorted); the keys and the rows before the last key agree.
FREE_TIES = [
    "MATCH (f)<-[:KNOWS]-(p:Person) WHERE f.age > 25 RETURN p.name AS pn, f.name AS fn ORDER BY p.age LIMIT 4",
    "MATCH (f)<-[:KNOWS]-(p:Person) RETURN p.name AS pn, f.name AS fn ORDER BY p.age DESC",
    "MATCH (p:Person)-[:KNOWS]->(f)-[:KNOWS]->(g) RETURN p.name AS pn, g.name AS gn ORDER BY p.age DESC LIMIT 5",
    "MATCH (p)-[:KNOWS]->(f:Person) RETURN f.name AS pn, p.name AS gn ORDER BY f.age LIMIT 3",
]


def ages(graph):
    return {n["id"]: n["props"].get("age") for n in graph["nodes"]}


@pytest.mark.parametrize("query", ORDERED_QUERIES)
@pytest.mark.parametrize("indexes", [("Person", "A", "B"), ("Person", "A", "B", "C")])
def test_index_order_equals_the_sort(tmp_path, monkeypatch, query, indexes):
    conn = ordered_conn(tmp_path, ORDERED, *indexes)
    for limit in (0, 2):
        indexed, plain = sorted_both_ways(conn, monkeypatch, query, limit)
        assert indexed == plain


NODES_ALONE = [q for q in ORDERED_QUERIES if "-[" not in q]

# Pending changes under the index: a new Person tied at 30 and one without an age, a deleted
# Person, ages set and removed, a stored node given the Person label, a C node whose age is a
# text (which the index orders otherwise than the sort would beside numbers), a stored node
# given the A label and an age tied with A's nodes of higher ids (A's list is no longer in id
# order).
ORDERED_PENDING = [
    "INSERT (:Person {name: 'q1', age: 30}), (:Person {name: 'q2'})",
    "MATCH (p {name: 'p3'}) DETACH DELETE p",
    "MATCH (p {name: 'p1'}) SET p.age = 41",
    "MATCH (p {name: 'p4'}) REMOVE p.age",
    "MATCH (p {name: 'c1'}) SET p:Person",
    "INSERT (:C {name: 'c3', age: 'x'})",
    "MATCH (p {name: 'p5'}) SET p:A",
    "MATCH (p {name: 'p5'}) SET p.age = 5",
]


@pytest.mark.parametrize("changes", [1, 2, 4, 5, 6, 8])
def test_nodes_alone_in_index_order_over_pending_changes(tmp_path, monkeypatch, changes):
    conn = ordered_conn(tmp_path, ORDERED, "Person", "A", "B", "C")
    for q in ORDERED_PENDING[:changes]:
        conn.execute(q)
    for query in NODES_ALONE:
        for limit in (0, 2):
            indexed, plain = sorted_both_ways(conn, monkeypatch, query, limit)
            assert indexed == plain, query


def agree_but_ties(indexed, plain, age):
    keys = [age[r["pn"]] for r in plain]
    assert [age[r["pn"]] for r in indexed] == keys
    before = [canon(r) for r in plain if keys and age[r["pn"]] != keys[-1]]
    assert sorted(canon(r) for r in indexed if age[r["pn"]] != keys[-1]) == sorted(before)


@pytest.mark.parametrize("query", FREE_TIES)
def test_index_order_keeps_keys_and_rows(oconn, monkeypatch, query):
    age = ages(ORDERED)
    indexed, plain = sorted_both_ways(oconn, monkeypatch, query)
    agree_but_ties(indexed, plain, age)
    no_limit = query.split(" LIMIT ")[0]
    indexed, plain = sorted_both_ways(oconn, monkeypatch, no_limit)
    assert bag_of(indexed) == bag_of(plain)


def bag_of(rows):
    return sorted((canon(r) for r in rows), key=repr)


def pinned_runs(capfd):
    return capfd.readouterr().err.count("ltj: pinned 1 variable(s)")


def test_scan_stops_at_the_limit(oconn, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    capfd.readouterr()
    rows = oconn.execute(KNOWS + "ORDER BY p.age LIMIT 3")
    # p5 (19) has no rows; p1 and p4 (25) give three.
    assert [(r["pn"], r["fn"]) for r in rows] == [("p1", "p2"), ("p4", "p0"), ("p4", "p6")]
    assert pinned_runs(capfd) == 3
    rows = oconn.execute(KNOWS + "ORDER BY p.age DESC LIMIT 3")
    assert [(r["pn"], r["fn"]) for r in rows] == [("p3", "p4"), ("p0", "p1"), ("p0", "p3")]
    assert pinned_runs(capfd) == 2
    # Two keys: every node tied at 30 is gathered before the sort.
    rows = oconn.execute(KNOWS + "ORDER BY p.age DESC, f.name DESC LIMIT 2")
    assert [(r["pn"], r["fn"]) for r in rows] == [("p3", "p4"), ("p2", "p6")]
    assert pinned_runs(capfd) == 4
    monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "topk")
    oconn.execute(KNOWS + "ORDER BY p.age LIMIT 3")
    assert pinned_runs(capfd) == 0


def test_label_disjunction(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    conn = ordered_conn(tmp_path, ORDERED, "A", "B")
    capfd.readouterr()
    rows = conn.execute("MATCH (p:A|B)-[:KNOWS]->(f) RETURN p.name AS pn, f.name AS fn ORDER BY p.age")
    # ab carries both labels and comes once.
    assert [(r["pn"], r["fn"]) for r in rows] == [("ab", "p3"), ("ab", "p4"), ("a1", "p0"), ("a2", "p1"),
                                                ("b1", "p2"), ("b2", "p5")]
    err = capfd.readouterr().err
    assert 'btree-ltj-real: or-merge over labels ["A", "B"] on attr "age"\n' in err
    assert "btree-ltj-real:   A ids=3 label_total=3\n" in err and "btree-ltj-real:   B ids=3 label_total=3\n" in err
    assert err.count("ltj: pinned 1 variable(s)") == 5
    # No ordered index on C: the line names it, and the sort answers; c2 without age comes last.
    rows = conn.execute("MATCH (p:A|C)-[:KNOWS]->(f) RETURN p.name AS pn ORDER BY p.age")
    assert [r["pn"] for r in rows] == ["c1", "ab", "ab", "a1", "a2", "c2"]
    assert "btree-ltj-real:   C no btree on (label, attr) \u2014 fallback\n" in capfd.readouterr().err
    # With one, C lists one of its two nodes: the scan declines and c2 is kept.
    conn.execute("CREATE BTREE INDEX ON :C(age)")
    rows = conn.execute("MATCH (p:A|C)-[:KNOWS]->(f) RETURN p.name AS pn ORDER BY p.age LIMIT 6")
    assert [r["pn"] for r in rows] == ["c1", "ab", "ab", "a1", "a2", "c2"]
    err = capfd.readouterr().err
    assert "btree-ltj-real:   C ids=1 label_total=2\n" in err
    assert "ltj: pinned 1 variable(s)" not in err


@pytest.mark.parametrize("extra, scanned", [
    # A Person without age, or with a NULL one: the index lists fewer nodes than the label
    # has; the scan declines and the person comes last.
    (node("pz", "Person"), False),
    (node("pz", "Person", age=None), False),
    # A float among integers is ordered by the index as by the sort.
    (node("pz", "Person", age=20.5), True),
])
def test_values_the_index_cannot_order(tmp_path, monkeypatch, capfd, extra, scanned):
    graph = {"nodes": ORDERED["nodes"] + [extra],
             "edges": ORDERED["edges"] + [edge("kz", "pz", "p1", "KNOWS"), edge("kz2", "p1", "pz", "KNOWS")]}
    conn = ordered_conn(tmp_path, graph, "Person")
    for query in ORDERED_QUERIES:
        for limit in (0, 2):
            indexed, plain = sorted_both_ways(conn, monkeypatch, query, limit)
            assert indexed == plain, query
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    capfd.readouterr()
    rows = conn.execute(KNOWS + "ORDER BY p.age")
    assert (pinned_runs(capfd) > 0) == scanned
    if not scanned:
        assert rows[-1]["pn"] == "pz"


def test_text_among_numbers_is_sorted(tmp_path, monkeypatch, capfd):
    # The index files texts after every number, the sort does not order a text against a
    # number: neither the scan nor the pre-sort may answer.
    graph = {"nodes": ORDERED["nodes"] + [node("pz", "Person", age="20")],
             "edges": ORDERED["edges"] + [edge("kz", "pz", "p1", "KNOWS")]}
    conn = ordered_conn(tmp_path, graph, "Person")
    monkeypatch.setenv("TORVEL_DEBUG_INDEXES", "")
    capfd.readouterr()
    for query in ORDERED_QUERIES[:9]:
        indexed = conn.execute(query)
        assert pinned_runs(capfd) == 0
        monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "pdqsort")
        assert conn.execute(query) == indexed
        monkeypatch.delenv("TORVEL_ORDERBY_FORCE")


@pytest.mark.parametrize("query", [
    KNOWS + "ORDER BY p.age DESC",
    KNOWS + "ORDER BY p.age LIMIT 5",
    KNOWS + "ORDER BY p.age DESC LIMIT 8",
    "MATCH (p:Person)-[:KNOWS]->(f) ORDER BY p.age DESC NULLS FIRST",
])
def test_index_order_over_pending_changes(oconn, monkeypatch, query):
    # Persons added since open sit in the overlay index, tied with stored ones (25 and 30);
    # one stored person is deleted, one has its age changed.
    oconn.execute("MATCH (a {name: 'p1'}) INSERT (a)<-[:KNOWS]-(:Person {name: 'px', age: 30})")
    oconn.execute("MATCH (a {name: 'p3'}) INSERT (a)<-[:KNOWS]-(:Person {name: 'py', age: 25})")
    oconn.execute("MATCH (a {name: 'p6'}) DETACH DELETE a")
    oconn.execute("MATCH (a {name: 'p0'}) SET a.age = 25")
    for limit in (0, 3):
        indexed, plain = sorted_both_ways(oconn, monkeypatch, query, limit)
        assert indexed == plain


@pytest.mark.parametrize("changes", [[1], [1, 3]])
def test_nodes_alone_in_index_order_after_deletes_alone(tmp_path, monkeypatch, changes):
    # Deleted nodes and removed values without a pending entry in the index: the stored
    # entries are walked in place, the deleted nodes passed over.
    conn = ordered_conn(tmp_path, ORDERED, "Person", "A", "B", "C")
    for i in changes:
        conn.execute(ORDERED_PENDING[i])
    for query in NODES_ALONE:
        for limit in (0, 2):
            indexed, plain = sorted_both_ways(conn, monkeypatch, query, limit)
            assert indexed == plain, query
