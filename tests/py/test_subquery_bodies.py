"""A subquery body is optimized as a query of its own: its property maps and constant tests
reach its node scans (the label's index looks the constant up) as they do at the top. Every
query here gives the rows it gives with the body run as written
(TORVEL_DISABLE_SUBQUERY_OPTIMIZE): EXISTS, NOT EXISTS and VALUE, correlated or not, nested,
with OPTIONAL parts, path searches, bounded repetitions and first rows, under pending changes
and after a save."""
import json

import torvel
from both_ways import as_is, switches_agree

N = 400

QUERIES = [
    "MATCH (x:P {i: 3}) RETURN VALUE { MATCH (b:P {i: 7}) RETURN count(*) AS c } AS c",
    "MATCH (x:P) WHERE x.i < 30 RETURN x.i AS i, VALUE { MATCH (x)-[:R]->(b:P) WHERE b.g = 2 RETURN count(*) AS c } AS c "
    "ORDER BY i",
    "MATCH (x:P) WHERE EXISTS { MATCH (x)-[:R]->(b:P {i: 7}) } RETURN x.i AS i ORDER BY i",
    "MATCH (x:P) WHERE NOT EXISTS { MATCH (x)-[:R]->(b:P) WHERE b.i > 390 } AND x.i < 50 RETURN count(*) AS c",
    "MATCH (x:P) WHERE x.i < 20 RETURN x.i AS i, VALUE { MATCH (x)-[:R]->(b:P) RETURN b.i AS b } AS first ORDER BY i",
    "MATCH (x:P) WHERE x.i < 20 RETURN x.i AS i, VALUE { MATCH (x)-[:R]->(b)-[:R]->(c:P) WHERE c.i >= 100 "
    "RETURN c.i AS c ORDER BY c DESC LIMIT 1 } AS top ORDER BY i",
    "MATCH (x:P) WHERE x.i < 20 RETURN x.i AS i, VALUE { MATCH (x)-[:R]->{1,3}(b:P {g: 1}) RETURN count(*) AS c } AS c "
    "ORDER BY i",
    "MATCH (x:P) WHERE x.i < 20 RETURN x.i AS i, VALUE { MATCH (x)-[:R]->(b:P) OPTIONAL MATCH (b)-[:R]->(c:P {g: 3}) "
    "RETURN count(c) AS c } AS c ORDER BY i",
    "MATCH (x:P) WHERE x.i < 20 RETURN x.i AS i, VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:P {i: 9}) "
    "RETURN max(path_length(p)) AS l } AS l ORDER BY i",
    "MATCH (x:P) WHERE x.i < 20 AND EXISTS { MATCH (x)-[:R]->(b:P) WHERE EXISTS { MATCH (b)-[:R]->(c:P {i: 5}) } } "
    "RETURN x.i AS i ORDER BY i",
    "MATCH (x:P) WHERE x.i < 10 RETURN x.i AS i, VALUE { MATCH (b:P) WHERE b.i = x.i + 1 RETURN b.g AS g } AS g "
    "ORDER BY i",
    "MATCH (x:P)-[:R]->(y:P) WHERE x.i < 15 RETURN x.i AS x, y.i AS y, EXISTS { MATCH (y)-[:R]->(x) } AS back "
    "ORDER BY x, y",
    "MATCH (x:P) WHERE x.i < 15 RETURN x.g AS g, sum(VALUE { MATCH (x)-[:R]->(b:P {g: 0}) RETURN count(*) AS c }) AS s "
    "GROUP BY x.g ORDER BY g",
    "MATCH (x:P) WHERE x.i < 15 RETURN x.i AS i ORDER BY VALUE { MATCH (x)-[:R]->(b:P) RETURN max(b.i) AS m } DESC, i",
    # Errors and NULLs as before: a body whose test cannot be compared, and one that finds nothing.
    "MATCH (x:P {i: 3}) RETURN VALUE { MATCH (b:P {i: 'seven'}) RETURN count(*) AS c } AS c",
    "MATCH (x:P {i: 3}) RETURN VALUE { MATCH (b:P {i: 100000}) RETURN b.i AS b } AS b",
]

CHANGES = [
    "INSERT (:P {i: 1000, g: 2})",
    "MATCH (a:P {i: 3}), (b:P {i: 7}) INSERT (a)-[:R]->(b), (b)-[:R]->(a)",
    "MATCH (a:P {i: 7}) SET a.i = 2007",
    "MATCH (a:P {i: 5})-[e:R]->() DELETE e",
    "MATCH (a:P {i: 9}) DETACH DELETE a",
]


def graph():
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"i": i, "g": i % 4}} for i in range(N)]
    edges = [{"id": f"e{j}", "labels": ["R"], "endpoints": [f"n{(j * 7) % N}", f"n{(j * 13 + 5) % N}"],
              "directionality": "->"} for j in range(3 * N)]
    return {"nodes": nodes, "edges": edges}


def test_optimized_bodies_give_the_rows_of_bodies_as_written(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, ["TORVEL_DISABLE_SUBQUERY_OPTIMIZE"], QUERIES, CHANGES, as_is)


def shortest_lengths(target):
    """The least number of edges (one or more) from each node to `target`, by a walk over the
    graph's edges; None where none reaches it."""
    succ = {}
    for e in graph()["edges"]:
        succ.setdefault(e["endpoints"][0], []).append(e["endpoints"][1])
    out = {}
    for i in range(N):
        seen, frontier, depth = set(), succ.get(f"n{i}", []), 1
        out[i] = None
        while frontier:
            if f"n{target}" in frontier:
                out[i] = depth
                break
            seen.update(frontier)
            frontier = list({m for n in frontier for m in succ.get(n, []) if m not in seen})
            depth += 1
    return out


def test_searches_in_bodies_keep_the_tests_of_their_ends(tmp_path, monkeypatch):
    """The far end's test holds however it is written and whether or not the body is optimized
    (a property map, a WHERE on the node, a test that reads the outer row), for the search run
    per outer row and the search run once over every row."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    want = shortest_lengths(9)
    assert sum(v is not None for v in want.values()) > 20  # not vacuous
    for far in ("(b:P {i: 9})", "(b:P WHERE b.i = 9)", "(b:P WHERE b.i = x.g - x.g + 9)"):
        query = (f"MATCH (x:P) RETURN x.i AS i, VALUE {{ MATCH p = ANY SHORTEST (x)-[:R]->+{far} "
                 "RETURN max(path_length(p)) AS l } AS l")
        for switches in ([], ["TORVEL_DISABLE_SUBQUERY_OPTIMIZE"], ["TORVEL_DISABLE_SUBQUERY_SEARCH_PIN"]):
            with monkeypatch.context() as m:
                for s in switches:
                    m.setenv(s, "1")
                got = {r["i"]: r["l"] for r in conn.execute(query)}
            assert got == want, (far, switches)
