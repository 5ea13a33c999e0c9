"""Selective searches whose ends an earlier MATCH (or the left side of a comma join) binds run once
per bound pair or source, in a later MATCH or OPTIONAL MATCH. They must give the rows of the join they replace, the one the switch
TORVEL_DISABLE_PINNED_SEARCH restores, and those of the search written with its ends inside."""
import json
import textwrap

import pytest
import torvel

from test_triejoin import edge, node

# p0..p6: two shortest routes p0->p4 (via p1 or p2), a longer one through p5, a cycle back to
# p0, a self-loop on p3, p6 reached by nobody; undirected NEAR edges p1~p2~p6.
KNOWS = [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4), (4, 5), (1, 5), (5, 0), (3, 3), (5, 4)]
GRAPH = {
    "nodes": [node(f"p{i}", "Person", h=f"p{i}", g=i % 2) for i in range(7)],
    "edges": [edge(f"k{i}", f"p{s}", f"p{t}", "KNOWS") for i, (s, t) in enumerate(KNOWS)]
    + [edge("n1", "p1", "p2", "NEAR", directed=False), edge("n2", "p2", "p6", "NEAR", directed=False)],
}


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


SEARCHES = [
    "ANY SHORTEST (a)-[:KNOWS]->+(b)",
    "ALL SHORTEST (a)-[:KNOWS]->+(b)",
    "ALL SHORTEST (a)-[:KNOWS]->*(b)",
    "ALL SHORTEST (a)<-[:KNOWS]-+(b)",
    "ANY SHORTEST (a)~[:NEAR]~+(b)",
    "SHORTEST 1 GROUPS (a)-[:KNOWS]->+(b)",
    "SHORTEST 2 (a)-[:KNOWS]->+(b)",
    "SHORTEST 3 GROUPS (a)-[:KNOWS]->+(b)",
    "ANY 2 (a)-[:KNOWS]->{1,4}(b)",
    "ANY 2 TRAIL (a)-[:KNOWS]->+(b)",
    "ALL SHORTEST (a WHERE a.g = 0)-[:KNOWS]->+(c)-[:KNOWS]->(b)",
    # An end of the search's own that is constrained: with only one end bound, the search may
    # drive from the other.
    "ANY SHORTEST (a)-[:KNOWS]->+(b WHERE b.g = 1)",
    "SHORTEST 2 (a)<-[:KNOWS]-+(b:Person WHERE b.g = 1)",
]

# Earlier rows binding one end or both: single pairs, several rows, the same pair twice, a node
# paired with itself, a node the search never reaches.
LEFT = [
    "MATCH (a:Person {h: 'p0'}), (b:Person {h: 'p4'})",
    "MATCH (a:Person {h: 'p3'}), (b:Person {h: 'p3'})",
    "MATCH (a:Person {h: 'p0'}), (b:Person {h: 'p6'})",
    "MATCH (a:Person WHERE a.g = 0), (b:Person WHERE b.g = 1)",
    "MATCH (a:Person)-[:KNOWS]->(x), (b:Person {h: 'p4'})",
    "MATCH (a:Person {h: 'p1'})",
    "MATCH (x:Person)-[:KNOWS]->(a)",
]


def rows(conn, monkeypatch, query, pinned=True):
    if pinned:
        monkeypatch.delenv("TORVEL_DISABLE_PINNED_SEARCH", raising=False)
    else:
        monkeypatch.setenv("TORVEL_DISABLE_PINNED_SEARCH", "1")
    return conn.execute(query)


def by_left_row(result, left_keys, exact, any_shortest):
    """The rows grouped by what the earlier MATCH bound, groups in order; inside a group the
    rows in order when `exact`, else as a sorted bag (ANY SHORTEST: ends and length only)."""
    groups = []
    for r in result:
        key = tuple(r[k] for k in left_keys)
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        w = r["w"]
        groups[-1][1].append((w[0], w[-1], len(w)) if any_shortest and w else w)
    return [(k, v if exact else sorted(v)) for k, v in groups]


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("left", LEFT)
@pytest.mark.parametrize("form", ["MATCH", "OPTIONAL MATCH", ","])
def test_pinned_search_gives_the_rows_of_the_join(conn, monkeypatch, search, left, form):
    joined = f"{left}{' ' if form != ',' else ''}{form} p = {search}"
    keys = [v for v in ("x", "a", "b") if f"({v}" in left or f"({v}:" in left]
    ret = " RETURN " + ", ".join(f"{v}.h AS {v}" for v in keys)
    ret += ", [n IN nodes(p) | n.h] AS w"
    query = joined + ret
    new = rows(conn, monkeypatch, query)
    old = rows(conn, monkeypatch, query, pinned=False)
    # The earlier rows keep their order; each is followed by the rows of its binding.
    exact = not search.startswith(("ANY SHORTEST", "ALL SHORTEST", "SHORTEST 1 GROUPS"))
    any_shortest = search.startswith("ANY SHORTEST")
    assert by_left_row(new, keys, exact, any_shortest) == by_left_row(old, keys, exact, any_shortest)
    assert len(new) == len(old)


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("pair", [("p0", "p4"), ("p3", "p3"), ("p2", "p0"), ("p0", "p6")])
def test_bound_ends_give_the_rows_of_ends_written_inside(conn, monkeypatch, search, pair):
    s, t = pair
    inside = search.replace("(a)", f"(a {{h: '{s}'}})").replace("(a WHERE", f"(a {{h: '{s}'}} WHERE")
    inside = inside.replace("(b)", f"(b {{h: '{t}'}})").replace("(b WHERE", f"(b {{h: '{t}'}} WHERE")
    inside = inside.replace("(b:Person WHERE", f"(b:Person {{h: '{t}'}} WHERE")
    ret = " RETURN [n IN nodes(p) | n.h] AS w"
    one = rows(conn, monkeypatch, f"MATCH p = {inside}{ret}")
    two = rows(conn, monkeypatch, f"MATCH (a {{h: '{s}'}}), (b {{h: '{t}'}}) MATCH p = {search}{ret}")
    assert two == one


# 40 nodes, w0..w39 with three KNOWS edges leaving each: more bindings than are searched one by one.
WIDE = {
    "nodes": [node(f"w{i}", "Person", h=f"w{i}", g=i % 3) for i in range(40)],
    "edges": [edge(f"k{i}", f"w{i // 3}", f"w{(i * 17 + 5) % 40}", "KNOWS") for i in range(120)],
}


@pytest.mark.parametrize("query", [
    "MATCH (a:Person) MATCH p = ANY SHORTEST (a)-[:KNOWS]->+(b {h: 'w7'}) RETURN a.h AS a, path_length(p) AS n",
    "MATCH (a:Person WHERE a.g <> 1) MATCH p = ALL SHORTEST (a)-[:KNOWS]->+(b WHERE b.g = 1) "
    "RETURN a.h AS a, b.h AS b, [n IN nodes(p) | n.h] AS w",
    "MATCH (a:Person WHERE a.g = 0) MATCH p = SHORTEST 2 (a)-[:KNOWS]->+(b:Person {g: 2}) "
    "RETURN a.h AS a, [n IN nodes(p) | n.h] AS w",
    "MATCH (a:Person), (b:Person WHERE b.g = 2) MATCH p = ALL SHORTEST (a)-[:KNOWS]->+(b) "
    "RETURN a.h AS a, b.h AS b, [n IN nodes(p) | n.h] AS w",
])
def test_many_bindings_give_the_rows_of_the_join(tmp_path, monkeypatch, query):
    path = str(tmp_path / "w.gdb")
    torvel.import_json_str(path, json.dumps(WIDE))
    conn = torvel.open(path)
    new = rows(conn, monkeypatch, query)
    old = rows(conn, monkeypatch, query, pinned=False)
    key = lambda r: json.dumps(r, sort_keys=True)
    assert sorted(map(key, new)) == sorted(map(key, old))
    assert [r["a"] for r in new] == [r["a"] for r in old]
    assert len(new) >= 40


@pytest.mark.filterwarnings("ignore:Attribute d not found")
def test_a_data_modifying_statement_uses_the_bound_ends(conn, monkeypatch):
    statement = ("MATCH (a:Person WHERE a.g = 0), (b:Person {h: 'p4'}) MATCH p = ALL SHORTEST "
                 "(a)-[:KNOWS]->+(b) SET a.d = path_length(p)")
    query = "MATCH (n:Person) RETURN n.h AS h, n.d AS d ORDER BY h"
    before = conn.execute(query)
    monkeypatch.setenv("TORVEL_DISABLE_PINNED_SEARCH", "1")
    old = conn.execute(statement)
    old_graph = conn.execute(query)
    monkeypatch.delenv("TORVEL_DISABLE_PINNED_SEARCH")
    conn.execute("MATCH (n:Person) REMOVE n.d")
    assert conn.execute(query) == before
    assert conn.execute(statement) == old
    assert conn.execute(query) == old_graph
    assert [r["d"] for r in old_graph] == [3, None, 2, None, 2, None, None]


# 5,000 nodes and 50,000 edges: over every pair of nodes the search lists some 25 million paths,
# beyond the memory limit; per bound pair it answers at once.
BIG = textwrap.dedent("""
    import json, random, resource, sys, time
    import torvel
    path, limit = sys.argv[1], int(sys.argv[2])
    rng = random.Random(7)
    n, m = 5000, 50000
    pairs = set()
    while len(pairs) < m:
        s, t = rng.randrange(n), rng.randrange(n)
        if s != t:
            pairs.add((s, t))
    graph = {"nodes": [{"id": f"p{i}", "labels": ["Person"], "props": {"handle": f"p{i}"}} for i in range(n)],
             "edges": [{"id": f"e{i}", "labels": ["KNOWS"], "endpoints": [f"p{s}", f"p{t}"],
                        "directionality": "->"} for i, (s, t) in enumerate(sorted(pairs))]}
    torvel.import_json_str(path, json.dumps(graph))
    conn = torvel.open(path)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = []
    for sel in ["ANY SHORTEST", "ALL SHORTEST", "SHORTEST 2", "SHORTEST 1 GROUPS"]:
        for form in ["MATCH (a:Person {handle: 'p0'}), (b:Person {handle: 'p4999'}) MATCH p = SEL ",
                     "MATCH (a:Person {handle: 'p0'}), (b:Person {handle: 'p4999'}), p = SEL ",
                     "MATCH (a:Person {handle: 'p0'}), (b:Person {handle: 'p4999'}) OPTIONAL MATCH p = SEL "]:
            q = form.replace("SEL", sel) + "(a)-[:KNOWS]->+(b) RETURN path_length(p) AS n"
            one = conn.execute(f"MATCH p = {sel} (a:Person {{handle: 'p0'}})-[:KNOWS]->+"
                               f"(b:Person {{handle: 'p4999'}}) RETURN path_length(p) AS n")
            got = conn.execute(q)
            out.append([sel, got == one, [r["n"] for r in got]])
    print(json.dumps(out))
""")


def test_a_search_between_bound_nodes_stays_within_memory(tmp_path, run_python):
    done = run_python(BIG, str(tmp_path / "big.gdb"), str(2 << 30))
    assert done.returncode == 0, done.stderr
    for sel, same, lengths in json.loads(done.stdout):
        assert same, sel
        assert lengths and set(lengths) == {4}, (sel, lengths)
