"""NEAREST through Connection.execute: results, the statistics line, settings."""
import json
import warnings

import pytest
import torvel

import vector_sidecar as vs

# Distances from (1, 0), squared Euclidean: a 0, c 0.125, e 0.5, f 1, b 2, d 4.
ITEMS = {"a": [1.0, 0.0], "b": [0.0, 1.0], "c": [0.75, 0.25], "d": [-1.0, 0.0], "e": [0.5, 0.5],
         "f": [2.0, 0.0]}
GRAPH = {
    "nodes": [{"id": k, "labels": ["Item"], "props": {"name": k}} for k in ITEMS]
    + [{"id": "t1", "labels": ["Tag"], "props": {"name": "t1"}},
       {"id": "t2", "labels": ["Tag"], "props": {"name": "t2"}}],
    "edges": [{"id": f"h{i}", "labels": ["HAS"], "endpoints": [s, t], "directionality": "->"}
              for i, (s, t) in enumerate([("a", "t1"), ("c", "t1"), ("c", "t2"), ("e", "t2"), ("b", "t2")])],
}
ROWS = {i: v for i, v in enumerate(ITEMS.values())}
# Every row linked to every other: the walk reaches the whole set.
FULL = (0, [[[o for o in range(6) if o != r]] for r in range(6)])


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    fp = vs.fingerprint(8, 5)
    vs.write(path, "emb", vs.encode("emb", ROWS, fp, hnsw=FULL))
    vs.write(path, "flat", vs.encode("flat", ROWS, fp))
    return torvel.open(path)


def run(conn, q):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return conn.execute(q)


def test_nearest_rows_ascend_by_distance(conn):
    got = run(conn, "MATCH (n:Item) NEAREST 2 n.emb TO [1.0, 0.0] AS d RETURN n.name AS name, d")
    assert got == [{"name": "a", "d": 0.0}, {"name": "c", "d": 0.125}]
    assert all(type(r["d"]) is float for r in got)
    assert run(conn, "MATCH (n:Item) NEAREST 0 n.emb TO [1.0, 0.0] RETURN n.name") == []


@pytest.mark.parametrize("query, note", [
    ("MATCH (n:Item) NEAREST 2 n.nope TO [1, 0] RETURN n.name", "no vector attribute `nope` loaded"),
    ("MATCH (n:Item) NEAREST 2 n.emb TO [1, 0, 0] RETURN n.name",
     "vector attribute `emb` has dimension 2, query vector has 3"),
    ("MATCH (n:Item) NEAREST 2 n.emb TO [1, 'x'] RETURN n.name",
     "NEAREST ... TO must be a vector (a list of numbers), got a list containing non-numbers"),
])
def test_a_clause_that_cannot_run_gives_no_rows_and_a_note(conn, capfd, monkeypatch, query, note):
    monkeypatch.setenv("TORVEL_DEBUG_VEC", "1")
    capfd.readouterr()
    assert run(conn, query) == []
    err = capfd.readouterr().err
    assert err.startswith("vsearch arm=none accepted=0 ")
    assert err.endswith(f" fallback={note}\n")


@pytest.mark.parametrize("query, got", [
    ("MATCH (n:Item) NEAREST 2 n.emb TO 3 RETURN n.name", "int"),
    ("MATCH (n:Item) NEAREST 2 n.emb TO 'x' RETURN n.name", "str"),
    ("MATCH (n:Item) NEAREST 2 n.emb TO n.name RETURN n.name", "str"),
    ("MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 1 n.emb TO t.name RETURN n.name", "str"),
])
def test_a_query_vector_that_cannot_be_a_list_is_a_type_error(conn, query, got):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as e:
            conn.execute(query)
    assert str(e.value) == f"Type error: NEAREST ... TO expects a vector (a list of numbers), got {got}"
    # With another error the message lists both, in the order found.
    with pytest.raises(ValueError, match="^Type error: NEAREST ... TO expects a vector .*; Variable x not found"):
        run(conn, "MATCH (n:Item) NEAREST 2 n.emb TO 3 RETURN x")


def test_k_counts_nodes_by_default_and_rows_with_rows(conn):
    q = "MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 {} n.emb TO [1, 0] RETURN n.name AS n, t.name AS t"
    assert run(conn, q.format("")) == [{"n": "a", "t": "t1"}, {"n": "c", "t": "t1"}, {"n": "c", "t": "t2"}]
    assert run(conn, q.format("ROWS")) == [{"n": "a", "t": "t1"}, {"n": "c", "t": "t1"}]


@pytest.mark.parametrize("strategy, source, attr, arm, note", [
    (None, None, "emb", "post+hnsw", None),
    (None, "localsort", "emb", "post+localsort", None),
    (None, "globalsort", "emb", "post+globalsort", None),
    (None, None, "flat", "post+globalsort", None),
    ("PRE", None, "emb", "post+hnsw", "pre needs a single non-optional, non-selective match"),
    ("interleave", "local", "emb", "post+localsort", "interleave needs a single non-optional, non-selective match"),
])
def test_every_setting_gives_the_same_rows(conn, capfd, monkeypatch, strategy, source, attr, arm, note):
    for name, value in (("TORVEL_VEC_STRATEGY", strategy), ("TORVEL_VEC_SOURCE", source)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    monkeypatch.setenv("TORVEL_DEBUG_VEC", "")
    q = (f"MATCH (n:Item) OPTIONAL MATCH (n)-[:HAS]->(t:Tag) NEAREST 3 n.{attr} TO [1, 0] AS d "
         "RETURN n.name AS n, t.name AS t, d")
    capfd.readouterr()
    assert run(conn, q) == [{"n": "a", "t": "t1", "d": 0.0}, {"n": "c", "t": "t1", "d": 0.125},
                            {"n": "c", "t": "t2", "d": 0.125}, {"n": "e", "t": "t2", "d": 0.5}]
    line = capfd.readouterr().err
    assert line.startswith(f"vsearch arm={arm} accepted=4 ")
    assert line.endswith(f" fallback={note}\n" if note else " anchor_groups=0\n")


@pytest.mark.parametrize("query, arm", [
    # A lone node pattern is no join: the pre-filter's runs decline and the post-filter answers.
    ("MATCH (n:Item) NEAREST 3 n.emb TO [1, 0] AS d RETURN n.name AS n, d", "post+hnsw"),
    ("MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0] AS d RETURN n.name AS n, t.name AS t, d",
     "pre+hnsw"),
    ("MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 ROWS n.emb TO [1, 0] AS d RETURN n.name AS n, t.name AS t, d",
     "pre+hnsw"),
])
def test_the_pre_filter_runs_through_the_join_and_agrees_with_post(conn, capfd, monkeypatch, query, arm):
    monkeypatch.delenv("TORVEL_VEC_SOURCE", raising=False)
    monkeypatch.delenv("TORVEL_VEC_STRATEGY", raising=False)
    post = run(conn, query)
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", "pre")
    monkeypatch.setenv("TORVEL_DEBUG_VEC", "")
    capfd.readouterr()
    assert run(conn, query) == post
    assert capfd.readouterr().err.startswith(f"vsearch arm={arm} ")


def test_pending_label_changes_are_ranked(conn):
    # A node that loses the label leaves the candidates; one given it without a vector never ranks.
    run(conn, "MATCH (n:Item {name: 'a'}) REMOVE n:Item")
    run(conn, "MATCH (t:Tag {name: 't1'}) SET t:Item")
    got = run(conn, "MATCH (n:Item) NEAREST 3 n.emb TO [1.0, 0.0] AS d RETURN n.name AS name, d")
    assert got == [{"name": "c", "d": 0.125}, {"name": "e", "d": 0.5}, {"name": "f", "d": 1.0}]


def test_sidecars_read_in_place_or_copied_answer_alike(tmp_path):
    # The arrays of a sidecar start 36 bytes plus the name's length into the file: names of one
    # to four bytes put them at every 4-byte alignment, read in place (aligned) or copied.
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    fp = vs.fingerprint(8, 5)
    names = ["v", "vv", "vvv", "vvvv"]
    for name in names:
        vs.write(path, name, vs.encode(name, ROWS, fp, metric=vs.COSINE if name == "vv" else vs.L2, hnsw=FULL))
        vs.write(path, name + "_l2", vs.encode(name + "_l2", ROWS, fp, hnsw=FULL))
    conn = torvel.open(path)
    for to in ("[1.0, 0.0]", "[0.1, 0.9]", "[-2, 1]"):
        answers = [run(conn, f"MATCH (n:Item) NEAREST 4 n.{a}_l2 TO {to} AS d RETURN n.name AS name, d")
                   for a in names]
        assert len(answers[0]) == 4 and all(a == answers[0] for a in answers), to
        flat = run(conn, f"MATCH (n:Item) NEAREST 4 n.{names[2]} TO {to} AS d RETURN n.name AS name, d")
        assert flat == answers[0]
    vectors = [run(conn, f"MATCH (n:Item) RETURN VECTOR(n, '{a}') AS v ORDER BY n.name") for a in names]
    assert vectors[0][0]["v"] == [1.0, 0.0] and all(v == vectors[0] for v in vectors)
