"""Patterns whose matches outnumber what memory holds: long chains of any-direction edges under a
LIMIT, and unrolled repetitions after a selective node. Both roads of the engine (the triejoin
and the adjacency road, TORVEL_DISABLE_LTJ) must stream them and agree with the repetition
operator they stand for (TORVEL_DISABLE_REPEAT_UNROLL)."""
import json
import random
import textwrap

import pytest
import torvel


def random_graph(n, m, seed, labels=("R",)):
    """n nodes with ids 0..n-1, m distinct directed edges without self-loops, and a few
    undirected ones."""
    rng = random.Random(seed)
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i}} for i in range(n)]
    pairs = set()
    while len(pairs) < m:
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b:
            pairs.add((a, b))
    edges = [{"id": f"e{k}", "labels": [labels[k % len(labels)]], "endpoints": [f"n{a}", f"n{b}"],
              "directionality": "->", "props": {"k": k}} for k, (a, b) in enumerate(sorted(pairs))]
    return {"nodes": nodes, "edges": edges}


def open_graph(tmp_path, doc, name="g.gdb"):
    path = str(tmp_path / name)
    torvel.import_json_str(path, json.dumps(doc))
    return torvel.open(path)


def bag(conn, query):
    return sorted(tuple(sorted(r.items())) for r in conn.execute(query))


@pytest.mark.parametrize("ltj", [True, False])
def test_long_any_direction_chain_streams_under_limit(tmp_path, run_python, ltj):
    # 40 nodes and 400 edges: a node has about 20 neighbours either way, so the walks of 19
    # steps number about 20^19. The child caps its address space: a road that held them fails
    # with MemoryError instead of taking the machine.
    doc = random_graph(40, 400, seed=7)
    path = str(tmp_path / "chain.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    steps = 20
    names = ["a"] + [f"b{i}" for i in range(1, steps + 1)]
    query = "MATCH (a {id: 0})" + "".join(f"-[]-({v})" for v in names[1:]) + \
        " RETURN " + ", ".join(f"{v}.id AS {v}" for v in names) + " LIMIT 1"
    code = textwrap.dedent("""
        import json, os, resource, sys
        if sys.argv[3] == "off":
            os.environ["TORVEL_DISABLE_LTJ"] = "1"
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import torvel
        print(json.dumps(torvel.open(sys.argv[1]).execute(sys.argv[2])))
    """)
    done = run_python(code, path, query, "on" if ltj else "off")
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    assert len(rows) == 1
    walk = [rows[0][v] for v in names]
    assert walk[0] == 0
    linked = {frozenset((int(e["endpoints"][0][1:]), int(e["endpoints"][1][1:]))) for e in doc["edges"]}
    assert all(frozenset(step) in linked for step in zip(walk, walk[1:]))


def test_any_direction_order_past_kept_rows(tmp_path, monkeypatch):
    # Every left row outgoing, then every left row incoming, whether the left rows are few or
    # more than the engine keeps: 6000 edges give 6000 left rows. No self-loop and no
    # undirected edge, so the two directed queries split the any-direction one exactly.
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    conn = open_graph(tmp_path, random_graph(300, 6000, seed=3))
    for left in ["(a {id: 5})-[e]->(b)", "(a)-[e]->(b)"]:
        ret = " RETURN e.k AS e, f.k AS f, c.id AS c"
        both = conn.execute(f"MATCH {left}-[f]-(c)" + ret)
        out = conn.execute(f"MATCH {left}-[f]->(c)" + ret)
        into = conn.execute(f"MATCH {left}<-[f]-(c)" + ret)
        assert both == out + into, left
        assert conn.execute(f"MATCH {left}-[f]-(c)" + ret, 7) == both[:7]


# Quantified patterns that short repetitions of one anonymous edge unroll into unions of
# fixed-length concatenations; the rows must be those of the repetition itself.
QUANTIFIED = [
    "MATCH (a {id: 0})-[]->{1,3}(b) RETURN a.id AS a, b.id AS b",
    "MATCH (a {id: 0})-[]->{2}(b) RETURN b.id AS b",
    "MATCH (a {id: 1})<-[]-{1,2}(b)-[e]->(c) RETURN b.id AS b, e.k AS e, c.id AS c",
    "MATCH (a {id: 2})-[]-{1,3}(b) RETURN b.id AS b",
    "MATCH (a)-[:S]->{2,4}(b {id: 3}) RETURN a.id AS a",
    "MATCH (a {id: 0})-[]->{1,2}(b)-[]->{1,2}(c) RETURN b.id AS b, c.id AS c",
    "MATCH (a {id: 4})-[:R]->{1,3}(b)-[:S]->(c) WHERE c.id < 20 RETURN b.id AS b, c.id AS c",
    "MATCH (a {id: 0})-[]->{1,3}(b), (b)-[]->(a) RETURN b.id AS b",
    "MATCH (a {id: 5})-[]->{1,3}(b) RETURN count(*) AS n",
    "MATCH (a)-[]->{3}(b) RETURN count(*) AS n",
    "MATCH (x {id: 6}) OPTIONAL MATCH (x)-[]->{2,3}(y {id: 7}) RETURN y.id AS y",
]


@pytest.mark.parametrize("ltj", [True, False])
def test_unrolled_repetitions_match_the_repetition(tmp_path, monkeypatch, ltj):
    if ltj:
        monkeypatch.delenv("TORVEL_DISABLE_LTJ", raising=False)
    else:
        monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    conn = open_graph(tmp_path, random_graph(60, 300, seed=11, labels=("R", "S")))
    for query in QUANTIFIED:
        monkeypatch.delenv("TORVEL_DISABLE_REPEAT_UNROLL", raising=False)
        unrolled = bag(conn, query)
        monkeypatch.setenv("TORVEL_DISABLE_REPEAT_UNROLL", "")
        repeated = bag(conn, query)
        monkeypatch.delenv("TORVEL_DISABLE_REPEAT_UNROLL")
        assert unrolled == repeated, query
        assert unrolled, query
