"""NEAREST with a per-row query vector (anchors) and NEAREST ranked inside the triejoin."""
import json
import warnings

import pytest
import torvel

import vector_sidecar as vs

# emb, squared Euclidean. emb2 holds each vector with its two components swapped.
ITEMS = {"a": [1.0, 0.0], "b": [0.0, 1.0], "c": [0.75, 0.25], "d": [-1.0, 0.0], "e": [0.5, 0.5],
         "f": [2.0, 0.0]}
NEAR = [("a", "b"), ("a", "c"), ("a", "e"), ("a", "f"), ("d", "a"), ("d", "b"), ("d", "e"), ("c", "f"),
        ("c", "d")]
GRAPH = {
    "nodes": [{"id": k, "labels": ["Item"], "props": {"name": k, "w": i + 1}} for i, k in enumerate(ITEMS)]
    + [{"id": "t1", "labels": ["Tag"], "props": {"name": "t1", "w": 0}}],
    "edges": [{"id": f"n{i}", "labels": ["NEAR"], "endpoints": [s, t], "directionality": "->"}
              for i, (s, t) in enumerate(NEAR)]
    + [{"id": "h0", "labels": ["HAS"], "endpoints": ["b", "t1"], "directionality": "->"},
       {"id": "h1", "labels": ["HAS"], "endpoints": ["e", "t1"], "directionality": "->"}],
}
ROWS = {i: v for i, v in enumerate(ITEMS.values())}


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    fp = vs.fingerprint(len(GRAPH["nodes"]), len(GRAPH["edges"]))
    vs.write(path, "emb", vs.encode("emb", ROWS, fp))
    vs.write(path, "emb2", vs.encode("emb2", {i: [v[1], v[0]] for i, v in ROWS.items()}, fp))
    return torvel.open(path)


def run(conn, q):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return conn.execute(q)


def stats_line(conn, capfd, monkeypatch, q, strategy):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", strategy)
    monkeypatch.setenv("TORVEL_DEBUG_VEC", "")
    capfd.readouterr()
    rows = run(conn, q)
    return rows, capfd.readouterr().err


PER_ANCHOR = "MATCH (a:Item)-[:NEAR]->(m:Item) NEAREST {k} m.emb TO {to} AS d RETURN a.name AS a, m.name AS m, d"


@pytest.mark.parametrize("k, to, expected", [
    # Each anchor's own neighbours, anchors in the order the MATCH part first binds them.
    (2, "VECTOR(a, 'emb')", [("a", "c", 0.125), ("a", "e", 0.5), ("c", "f", 1.625), ("c", "d", 3.125),
                             ("d", "b", 2.0), ("d", "e", 2.5)]),
    # Another attribute's vector of the anchor: the anchor's emb vector would give other rows.
    (1, "VECTOR(a, 'emb2')", [("a", "b", 0.0), ("c", "d", 2.125), ("d", "a", 2.0)]),
    # A literal chosen by the anchor's property.
    (1, "CASE WHEN a.w > 2 THEN [0.0, 1.0] ELSE [2, 0] END", [("a", "f", 0.0), ("c", "d", 2.0), ("d", "b", 0.0)]),
    # The vector of another node, found through the anchor's property (w is the next node's id).
    (1, "VECTOR(a.w, 'emb')", [("a", "b", 0.0), ("c", "d", 0.0), ("d", "e", 0.0)]),
])
@pytest.mark.parametrize("strategy", ["post", "pre", "interleave", "memo"])
def test_each_anchor_group_gets_its_own_top_k(conn, monkeypatch, k, to, expected, strategy):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", strategy)
    got = run(conn, PER_ANCHOR.format(k=k, to=to))
    assert [(r["a"], r["m"], r["d"]) for r in got] == expected


@pytest.mark.parametrize("query, strategy, arm, note", [
    (PER_ANCHOR.format(k=2, to="VECTOR(a, 'emb')"), "post", "correlated+globalsort", None),
    (PER_ANCHOR.format(k=2, to="VECTOR(a, 'emb')"), "pre", "correlated+globalsort",
     "pre has no correlated form: the anchors are not known until the pattern has run"),
    (PER_ANCHOR.format(k=2, to="VECTOR(a, 'emb2')"), "memo", "correlated+globalsort",
     "memo ranks by the anchor's own vector only: TO must be VECTOR(a, 'emb')"),
    ("MATCH (a:Item)-[:NEAR]->(m:Item)-[:HAS]->(t:Tag) NEAREST 1 m.emb TO VECTOR(a.w + t.w - 1, 'emb') AS d "
     "RETURN a.name AS a, m.name AS m, d", "interleave", "correlated+globalsort",
     "interleave needs exactly one anchor variable; this query vector depends on 2"),
    ("MATCH (a:Item) OPTIONAL MATCH (a)-[:NEAR]->(m:Item) NEAREST 1 m.emb TO VECTOR(a, 'emb') AS d "
     "RETURN a.name AS a, m.name AS m, d", "memo", "correlated+globalsort",
     "memo needs a single non-optional, non-selective match"),
])
def test_the_per_anchor_road_says_why_it_answers(conn, capfd, monkeypatch, query, strategy, arm, note):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", "post")
    post = run(conn, query)
    rows, err = stats_line(conn, capfd, monkeypatch, query, strategy)
    assert rows == post
    assert err.startswith(f"vsearch arm={arm} accepted={len(rows)} ")
    assert err.endswith(f" fallback={note}\n" if note else "\n")
    assert "pattern_runs=1 " in err


def test_two_anchors_rank_per_distinct_pair(conn, monkeypatch):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", "interleave")
    # a and t give the query node a.w + t.w - 1 (t.w is 0): the anchor a itself.
    got = run(conn, "MATCH (a:Item)-[:NEAR]->(m:Item)-[:HAS]->(t:Tag) NEAREST 1 m.emb TO VECTOR(a.w + t.w - 1, 'emb') "
                    "AS d RETURN a.name AS a, m.name AS m, d")
    assert [(r["a"], r["m"], r["d"]) for r in got] == [("a", "e", 0.5), ("d", "b", 2.0)]


@pytest.mark.parametrize("to, note", [
    # Groups whose TO cannot give a vector are left out without a note; the others answer.
    ("CASE WHEN a.w = 1 THEN 'x' ELSE [2, 0] END", None),
    ("CASE WHEN a.w = 1 THEN [1, 2, 3] ELSE [2, 0] END", None),
])
def test_a_group_without_a_usable_vector_is_skipped(conn, capfd, monkeypatch, to, note):
    rows, err = stats_line(conn, capfd, monkeypatch, PER_ANCHOR.format(k=1, to=to), "post")
    assert [(r["a"], r["m"]) for r in rows] == [("c", "f"), ("d", "a")]
    assert "anchor_groups=3" in err and "fallback" not in err


# ---- The in-join arms against the post-filter, on a small random graph ----

def random_graph(seed=7, n=60, m=260, dim=4):
    import random
    rnd = random.Random(seed)
    labels = [["A"], ["B"], ["A", "B"], []]
    nodes = [{"id": f"v{i}", "labels": labels[i % 4], "props": {"name": f"v{i}", "w": i % 5}} for i in range(n)]
    edges = []
    for i in range(m):
        s, t = rnd.randrange(n), rnd.randrange(n)
        edges.append({"id": f"e{i}", "labels": [rnd.choice(["R", "S"])], "endpoints": [f"v{s}", f"v{t}"],
                      "directionality": "->"})
        if i % 9 == 0:  # a parallel edge
            edges.append({"id": f"p{i}", "labels": edges[-1]["labels"], "endpoints": [f"v{s}", f"v{t}"],
                          "directionality": "->"})
    # Vectors for all but every seventh node; distinct distances with probability one.
    vecs = {i: [rnd.uniform(-1, 1) for _ in range(dim)] for i in range(n) if i % 7 != 3}
    return {"nodes": nodes, "edges": edges}, vecs


@pytest.fixture(scope="module")
def rconn(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("rand") / "r.gdb")
    graph, vecs = random_graph()
    torvel.import_json_str(path, json.dumps(graph))
    fp = vs.fingerprint(len(graph["nodes"]), len(graph["edges"]))
    vs.write(path, "emb", vs.encode("emb", vecs, fp))
    return torvel.open(path)


Q = "[0.3, -0.2, 0.5, 0.1]"
# Two hops are written as comma joins, which the join sees as the same pattern; the checker
# takes far longer over a concatenation of two edges, so only SLOW_QUERIES use that form.
IN_JOIN_QUERIES = [
    # One hop from the ranked variable, either side.
    f"MATCH (a)-[:R]->(m) NEAREST 4 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    f"MATCH (m)-[:R]->(a) NEAREST 4 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    # Two hops, the ranked variable at the end and in the middle.
    f"MATCH (a)-[:R]->(x), (x)-[:S]->(m) NEAREST 3 m.emb TO {Q} AS d RETURN a.name AS a, x.name AS x, m.name AS m, d",
    f"MATCH (a)-[:R]->(m), (m)-[:S]->(y) NEAREST 3 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, y.name AS y, d",
    # Labels on both ends, and a property test.
    f"MATCH (a:A)-[]->(m:B) NEAREST 5 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    f"MATCH (a {{w: 2}})-[:S]->(m:A) NEAREST 2 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    # A cycle.
    f"MATCH (a)-[:R]->(m), (m)-[:R]->(a) NEAREST 2 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    # Parallel edges counted per row.
    f"MATCH (a)-[e]->(m) NEAREST 6 ROWS m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    f"MATCH (a)-[:R]->(x), (x)-[:S]->(m) NEAREST 4 ROWS m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, d",
    # Anchored: each a ranks its own m against its own vector.
    "MATCH (a)-[:R]->(m) NEAREST 2 m.emb TO VECTOR(a, 'emb') AS d RETURN a.name AS a, m.name AS m, d",
    "MATCH (m)-[:S]->(a) NEAREST 1 m.emb TO VECTOR(a, 'emb') AS d RETURN a.name AS a, m.name AS m, d",
    "MATCH (a:A)-[:R]->(x), (x)-[]->(m:B) NEAREST 2 m.emb TO VECTOR(a, 'emb') AS d RETURN a.name AS a, m.name AS m, d",
    "MATCH (a)-[:R]->(x), (x)-[:S]->(m) NEAREST 3 ROWS m.emb TO VECTOR(a, 'emb') AS d "
    "RETURN a.name AS a, m.name AS m, d",
]
SLOW_QUERIES = [
    f"MATCH (a)-[:R]->(m)-[:S]->(y) NEAREST 3 m.emb TO {Q} AS d RETURN a.name AS a, m.name AS m, y.name AS y, d",
    "MATCH (a)-[:R]->(x)-[:S]->(m) NEAREST 2 m.emb TO VECTOR(a, 'emb') AS d RETURN a.name AS a, m.name AS m, d",
]
SETTINGS = [
    {},
    {"TORVEL_VEC_LEVEL": "0"},
    {"TORVEL_VEC_LEVEL": "1"},
    {"TORVEL_VEC_LEVEL": " 9 "},
    {"TORVEL_VEO": "simple"},
    {"TORVEL_DISABLE_MEMO_CUTS": ""},
    {"TORVEL_VEC_TAU_EPS": "0.5"},
]
ALL_VARS = ["TORVEL_VEC_LEVEL", "TORVEL_VEO", "TORVEL_DISABLE_MEMO_CUTS", "TORVEL_VEC_TAU_EPS", "TORVEL_VEC_SOURCE"]


def canonical(rows, query):
    """ROWS mode may keep other rows of a node tied at the cut: compare (m, d) there."""
    if " ROWS " in query:
        return sorted((r["m"], r["d"]) for r in rows)
    return sorted(tuple(sorted(r.items())) for r in rows)


def with_env(monkeypatch, env):
    for name in ALL_VARS + ["TORVEL_VEC_STRATEGY"]:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)


POST = {}


def post_rows(conn, monkeypatch, query, source):
    if (query, source) not in POST:
        with_env(monkeypatch, {"TORVEL_VEC_SOURCE": source})
        POST[query, source] = run(conn, query)
        assert POST[query, source], query
    return POST[query, source]


@pytest.mark.parametrize("strategy", ["interleave", "memo"])
@pytest.mark.parametrize("source", ["globalsort", "localsort"])
@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()) or "default")
def test_the_in_join_arms_keep_the_rows_of_the_post_filter(rconn, capfd, monkeypatch, strategy, source, setting):
    for query in IN_JOIN_QUERIES + (SLOW_QUERIES if not setting else []):
        post = post_rows(rconn, monkeypatch, query, source)
        with_env(monkeypatch, {"TORVEL_VEC_SOURCE": source, "TORVEL_VEC_STRATEGY": strategy,
                               "TORVEL_DEBUG_VEC": "", **setting})
        capfd.readouterr()
        got = run(rconn, query)
        err = capfd.readouterr().err
        assert err.startswith(f"vsearch arm={strategy}+{source} "), (query, err)
        assert "fallback" not in err
        assert canonical(got, query) == canonical(post, query), query
        # Distances ascend (per anchor group on the anchored road).
        if "VECTOR(a" not in query:
            assert [r["d"] for r in got] == sorted(r["d"] for r in got)


@pytest.mark.parametrize("strategy,switch", [("memo", "TORVEL_DISABLE_FLAT_MEMO"),
                                             ("interleave", "TORVEL_DISABLE_CANDIDATE_SEARCH")])
@pytest.mark.parametrize("source", ["globalsort", "localsort"])
@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()) or "default")
def test_the_flat_ranked_level_walks_as_the_one_by_node(rconn, capfd, monkeypatch, strategy, switch, source,
                                                        setting):
    # TORVEL_DISABLE_FLAT_MEMO keeps each candidate's prefixes in a map by node, and
    # TORVEL_DISABLE_CANDIDATE_SEARCH the interleave's unmet candidates in a set; the flat
    # structures must give the same walk: the same rows in the same order and the same
    # statistics (pops, replays, candidates, visits).
    for query in IN_JOIN_QUERIES + SLOW_QUERIES:
        seen = []
        for flat in (True, False):
            with_env(monkeypatch, {"TORVEL_VEC_SOURCE": source, "TORVEL_VEC_STRATEGY": strategy,
                                   "TORVEL_DEBUG_VEC": "", **setting})
            if flat:
                monkeypatch.delenv(switch, raising=False)
            else:
                monkeypatch.setenv(switch, "")
            capfd.readouterr()
            rows = run(rconn, query)
            seen.append((rows, capfd.readouterr().err))
        monkeypatch.delenv(switch)
        assert seen[0][1].startswith(f"vsearch arm={strategy}+{source} "), (query, seen[0][1])
        assert seen[0] == seen[1], query
        assert seen[0][0], query


ONE_HOP = "MATCH (a:Item)-[:NEAR]->(m:Item) NEAREST 1 m.emb TO [1, 0] AS d RETURN a.name AS a, m.name AS m, d"


@pytest.mark.parametrize("strategy, env, counters", [
    # m first: its six candidates are walked nearest first and the walk stops at the second
    # (c, 0.125), beyond the first result (a, 0.0), before any join below it.
    ("interleave", {"TORVEL_VEC_LEVEL": "0"}, {"nn_pops": 2, "ltj_visits": 2, "candidates": 6}),
    # m after a: each of the three anchors' levels walks the stream.
    ("interleave", {}, {"ltj_visits": 5, "candidates": 9}),
    # The memo records nine (a, m) prefixes, and replays one: the walk stops once k is held.
    ("memo", {}, {"nn_pops": 1, "resumes": 1, "candidates": 9}),
    ("memo", {"TORVEL_DISABLE_MEMO_CUTS": ""}, {"nn_pops": 2, "resumes": 1}),
    ("memo", {"TORVEL_VEC_SOURCE": "localsort"}, {"nn_pops": 1, "resumes": 1, "nn_expanded": 0}),
])
def test_the_ranking_cuts_the_search(conn, capfd, monkeypatch, strategy, env, counters):
    with_env(monkeypatch, env)
    rows, err = stats_line(conn, capfd, monkeypatch, ONE_HOP, strategy)
    assert [(r["a"], r["m"], r["d"]) for r in rows] == [("d", "a", 0.0)]
    fields = dict(f.split("=", 1) for f in err.split()[1:])
    assert fields["arm"].startswith(strategy + "+") and "fallback" not in fields
    for name, value in counters.items():
        assert int(fields[name]) == value, name
    assert fields["pattern_runs"] == "1"


@pytest.mark.parametrize("query, strategy, arm, expected", [
    # A WHERE that reads two variables stays outside the pattern: the in-join arms cannot test
    # it while they rank, so the per-anchor road (or the post-filter) answers, with the note.
    ("MATCH (a:Item)-[:NEAR]->(m:Item) WHERE a.w < m.w NEAREST 1 m.emb TO VECTOR(a, 'emb') AS d "
     "RETURN a.name AS a, m.name AS m, d", "memo", "correlated+globalsort",
     [("a", "c", 0.125), ("c", "f", 1.625), ("d", "e", 2.5)]),
    ("MATCH (a:Item)-[:NEAR]->(m:Item) WHERE a.w < m.w NEAREST 2 m.emb TO [1, 0] AS d "
     "RETURN a.name AS a, m.name AS m, d", "interleave", "post+globalsort",
     [("a", "c", 0.125), ("a", "e", 0.5), ("d", "e", 0.5)]),
])
def test_a_where_hands_over_with_its_note(conn, capfd, monkeypatch, query, strategy, arm, expected):
    rows, err = stats_line(conn, capfd, monkeypatch, query, strategy)
    assert sorted((r["a"], r["m"], r["d"]) for r in rows) == expected
    assert err.startswith(f"vsearch arm={arm} ")
    assert err.endswith(" fallback=the query has a WHERE the in-LTJ arms cannot evaluate inside the search\n")


@pytest.mark.parametrize("query, note", [
    # The ranked variable fixed by an equality: there is no level left to rank at.
    ("MATCH (a:Item)-[:NEAR]->(m:Item {name: 'c'}) NEAREST 1 m.emb TO [1, 0] RETURN m.name AS m", None),
    # Any-direction edges are not ranked inside the join.
    ("MATCH (a:Item)-[:NEAR]-(m:Item) NEAREST 1 m.emb TO [1, 0] RETURN m.name AS m",
     "the pattern does not decompose with `m` at a variable-elimination level"),
    ("MATCH (a:Item)-[:NEAR]-(m:Item) NEAREST 1 m.emb TO VECTOR(a, 'emb') RETURN m.name AS m",
     "the pattern does not decompose with `m` at a variable-elimination level below `a`"),
])
def test_a_pattern_the_ranking_cannot_drive_falls_back(conn, capfd, monkeypatch, query, note):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", "post")
    post = run(conn, query)
    rows, err = stats_line(conn, capfd, monkeypatch, query, "interleave")
    assert rows == post and rows
    if note:
        assert err.endswith(f" fallback={note}\n")


def test_a_binding_without_result_does_not_tighten_the_cut(tmp_path, capfd, monkeypatch):
    # g is the nearest candidate of m: the index lists the undirected edge c~g under c, but
    # the directed pattern drops it at the leaf. Had g counted towards k, a (the true answer,
    # further away) would be cut.
    graph = {"nodes": [{"id": k, "labels": ["Item"], "props": {"name": k}} for k in "abcg"],
             "edges": [{"id": "e0", "labels": ["NEAR"], "endpoints": ["b", "a"], "directionality": "->"},
                       {"id": "e1", "labels": ["NEAR"], "endpoints": ["c", "g"], "directionality": "~~"}]}
    path = str(tmp_path / "u.gdb")
    torvel.import_json_str(path, json.dumps(graph))
    vecs = {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [-1.0, 0.0], 3: [1.0, 0.02]}
    vs.write(path, "emb", vs.encode("emb", vecs, vs.fingerprint(4, 2)))
    conn = torvel.open(path)
    query = "MATCH (x:Item)-[:NEAR]->(m:Item) NEAREST 1 m.emb TO [1.0, 0.02] RETURN x.name AS x, m.name AS m"
    for strategy in ("post", "interleave", "memo"):
        for level in ("0", "free"):
            with_env(monkeypatch, {"TORVEL_VEC_LEVEL": level})
            rows, err = stats_line(conn, capfd, monkeypatch, query, strategy)
            assert rows == [{"x": "b", "m": "a"}], (strategy, level)
            assert "fallback" not in err
