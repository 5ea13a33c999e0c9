"""Integer arithmetic never wraps. An integer result outside the signed 64-bit range, from + - *
/, unary minus, ABS or SUM, is the evaluation error "integer overflow", met wherever division by
zero is met: a RETURN item is NULL, a WHERE does not hold, SET stores no property, an aggregate
leaves that row's argument out. SUM and AVG over integers are exact, so neither depends on the
order of the rows: every road that filters or sums (the row stream, the walks of one edge
pattern, the flat passes over the stored adjacency, the heaps, the subquery roads) gives the
same answer, checked with each road's TORVEL_DISABLE_ switch set and unset."""
import itertools
import json
from fractions import Fraction

import pytest
import torvel
import both_ways

MAX = 2**63 - 1
MIN = -2**63


def open_doc(path, nodes, edges=()):
    torvel.import_json_str(str(path), json.dumps({"nodes": nodes, "edges": list(edges)}))
    return torvel.open(str(path))


def exact_sum(values):
    """SUM over integers as it must be: the exact total, or NULL (the overflow) out of range."""
    if not values:
        return None
    total = sum(values)
    return total if MIN <= total <= MAX else None


def exact_avg(values):
    return float(Fraction(sum(values), len(values))) if values else None


def cells(rows):
    return [{k: both_ways.signed(v) for k, v in r.items()} for r in rows]


# ---- Expressions ----

@pytest.fixture(scope="module")
def one(tmp_path_factory):
    return open_doc(tmp_path_factory.mktemp("one") / "g.gdb",
                    [{"id": "x", "labels": ["X"], "props": {"max": MAX, "min": MIN, "one": 1}}])


# Each gives what 1 / 0 gives.
OVERFLOWS = [
    "n.max + 1", "1 + n.max", "n.max + n.max", "9223372036854775807 + 1",
    "n.min - 1", "0 - n.min", "n.max - n.min", "n.min - n.max", "-9223372036854775807 - 2",
    "n.max * 2", "-2 * n.max", "n.min * -1", "n.max * n.max", "n.min * n.min", "3037000500 * 3037000500",
    "n.min / -1", "n.min / (n.one - 2)",
    "-n.min", "-(n.min * n.one)",
    "abs(n.min)", "ABS(n.min / 1)",
    # An overflow inside a larger expression is that expression's error.
    "(n.max + 1) - 1", "MOD(n.max + 1, 2)", "abs(-n.min)", "n.max * 2 + 0.5", "-(n.min) / 2",
]

# Results just inside the range, and the forms around an overflow.
INSIDE = [
    ("n.max + 0", MAX),
    ("(n.max - 1) + 1", MAX),
    ("n.min + 1 - 1", MIN),
    ("n.max + n.min", -1),
    ("n.min * 1", MIN),
    ("(n.min / 2) * 2", MIN),
    ("-4611686018427387904 * 2", MIN),
    ("3037000499 * 3037000499", 9223372030926249001),
    ("n.max / -1", -MAX),
    ("(n.min + 1) / -1", MAX),
    ("n.min / 1", MIN),
    ("-n.max", MIN + 1),
    ("-(n.min + 1)", MAX),
    ("abs(n.min + 1)", MAX),
    ("abs(n.max)", MAX),
    ("MOD(n.max, -1)", 0),
    ("MOD(n.min, 2)", 0),
    ("MOD(n.min, n.max)", -1),
    ("sign(n.min)", -1),
    # The least integer MOD -1 keeps its own error.
    ("MOD(n.min, -1)", None),
    # Floats are not integers: no overflow here.
    ("n.max + 1.0", 9.223372036854776e18),
    ("n.min * 2.0", -1.8446744073709552e19),
    ("-(n.min * 1.0)", 9.223372036854776e18),
    ("n.min / -1.0", 9.223372036854776e18),
    ("abs(n.min * 1.0)", 9.223372036854776e18),
    ("round(n.min)", -9.223372036854776e18),
    ("floor(n.max)", 9.223372036854776e18),
    ("pow(n.max, 2)", 8.507059173023462e37),
    ("CAST(n.max * 1.0 AS INTEGER)", MAX),
    # Around an overflow everything treats it as it treats 1 / 0.
    ("coalesce(n.max + 1, 7)", 7),
    ("(n.max + 1) IS NULL", True),
    ("(n.max * 2) IS NOT NULL", False),
    ("CASE WHEN n.max + 1 > 0 THEN 'a' ELSE 'b' END", "b"),
    ("(n.max + 1 = 1) OR true", None),
    ("false AND (-n.min = 1)", None),
    ("[x IN [9223372036854775807, 1] | x + 1]", [None, 2]),
    ("[x IN [-9223372036854775807, 2] WHERE x - 2 < 5 | x]", [2]),
    ("{a: abs(n.min), b: n.one}", {"a": None, "b": 1}),
]


@pytest.mark.parametrize("expr", OVERFLOWS)
def test_an_integer_result_out_of_range_is_what_division_by_zero_gives(one, expr):
    div0 = one.execute("MATCH (n:X) RETURN 1 / 0 AS v")
    assert div0 == [{"v": None}]
    assert one.execute(f"MATCH (n:X) RETURN {expr} AS v") == div0


def test_results_inside_the_range_and_around_an_overflow(one):
    got = []
    for expr, _ in INSIDE:
        rows = one.execute(f"MATCH (n:X) RETURN {expr} AS v")
        assert len(rows) == 1, expr
        got.append((expr, rows[0]["v"], type(rows[0]["v"]).__name__))
    assert got == [(expr, want, type(want).__name__) for expr, want in INSIDE]


# ---- WHERE ----

RING = [("max", MAX), ("almost", MAX - 1), ("min", MIN), ("low", MIN + 1), ("nine", 9), ("neg", -5), ("zero", 0)]
SUCCESSOR = {k: RING[(i + 1) % len(RING)][0] for i, (k, _) in enumerate(RING)}


@pytest.fixture(scope="module")
def ring(tmp_path_factory):
    nodes = [{"id": k, "labels": ["N"], "props": {"k": k, "v": v}} for k, v in RING]
    edges = [{"id": f"e{k}", "labels": ["E"], "endpoints": [k, SUCCESSOR[k]], "directionality": "->"}
             for k, _ in RING]
    return open_doc(tmp_path_factory.mktemp("ring") / "g.gdb", nodes, edges)


# A condition over n and the keys of the nodes it holds for.
CONDITIONS = [
    ("n.v + 1 < 0", {"min", "low", "neg"}),
    ("n.v - 1 > 0", {"max", "almost", "nine"}),
    ("NOT (n.v * 2 > 0)", {"neg", "zero"}),
    ("(n.v * 2 > 0) IS NULL", {"max", "almost", "min", "low"}),
    ("-n.v < 0", {"max", "almost", "nine"}),
    ("abs(n.v) <> 0", {"max", "almost", "low", "nine", "neg"}),
    ("n.v / -1 <= 0", {"max", "almost", "nine", "zero"}),
    ("n.v + 1 <> 0 OR true", {"almost", "min", "low", "nine", "neg", "zero"}),
    ("coalesce(n.v + 1, 0) = 0", {"max"}),
    ("n.v * n.v > 0", {"nine", "neg"}),
]
PREDECESSOR = {s: k for k, s in SUCCESSOR.items()}

# (query with {cond} over n, the switch of the road it exercises, the keys it gives from the keys
# that pass; None where the rows are only compared between the two roads)
WHERE_ROADS = [
    ("MATCH (n:N) WHERE {cond} RETURN n.k AS k", "TORVEL_DISABLE_PROP_COLUMNS", lambda ks: ks),
    ("MATCH (n:N WHERE {cond}) RETURN n.k AS k", "TORVEL_DISABLE_LABEL_LIST_PROBE", lambda ks: ks),
    ("MATCH (n:N) WHERE {cond} RETURN n.k AS k ORDER BY n.v DESC, n.k LIMIT 20", "TORVEL_DISABLE_COLUMN_TOPK",
     lambda ks: ks),
    ("MATCH (m:N)-[:E]->(n:N) WHERE {cond} RETURN n.k AS k", "TORVEL_DISABLE_LTJ", lambda ks: ks),
    ("MATCH (m:N)-[:E]->(n:N) WHERE {cond} RETURN n.k AS k", "TORVEL_DISABLE_CONJUNCTIVE_CHAIN", lambda ks: ks),
    ("MATCH (m:N) WHERE EXISTS {{ MATCH (m)-[:E]->(n:N) WHERE {cond} }} RETURN m.k AS k", "TORVEL_DISABLE_EXISTS_PIN",
     lambda ks: {PREDECESSOR[k] for k in ks}),
    ("MATCH (m:N) WHERE EXISTS {{ MATCH (m)-[:E]->(n:N) WHERE {cond} }} RETURN m.k AS k",
     "TORVEL_DISABLE_EXISTS_EDGE_TEST", lambda ks: {PREDECESSOR[k] for k in ks}),
    ("MATCH (m:N) WHERE EXISTS {{ MATCH (m)-[:E]->(n:N) WHERE {cond} }} RETURN m.k AS k", "TORVEL_DISABLE_EDGE_PROBE",
     lambda ks: {PREDECESSOR[k] for k in ks}),
    ("MATCH (m:N) RETURN m.k AS k, VALUE {{ MATCH (m)-[:E]->(n:N) WHERE {cond} RETURN n.k }} AS s",
     "TORVEL_DISABLE_VALUE_SUBQUERY_PIN", None),
    ("MATCH (m:N)-[:E]->(n:N) WHERE {cond} RETURN count(*) AS k", "TORVEL_DISABLE_COUNT_CHAIN", None),
    ("MATCH (m:N)-[:E]->(n:N) WHERE {cond} RETURN count(*) AS k", "TORVEL_DISABLE_COUNT_CHAIN_TEST", None),
]


@pytest.mark.parametrize("cond,keys", CONDITIONS)
def test_a_condition_that_overflows_does_not_hold_on_any_road(ring, monkeypatch, cond, keys):
    for template, switch, expect in WHERE_ROADS:
        text = template.format(cond=cond)
        fast, slow = both_ways.both(ring, monkeypatch, switch, text, cells)
        assert fast == slow, f"{switch}: {text}"
        assert fast[0] == "rows", f"{text}: {fast}"
        rows = ring.execute(text)
        if expect is not None:
            assert sorted(r["k"] for r in rows) == sorted(expect(keys)), text
        elif "count(*)" in text:
            assert rows == [{"k": len(keys)}], text
        else:
            assert {r["k"]: r["s"] for r in rows} == {PREDECESSOR[k]: k if k in keys else None for k, _ in RING}, text


# ---- SET and INSERT ----

def test_set_and_insert_store_no_property_for_an_overflow(tmp_path, monkeypatch):
    conn = open_doc(tmp_path / "g.gdb", [{"id": k, "labels": ["N"], "props": {"k": k, "v": v}} for k, v in RING],
                    [{"id": f"e{k}", "labels": ["E"], "endpoints": [k, SUCCESSOR[k]], "directionality": "->"}
                     for k, _ in RING])
    for text in ["MATCH (n:N) SET n.w = n.v + 1", "MATCH (n:N) SET n.d = n.v * 2",
                 "MATCH (n:N) SET n.a = abs(n.v), n.m = -n.v"]:
        conn.execute(text)
    # The edge pattern once through the triejoin and once through the walk: both store alike.
    conn.execute("MATCH (m:N)-[:E]->(n:N) SET n.s = m.v + n.v")
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    conn.execute("MATCH (m:N)-[:E]->(n:N) SET n.t = m.v + n.v")
    monkeypatch.delenv("TORVEL_DISABLE_LTJ")
    conn.execute("MATCH (n:N) WHERE n.k = 'max' SET n.v = n.v + 1")
    conn.execute("MATCH (n:N) WHERE n.k = 'zero' SET n.v = 1 / 0")
    conn.execute("INSERT (:M {k: 'ins', v: 9223372036854775807 + 1, u: -9223372036854775807 - 1})")

    def props():
        rows = conn.execute("MATCH (n) RETURN n")
        return {r["n"]["props"]["k"]: r["n"]["props"] for r in rows}

    def check(got):
        value = dict(RING)
        for k, v in RING:
            p = got[k]
            for name, f in [("w", lambda x: x + 1), ("d", lambda x: x * 2), ("a", abs), ("m", lambda x: -x)]:
                want = f(v)
                if MIN <= want <= MAX:
                    assert p[name] == want, (k, name)
                else:
                    assert name not in p, (k, name, p)
            pred = value[PREDECESSOR[k]]
            for name in ["s", "t"]:
                if MIN <= pred + v <= MAX:
                    assert p[name] == pred + v, (k, name)
                else:
                    assert name not in p, (k, name, p)
        # A SET to an overflow removes the property, as a SET to 1 / 0 does.
        assert "v" not in got["max"] and "v" not in got["zero"]
        assert got["ins"] == {"k": "ins", "u": MIN}

    check(props())
    conn.save()
    check(props())


# ---- Aggregates over the row stream ----

PERMUTATIONS = list(itertools.permutations([MIN, 9, MAX]))
# Per group: its values in node order.
GROUPS = {i: list(p) for i, p in enumerate(PERMUTATIONS)}
GROUPS.update({
    6: [MAX, MAX],                  # out of range
    7: [MAX, MAX, MIN, MIN],        # out and back in: -2
    8: [MAX, 1, -1],                # MAX
    9: [MIN, -1],                   # out of range below
    10: [1, 2, 3],
    11: [MAX, 1, 0.5],              # the float total starts from the exact 2^63
})


@pytest.fixture(scope="module")
def groups(tmp_path_factory):
    nodes = []
    for g, values in GROUPS.items():
        for j, v in enumerate(values):
            nodes.append({"id": f"p{g}_{j}", "labels": ["P"], "props": {"g": g, "v": v}})
        nodes.append({"id": f"g{g}", "labels": ["G"], "props": {"g": g}})
    # A path of edges whose weights sum out of range, and one that comes back in.
    edges = [{"id": f"w{i}", "labels": ["W"], "endpoints": [f"p10_{i}", f"p10_{i + 1}"], "directionality": "->",
              "props": {"w": w}} for i, w in enumerate([MAX, 1])]
    nodes.append({"id": "q0", "labels": ["Q"], "props": {}})
    nodes.append({"id": "q1", "labels": ["Q"], "props": {}})
    nodes.append({"id": "q2", "labels": ["Q"], "props": {}})
    edges += [{"id": f"v{i}", "labels": ["V"], "endpoints": [f"q{i}", f"q{i + 1}"], "directionality": "->",
               "props": {"w": w}} for i, w in enumerate([MAX, MIN])]
    return open_doc(tmp_path_factory.mktemp("groups") / "g.gdb", nodes, edges)


def int_values(values):
    return [v for v in values if isinstance(v, int)]


def want_sum(values):
    if any(isinstance(v, float) for v in values):
        ints = [v for v in values[:next(i for i, v in enumerate(values) if isinstance(v, float))]]
        total = float(sum(ints))
        for v in values[len(ints):]:
            total += v
        return total
    return exact_sum(values)


def want_avg(values):
    if any(isinstance(v, float) for v in values):
        return want_sum(values) / len(values)
    return exact_avg(values)


GROUP_SWITCHES = ["TORVEL_DISABLE_GROUP_RUNS", "TORVEL_DISABLE_GROUP_TABLES", "TORVEL_DISABLE_PROP_COLUMNS",
                  "TORVEL_DISABLE_LTJ"]


@pytest.mark.parametrize("switch", GROUP_SWITCHES)
def test_sum_and_avg_are_exact_in_every_order(groups, monkeypatch, switch):
    text = ("MATCH (p:P) RETURN p.g AS g, sum(p.v) AS s, avg(p.v) AS m, count(*) AS c, sum(DISTINCT p.v) AS d "
            "GROUP BY p.g ORDER BY g")
    fast, slow = both_ways.both(groups, monkeypatch, switch, text, cells)
    assert fast == slow
    want = [{"g": g, "s": want_sum(vs), "m": want_avg(vs), "c": len(vs), "d": want_sum(list(dict.fromkeys(vs)))}
            for g, vs in GROUPS.items()]
    rows = groups.execute(text)
    assert rows == want
    # The mean of {-2^63, 9, 2^63 - 1} is the double nearest 8/3, whatever the order.
    assert {r["m"] for r in rows[:6]} == {2.6666666666666665}
    assert {r["s"] for r in rows[:6]} == {8}
    # Without GROUP BY: one group over every permutation.
    text = "MATCH (p:P) WHERE p.g < 6 RETURN sum(p.v) AS s, avg(p.v) AS m, count(*) AS c"
    fast, slow = both_ways.both(groups, monkeypatch, switch, text, cells)
    assert fast == slow
    assert groups.execute(text) == [{"s": 48, "m": 2.6666666666666665, "c": 18}]
    text = "MATCH (p:P) WHERE p.g IN [6, 7] RETURN sum(p.v) AS s, avg(p.v) AS m"
    assert groups.execute(text) == [{"s": exact_sum(GROUPS[6] + GROUPS[7]), "m": exact_avg(GROUPS[6] + GROUPS[7])}]


def test_an_argument_that_overflows_leaves_its_row_out(groups):
    text = ("MATCH (p:P) RETURN p.g AS g, sum(p.v + 1) AS s, count(p.v * 2) AS n, avg(-p.v) AS m GROUP BY p.g "
            "ORDER BY g")

    def kept(vs, f):
        out = []
        for v in vs:
            r = f(v)
            if isinstance(r, float) or MIN <= r <= MAX:
                out.append(r)
        return out

    want = [{"g": g, "s": want_sum(kept(vs, lambda v: v + 1)), "n": len(kept(vs, lambda v: v * 2)),
             "m": want_avg(kept(vs, lambda v: -v))} for g, vs in GROUPS.items()]
    assert groups.execute(text) == want


FOLDED = [
    # (items over group 6, whose sum is out of range, and group 7, whose sum is -2)
    ("sum(p.v) AS v", None, -2),
    ("sum(p.v) IS NULL AS v", True, False),
    ("coalesce(sum(p.v), -1) AS v", -1, -2),
    ("(sum(p.v) = 1) OR true AS v", None, True),
    ("-sum(p.v) AS v", None, 2),
    ("abs(sum(p.v)) AS v", None, 2),
    ("sum(p.v) + 0.5 AS v", None, -1.5),
    ("CASE WHEN sum(p.v) < 0 THEN 'neg' ELSE 'other' END AS v", "other", "neg"),
    ("{s: sum(p.v), c: count(*)} AS v", {"s": None, "c": 2}, {"s": -2, "c": 4}),
]


@pytest.mark.parametrize("item,six,seven", FOLDED)
def test_a_sum_out_of_range_folds_as_an_error(groups, item, six, seven):
    rows = groups.execute(f"MATCH (p:P) WHERE p.g IN [6, 7] RETURN p.g AS g, {item} GROUP BY p.g ORDER BY g")
    assert rows == [{"g": 6, "v": six}, {"g": 7, "v": seven}]


def test_sums_in_subqueries_and_over_group_lists(groups, monkeypatch):
    text = "MATCH (q:G) RETURN q.g AS g, VALUE { MATCH (p:P) WHERE p.g = q.g RETURN sum(p.v) } AS s ORDER BY g"
    for switch in ["TORVEL_DISABLE_FLAT_MEMO", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN"]:
        fast, slow = both_ways.both(groups, monkeypatch, switch, text, cells)
        assert fast == slow
    assert groups.execute(text) == [{"g": g, "s": want_sum(vs)} for g, vs in GROUPS.items()]
    # An aggregate over a group variable's list, per row.
    rows = groups.execute("MATCH (a)-[e:W]->{2}(b) RETURN sum(e.w) AS s, avg(e.w) AS m")
    assert rows == [{"s": None, "m": float(Fraction(MAX + 1, 2))}]
    rows = groups.execute("MATCH (a)-[e:V]->{2}(b) RETURN sum(e.w) AS s, avg(e.w) AS m")
    assert rows == [{"s": -1, "m": -0.5}]


# ---- Aggregates over one edge pattern ----

# Per group of a.g: the values of the far ends b in the order of the edges, and how they are
# laid out: one node a with every edge, or a node a per edge.
EDGE_GROUPS = [(list(p), "one") for p in PERMUTATIONS] + [(list(p), "each") for p in PERMUTATIONS] + [
    ([MAX, MAX], "one"),
    ([MAX, MAX, MIN, MIN], "each"),
    ([MAX, 1, -1], "one"),
    ([MIN, -1], "each"),
    ([3, 5, 7, 200], "one"),
    (list(range(100)), "each"),
]


def edge_graph():
    """Nodes a (label A, key g, own value av) and far ends b (label B, value v, small w)."""
    nodes, edges, far = [], [], []
    for g, (values, layout) in enumerate(EDGE_GROUPS):
        a_nodes = [f"a{g}"] if layout == "one" else [f"a{g}_{j}" for j in range(len(values))]
        # The first group's single node a holds 2^63 - 1 over three edges: its own SUM is out of range.
        own = [MAX] if g == 0 else [g * 10 + j for j in range(len(a_nodes))]
        for a, av in zip(a_nodes, own):
            nodes.append({"id": a, "labels": ["A"], "props": {"g": g, "av": av}})
        for j, v in enumerate(values):
            b = f"b{g}_{j}"
            nodes.append({"id": b, "labels": ["B"], "props": {"v": v, "w": (g * 7 + j) % 50}})
            k = 0 if layout == "one" else j
            edges.append({"id": f"e{g}_{j}", "labels": ["E"], "endpoints": [a_nodes[k], b], "directionality": "->"})
            far.append((g, own[k], v, (g * 7 + j) % 50))
    return nodes, edges, far


EDGE_QUERIES = [
    "MATCH (a:A)-[:E]->(b:B) RETURN a.g AS g, count(*) AS c, sum(b.v) AS s, avg(b.v) AS m GROUP BY a.g",
    "MATCH (a:A)-[:E]->(b:B) RETURN a.g AS g, sum(b.w) AS s, avg(b.w) AS m, count(b.w) AS c GROUP BY a.g",
    "MATCH (a:A)-[:E]->(b:B) RETURN a.g AS g, sum(b.v) AS s, sum(b.w) AS t, avg(b.v) AS m GROUP BY a.g",
    "MATCH (a:A)-[:E]->(b:B) RETURN a.g AS g, sum(a.av) AS s, avg(a.av) AS m GROUP BY a.g",
    "MATCH (a:A)-[:E]->(b:B) RETURN count(*) AS c, sum(b.v) AS s, avg(b.v) AS m",
    "MATCH (a:A)-[:E]->(b:B) WHERE a.g < 12 RETURN count(*) AS c, sum(b.v) AS s, avg(b.v) AS m",
    "MATCH (a:A)-[:E]->(b:B) RETURN count(*) AS c, avg(b.w) AS m, sum(b.w) AS s",
    "MATCH (a:A)-[:E]->(b:B) RETURN a.g AS g, sum(b.v) AS s GROUP BY a.g ORDER BY s DESC, g LIMIT 6",
    "MATCH (b:B)<-[:E]-(a:A) RETURN sum(a.av) AS s, avg(a.av) AS m, count(*) AS c",
    "MATCH (a:A)-[:E]->(b:B) RETURN a AS a, sum(b.v) AS s, avg(b.v) AS m",
]
EDGE_SWITCHES = ["TORVEL_DISABLE_EDGE_AGGREGATE", "TORVEL_DISABLE_EDGE_AGGREGATE_BLOCK_SUMS",
                 "TORVEL_DISABLE_EDGE_AGGREGATE_NODE_FOLD", "TORVEL_DISABLE_EDGE_AGGREGATE_PACKED_FOLD",
                 "TORVEL_DISABLE_EDGE_AGGREGATE_BYTES", "TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS",
                 "TORVEL_DISABLE_GROUP_RUNS", "TORVEL_DISABLE_LTJ", "TORVEL_DISABLE_WALK_TABLE"]


@pytest.fixture
def edges(tmp_path):
    nodes, edge_list, far = edge_graph()
    return open_doc(tmp_path / "g.gdb", nodes, edge_list), far


def expected_by_group(far):
    by_g = {}
    for g, _av, v, w in far:
        by_g.setdefault(g, []).append((v, w))
    return by_g


@pytest.mark.parametrize("switch", EDGE_SWITCHES)
def test_every_road_of_one_edge_pattern_sums_exactly(edges, monkeypatch, switch):
    conn, far = edges
    changes = [None, "MATCH (b:B) WHERE b.w = 3 SET b.v = 9223372036854775807", "save"]
    for step in changes:
        if step == "save":
            conn.save()
        elif step:
            conn.execute(step)
            far = [(g, av, MAX if w == 3 else v, w) for g, av, v, w in far]
        for text in EDGE_QUERIES:
            fast, slow = both_ways.both(conn, monkeypatch, switch, text, cells)
            assert fast == slow, f"{switch} after {step}: {text}"
        by_g = expected_by_group(far)
        rows = conn.execute(EDGE_QUERIES[0])
        assert {r["g"]: (r["c"], r["s"], r["m"]) for r in rows} == {
            g: (len(vw), exact_sum([v for v, _ in vw]), exact_avg([v for v, _ in vw])) for g, vw in by_g.items()}
        everything = [v for _g, _av, v, _w in far]
        assert conn.execute(EDGE_QUERIES[4]) == [{"c": len(everything), "s": exact_sum(everything),
                                                  "m": exact_avg(everything)}]
        if step is None:
            # The permutations' means, one node a with three edges or three nodes a with one.
            assert {r["m"] for r in rows if r["g"] < 12} == {2.6666666666666665}
            own = {}
            for g, av, _v, _w in far:
                own.setdefault(g, []).append(av)
            rows = conn.execute(EDGE_QUERIES[3])
            assert {r["g"]: (r["s"], r["m"]) for r in rows} == {g: (exact_sum(vs), exact_avg(vs))
                                                                 for g, vs in own.items()}
