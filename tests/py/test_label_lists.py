"""Label tests over many elements: past a few thousand tests of one label in a run, the label's
list answers them. Every answer must be the one the element's own labels give, pending label
changes included."""
import json
import warnings

import pytest
import torvel

N_NODES, N_EDGES = 1500, 6000


def labels_of_node(i):
    return [["A"], ["B"], ["A", "B"], []][i % 4]


def labels_of_edge(j):
    return [["R"], ["S"], ["R", "S"]][j % 3]


def endpoints(j):
    return (j * 7) % N_NODES, (j * 13 + 1) % N_NODES


@pytest.fixture(params=["triejoin", "adjacency"])
def conn(tmp_path, request, monkeypatch):
    if request.param == "adjacency":
        monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    graph = {
        "nodes": [{"id": f"n{i}", "labels": labels_of_node(i), "props": {"k": i, "m5": i % 5 == 0, "m7": i % 7 == 0}} for i in range(N_NODES)],
        "edges": [{"id": f"e{j}", "labels": labels_of_edge(j), "endpoints": [f"n{s}", f"n{t}"],
                   "directionality": "->", "props": {"k": j, "m11": j % 11 == 0}}
                  for j in range(N_EDGES) for s, t in [endpoints(j)]],
    }
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph))
    return torvel.open(path)


def expected(node_labels, edge_labels, a_label, e_label, b_label):
    out = []
    for j in range(N_EDGES):
        s, t = endpoints(j)
        if e_label in edge_labels[j] and a_label in node_labels[s] and (b_label is None or b_label in node_labels[t]):
            out.append(j)
    return sorted(out)


def check(conn, node_labels, edge_labels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for a, e, b in [("A", "R", None), ("B", "S", "A"), ("A", "S", "B")]:
            bpat = f"(b:{b})" if b else "(b)"
            rows = conn.execute(f"MATCH (a:{a})-[e:{e}]->{bpat} RETURN e.k AS k")
            want = expected(node_labels, edge_labels, a, e, b)
            assert sorted(r["k"] for r in rows) == want, (a, e, b)
            # From the other end, so the labelled start is tested node by node.
            rows = conn.execute(f"MATCH {bpat}<-[e:{e}]-(a:{a}) RETURN e.k AS k")
            assert sorted(r["k"] for r in rows) == want, (a, e, b)
            # One search from each bound start: the far end's label is tested a few nodes a
            # search, thousands over the query.
            rows = conn.execute(f"MATCH (a:{a}) OPTIONAL MATCH (a)-[e:{e}]->{bpat} RETURN a.k AS a, count(e) AS n "
                                "GROUP BY a.k")
            per_start = {i: 0 for i in range(N_NODES) if a in node_labels[i]}
            for j in want:
                per_start[endpoints(j)[0]] += 1
            assert {r["a"]: r["n"] for r in rows} == per_start, (a, e, b)


def test_label_tests_agree_with_the_elements_labels(conn):
    node_labels = [set(labels_of_node(i)) for i in range(N_NODES)]
    edge_labels = [set(labels_of_edge(j)) for j in range(N_EDGES)]
    check(conn, node_labels, edge_labels)
    # Pending changes: labels taken and given, on nodes and edges.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn.execute("MATCH (n) WHERE n.m5 = true REMOVE n:A")
        conn.execute("MATCH (n) WHERE n.m7 = true SET n:B")
        conn.execute("MATCH ()-[e]->() WHERE e.m11 = true SET e:S")
    for i in range(N_NODES):
        if i % 5 == 0:
            node_labels[i].discard("A")
        if i % 7 == 0:
            node_labels[i].add("B")
    for j in range(N_EDGES):
        if j % 11 == 0:
            edge_labels[j].add("S")
    check(conn, node_labels, edge_labels)
