"""Path searches under a prefix on a small graph full of cycles: a restrictive mode, or a
selection over walks, prunes the search as it grows instead of listing every walk first. Each
query must answer at once; without pruning these ran for minutes (a SIMPLE path on seven nodes
has at most seven nodes, a shortest walk is found among a few per pair of ends). The expected
counts come from a small path counter written here over the same edge list, not from the
engine; the rows themselves must be what they are without pruning (TORVEL_DISABLE_PATH_PRUNING),
on every road."""
import json
import os
import subprocess
import sys
import textwrap
from collections import Counter
from functools import lru_cache

import pytest
import torvel

from both_ways import both

# Seven nodes, eleven edges: a directed and an undirected self-loop, two parallel edges, an
# undirected edge, and a directed cycle through every node.
NODES = "abcdefg"
EDGES = [
    ("aa", "a", "a", "->"), ("dd", "d", "d", "~"),
    ("ab1", "a", "b", "->"), ("ab2", "a", "b", "->"),
    ("bc", "b", "c", "->"), ("cd", "c", "d", "->"), ("de", "d", "e", "->"),
    ("ef", "e", "f", "->"), ("fg", "f", "g", "->"), ("ga", "g", "a", "->"),
    ("ce", "c", "e", "~"),
]


def document():
    return {"nodes": [{"id": n, "labels": ["N"], "props": {"name": n}} for n in NODES],
            "edges": [{"id": e, "labels": ["R"], "endpoints": [s, t], "directionality": "->" if d == "->" else "~~",
                       "props": {"name": e}} for e, s, t, d in EDGES]}


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bounds") / "cycles.gdb")
    torvel.import_json_str(path, json.dumps(document()))
    return path


# ---- The counter ----

def steps(node, edge):
    """(edge, far node) for every way one edge pattern leaves `node`. `-` takes a directed edge
    either way and an undirected one; a self-loop is one step whichever way it is read."""
    out = []
    for e, s, t, d in EDGES:
        if d == "->":
            if edge in ("-", "->") and s == node:
                out.append((e, t))
            if edge == "-" and t == node and s != node:
                out.append((e, s))
        elif edge in ("-", "~"):
            if s == node:
                out.append((e, t))
            elif t == node:
                out.append((e, s))
    return out


def keeps(mode, nodes, edges):
    if mode == "TRAIL":
        return len(set(edges)) == len(edges)
    if mode == "ACYCLIC":
        return len(set(nodes)) == len(nodes)
    if mode == "SIMPLE":
        inner = nodes[:-1] if len(nodes) > 1 and nodes[0] == nodes[-1] else nodes
        return len(set(inner)) == len(inner)
    return True


@lru_cache(maxsize=None)
def laps_making(length, lap_lo, lap_hi, lo, hi):
    """In how many ways `length` edges split into lo..hi laps of lap_lo..lap_hi edges each: each
    way is a row of its own."""
    ways = Counter({0: 1})  # edges so far -> ways, after n laps
    total = ways[length] if lo == 0 else 0
    for n in range(1, hi + 1):
        grown = Counter()
        for done, w in ways.items():
            for lap in range(lap_lo, lap_hi + 1):
                if done + lap <= length:
                    grown[done + lap] += w
        ways = grown
        if n >= lo:
            total += ways[length]
    return total


def rows_by_ends(edge, mode, laps, start=None):
    """(start, end) -> Counter(length -> rows) of `(()-{lap_lo,lap_hi}()){lo,hi}` (a repetition of
    one edge is laps of one edge). Walks are counted per length, mode-satisfying paths listed."""
    lap_lo, lap_hi, lo, hi = laps
    longest = lap_hi * hi
    out = {}
    for s in NODES if start is None else start:
        if mode == "WALK":
            counts = Counter({s: 1})
            for length in range(longest + 1):
                for t, n in counts.items():
                    rows = n * laps_making(length, lap_lo, lap_hi, lo, hi)
                    if rows:
                        out.setdefault((s, t), Counter())[length] += rows
                grown = Counter()
                for t, n in counts.items():
                    for _, far in steps(t, edge):
                        grown[far] += n
                counts = grown
            continue
        stack = [([s], [])]
        while stack:
            nodes, edges = stack.pop()
            rows = laps_making(len(edges), lap_lo, lap_hi, lo, hi)
            if rows:
                out.setdefault((s, nodes[-1]), Counter())[len(edges)] += rows
            if len(edges) < longest:
                for e, far in steps(nodes[-1], edge):
                    if keeps(mode, nodes + [far], edges + [e]):
                        stack.append((nodes + [far], edges + [e]))
    return out


def expected(search, k, by_ends):
    """(rows, their total length) that a search keeps; the length is None where the rows kept
    depend on the order the search meets them (ANY k), and, as SUM's, where there are none."""
    rows = length = 0
    for lengths in by_ends.values():
        ordered = sorted(lengths.items())
        if search == "ALL":
            kept = ordered
        elif search == "GROUPS":
            kept = ordered[:k]
        else:  # the first k rows, for SHORTEST the k shortest
            kept, left = [], k
            for n, c in ordered:
                if left:
                    kept.append((n, min(c, left)))
                    left -= kept[-1][1]
        rows += sum(c for _, c in kept)
        length += sum(n * c for n, c in kept)
    return rows, None if search == "ANY" or rows == 0 else length


PREFIXES = {  # prefix text -> (mode, search, k)
    "ANY SHORTEST": ("WALK", "SHORTEST", 1), "ALL SHORTEST": ("WALK", "GROUPS", 1),
    "SHORTEST 3": ("WALK", "SHORTEST", 3), "SHORTEST 2 GROUPS": ("WALK", "GROUPS", 2), "ANY 2": ("WALK", "ANY", 2),
    "ANY SHORTEST SIMPLE": ("SIMPLE", "SHORTEST", 1), "ALL SHORTEST TRAIL": ("TRAIL", "GROUPS", 1),
    "SHORTEST 2 ACYCLIC": ("ACYCLIC", "SHORTEST", 2), "ANY ACYCLIC": ("ACYCLIC", "ANY", 1),
    "SIMPLE": ("SIMPLE", "ALL", 0), "TRAIL": ("TRAIL", "ALL", 0), "ACYCLIC": ("ACYCLIC", "ALL", 0),
}
EDGE_TEXT = {"-": "-[]-", "->": "-[]->", "~": "~[]~"}


def case(prefix, edge, laps, start=None):
    """The query and its expected (rows, total length) for a search from every node, or from the
    nodes `start` names (bound by an earlier MATCH)."""
    lap_lo, lap_hi, lo, hi = laps
    text = f"{EDGE_TEXT[edge]}{{{lo},{hi}}}" if lap_hi == 1 else f"(()-{{{lap_lo},{lap_hi}}}()){{{lo},{hi}}}"
    query = f"MATCH p = {prefix} (s){text}(t)" if lap_hi == 1 else f"MATCH p = {prefix} {text}"
    if start:
        query = f"MATCH (s WHERE s.name IN {list(start)}) " + query
    query += " RETURN count(*) AS rows, sum(path_length(p)) AS length"
    mode, search, k = PREFIXES[prefix]
    return query, expected(search, k, rows_by_ends(edge, mode, laps, start))


SEARCHES = [
    # the three that ran for minutes
    ("ANY SHORTEST SIMPLE", "-", (1, 1, 3, 15)),
    ("SIMPLE", "-", (3, 5, 1, 3)),
    ("ANY SHORTEST", "-", (3, 5, 1, 3)),
    # and their kin: other selections and modes, one edge or nested, each direction
    ("ANY SHORTEST", "-", (1, 1, 3, 15)),
    ("ALL SHORTEST", "-", (1, 1, 3, 15)),
    ("SHORTEST 3", "-", (1, 1, 2, 14)),
    ("SHORTEST 2 GROUPS", "-", (1, 1, 4, 20)),
    ("ANY 2", "-", (1, 1, 5, 16)),
    ("ANY SHORTEST", "->", (1, 1, 0, 30)),
    ("ALL SHORTEST", "~", (1, 1, 1, 12)),
    ("ALL SHORTEST TRAIL", "-", (1, 1, 3, 15)),
    ("SHORTEST 2 ACYCLIC", "-", (1, 1, 2, 12)),
    ("ANY ACYCLIC", "-", (1, 1, 1, 12)),
    ("TRAIL", "-", (1, 1, 3, 15)),
    ("ACYCLIC", "-", (1, 1, 0, 15)),
    ("ALL SHORTEST", "-", (3, 5, 1, 3)),
    ("SHORTEST 2 GROUPS", "-", (3, 5, 1, 3)),
    ("SHORTEST 3", "-", (2, 4, 2, 4)),
    ("ANY 2", "-", (3, 5, 1, 3)),
    ("TRAIL", "-", (3, 5, 1, 3)),
    ("ACYCLIC", "-", (2, 3, 1, 4)),
    ("ANY SHORTEST SIMPLE", "-", (3, 5, 1, 3)),
    ("ALL SHORTEST TRAIL", "-", (2, 3, 2, 4)),
    # short bounds, which the compiler unrolls into chains of edges
    ("ANY SHORTEST", "-", (1, 1, 3, 10)),
    ("SIMPLE", "-", (1, 1, 3, 10)),
    ("ANY SHORTEST SIMPLE", "-", (1, 1, 8, 15)),
    ("ACYCLIC", "-", (1, 1, 5, 12)),
]
CASES = [case(*c) for c in SEARCHES] + [
    # the ends bound by an earlier MATCH: one search per binding where the road allows
    case("ANY SHORTEST SIMPLE", "-", (1, 1, 3, 15), start="ad"),
    case("SHORTEST 3", "-", (1, 1, 2, 14), start="c"),
    case("ALL SHORTEST TRAIL", "-", (1, 1, 3, 15), start="bg"),
]

CHILD = textwrap.dedent("""
    import json, sys, warnings
    import torvel
    warnings.simplefilter("ignore")
    conn = torvel.open(sys.argv[1])
    for query in json.loads(sys.argv[2]):
        print(json.dumps({"started": query}), flush=True)
        print(json.dumps({"query": query, "rows": conn.execute(query)}), flush=True)
""")


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_SHORTEST_BFS", "TORVEL_DISABLE_SEEDED_REPEAT",
                                    "TORVEL_DISABLE_REPEAT_UNROLL", "TORVEL_DISABLE_PINNED_SEARCH"])
def test_searches_prune_and_count_what_the_counter_counts(db, switch):
    # A child process runs the table, so that a search that does not end fails the test, naming
    # itself, instead of hanging it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    env.pop("TORVEL_DISABLE_PATH_PRUNING", None)
    if switch:
        env[switch] = ""
    queries = [q for q, _ in CASES]
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, db, json.dumps(queries)], env=env, capture_output=True,
                              timeout=60)
    except subprocess.TimeoutExpired as e:
        lines = (e.stdout or b"").decode().splitlines()
        pytest.fail(f"did not end: {json.loads(lines[-1])['started'] if lines else queries[0]}")
    assert done.returncode == 0, done.stderr.decode()
    got = {}
    for line in done.stdout.decode().splitlines():
        item = json.loads(line)
        if "rows" in item:
            got[item["query"]] = item["rows"]
    for query, (rows, length) in CASES:
        want = [{"rows": rows, "length": length}]
        if length is None and rows:
            want[0]["length"] = got[query][0]["length"]
        assert got[query] == want, query


def test_the_issue_figures():
    # The counter's figures for the three searches first reported, written out.
    assert [c[1][0] for c in CASES[:3]] == [49, 240, 49]


# ---- The rows are those made without pruning ----

# Searches small enough to run unpruned: rows, bindings and order compared whole.
SAME_ROWS = [
    "MATCH ANY SHORTEST (a)-{2,4}(b)",
    "MATCH ANY SHORTEST (a)-[e]-{2,4}(b)",
    "MATCH ALL SHORTEST (a)-{0,4}(b)",
    "MATCH SHORTEST 3 (a)-[e]-{1,4}(b) RETURN a.name AS a, b.name AS b, [x IN e | x.name] AS e",
    "MATCH SHORTEST 2 GROUPS (a)-[]->{1,5}(b)",
    "MATCH ANY 2 (a)~[]~{1,4}(b)",
    "MATCH ANY SHORTEST SIMPLE (a)-{2,6}(b)",
    "MATCH ANY SHORTEST TRAIL (a)-{1,6}(b)",
    "MATCH SHORTEST 2 ACYCLIC GROUPS (a)-{1,5}(b)",
    "MATCH SIMPLE (a)-{2,6}(b)",
    "MATCH TRAIL (a)-[e]-{3,5}(b)",
    "MATCH ACYCLIC ((x)-[e]-(y)){1,4}",
    "MATCH SIMPLE ((x)-{1,2}(y)){1,3}",
    "MATCH ANY SHORTEST ((x)-{1,2}(y)){1,2}",
    "MATCH ALL SHORTEST (()-{2,3}()){1,2}",
    "MATCH SHORTEST 2 (()-{1,2}()){2,3}",
    "MATCH ANY SHORTEST (a)((x)-[e]->(y)){1,3}(b)",
    "MATCH ANY SHORTEST (a)-[]-(b)-{1,3}(c)",
    "MATCH ANY SHORTEST (a)-{1,3}(b)-{1,2}(a)",
    "MATCH ANY SHORTEST (a WHERE a.name <> 'b')-{1,3}(b)",
    "MATCH ANY SHORTEST ((x)-[e]-(y) WHERE e.name <> 'ab1'){1,3}",
    "MATCH ANY SHORTEST (a)-[]-{1,3}(b)-[e]->(c WHERE e.name <> 'fg')",
    "MATCH ALL SHORTEST (a)-{1,2}(b WHERE b.name <> a.name)",
    # conditions over a group list: rows that end alike but hold other edges are not alike
    "MATCH ANY SHORTEST ((a)-[e]-{1,3}(b) WHERE 'ab1' IN [x IN e | x.name])",
    "MATCH SHORTEST 2 ((a)-[e]-{1,2}(b)-[f]-(c) WHERE f.name IN [x IN e | x.name])",
    "MATCH ANY SHORTEST (((x)-[e]-(y)){1,3} WHERE 'b' IN [z IN y | z.name])",
    "MATCH ANY SHORTEST (a)-[]-(m)-{1,3}(b WHERE b.name <> m.name)",
    "MATCH ANY SHORTEST (a)-[]-(m)-{1,2}(x)-[]-(m)",
    "MATCH ANY SHORTEST (a)-[]-(b)-[]-(c)-[]-(d)",
    "MATCH ANY SHORTEST ((a)-[]->(b) | (a)~[]~(b)){1,3}",
    "MATCH ANY SHORTEST (a)-[]->+(b)",
    "MATCH SHORTEST 2 GROUPS (a)-[]-*(b)",
    "MATCH ANY SHORTEST TRAIL (a)-[]-+(b)",
    "MATCH p = ANY SHORTEST (a)-{1,4}(b) RETURN a.name AS a, b.name AS b, p AS p",
    "MATCH ANY SHORTEST (a)-{1,3}(b), ANY 2 (b)-[]->{1,2}(c)",
    "MATCH (s {name: 'c'}) MATCH ANY SHORTEST (s)-{1,4}(t)",
    "MATCH (s WHERE s.name IN ['a', 'e']) MATCH SHORTEST 2 SIMPLE (s)-{1,4}(t)",
]


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_SHORTEST_BFS", "TORVEL_DISABLE_SEEDED_REPEAT",
                                    "TORVEL_DISABLE_REPEAT_UNROLL", "TORVEL_DISABLE_PINNED_SEARCH"])
def test_pruning_keeps_the_rows_and_their_order(db, monkeypatch, switch):
    conn = torvel.open(db)
    if switch:
        monkeypatch.setenv(switch, "")
    for query in SAME_ROWS:
        pruned, whole = both(conn, monkeypatch, "TORVEL_DISABLE_PATH_PRUNING", query, len)
        assert pruned == whole, query
        assert pruned[0] == "rows" and pruned[2] > 0, query


# A subquery in a prefixed pattern is a statement of its own: the prefix prunes none of its
# patterns. Below, the subquery's walks of two edges from d back to d are not ACYCLIC, and of
# its three walks from d to e only one is a shortest.
SUBQUERIES = [
    ("MATCH ACYCLIC (a)-[]->(b WHERE EXISTS { MATCH (b)-[]-{2,2}(z) WHERE z.name = b.name AND b.name = 'd' }) "
     "RETURN a.name AS a, b.name AS b",
     [("c", "d")]),
    ("MATCH ANY SHORTEST (a {name: 'c'})-[]->(b WHERE VALUE { MATCH (b)-[]-{1,2}(z {name: 'e'}) RETURN count(*) } = 3) "
     "RETURN a.name AS a, b.name AS b",
     [("c", "d")]),
]


@pytest.mark.parametrize("query,expected", SUBQUERIES)
def test_a_subquery_is_not_pruned_by_the_prefix_around_it(db, monkeypatch, query, expected):
    conn = torvel.open(db)
    assert sorted((r["a"], r["b"]) for r in conn.execute(query)) == expected
    pruned, whole = both(conn, monkeypatch, "TORVEL_DISABLE_PATH_PRUNING", query, len)
    assert pruned == whole
