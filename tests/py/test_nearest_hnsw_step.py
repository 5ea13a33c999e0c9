"""The HNSW search step: buffers reused between searches, layer-0 lists through an index and
prefetched rows, against the step without them (TORVEL_DISABLE_HNSW_FAST_STEP); the next list
and the rows fetched early and line by line, against each fetched in turn
(TORVEL_DISABLE_HNSW_EARLY_FETCH); and the split queues of discovered rows against plain heaps
(TORVEL_DISABLE_HNSW_SPLIT_QUEUE).

Every step must expand the same rows in the same order and give the same items with the same
distances, bit for bit: every query below runs each way and the rows are compared in order.
Enough queries run in one process that the marks' stamp wraps around; two attributes of
different row counts take turns, so a buffer sized for one serves the other; the per-anchor
and filtered roads keep several searches going and pull far past the lead.
"""
import json
import random
import warnings

import pytest
import torvel

import vector_sidecar as vs

N, DIM = 1200, 12
N_SMALL = 150


def make_vectors(rng, n, dim):
    rows = []
    for i in range(n):
        if i % 97 == 5:
            rows.append(list(rows[i - 3]))  # equal vectors: ties broken by row
        else:
            rows.append([round(rng.gauss(0.0, 1.0), 3) for _ in range(dim)])
    return rows


def make_graph(rng, n):
    """A layered graph: every row linked to its ring neighbours and a few random rows at layer
    0, one row in eight with an upper layer, and every 50th row without layers at all."""
    layers = []
    upper = [i for i in range(n) if i % 8 == 0]
    for i in range(n):
        if i % 50 == 49:
            layers.append([])
            continue
        l0 = sorted({(i + 1) % n, (i - 1) % n} | {rng.randrange(n) for _ in range(6)} - {i})
        row = [l0]
        if i % 8 == 0:
            row.append(sorted({rng.choice(upper) for _ in range(3)} - {i}))
            if i % 64 == 0:
                row.append(sorted({u for u in upper if u % 64 == 0 and u != i}))
        layers.append(row)
    return (64, layers)


def make_db(path):
    """The database of the tests below at `path`, opened, and the rows of emb."""
    rng = random.Random(2024)
    nodes = [{"id": f"i{i}", "labels": ["Item"], "props": {"id": i, "k": i % 7}} for i in range(N)]
    edges = [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"i{i}", f"i{(i * 7 + 3) % N}"], "directionality": "->"}
             for i in range(N)]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    fp = vs.fingerprint(N, N)
    emb = make_vectors(rng, N, DIM)
    vs.write(path, "emb", vs.encode("emb", dict(enumerate(emb)), fp, hnsw=make_graph(rng, N)))
    # Another attribute over fewer rows (every eighth node), cosine, with its own graph.
    small = {8 * i: v for i, v in enumerate(make_vectors(rng, N_SMALL, DIM))}
    vs.write(path, "cos", vs.encode("cos", small, fp, metric=vs.COSINE, hnsw=make_graph(rng, N_SMALL)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return torvel.open(path), emb


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    return make_db(str(tmp_path_factory.mktemp("step") / "g.gdb"))


SWITCHES = ("TORVEL_DISABLE_HNSW_FAST_STEP", "TORVEL_DISABLE_HNSW_SPLIT_QUEUE", "TORVEL_DISABLE_HNSW_EARLY_FETCH")
# The switches set for each road: every speed-up, each one left out, none.
ROADS = [(), ("TORVEL_DISABLE_HNSW_SPLIT_QUEUE",), ("TORVEL_DISABLE_HNSW_EARLY_FETCH",),
         ("TORVEL_DISABLE_HNSW_FAST_STEP",), SWITCHES]


def each_step(conn, monkeypatch, text, env):
    """The rows of `text` on every road of ROADS, in that order."""
    for key in ("TORVEL_VEC_STRATEGY", "TORVEL_VEC_SOURCE"):
        monkeypatch.delenv(key, raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    out = []
    for road in ROADS:
        for key in SWITCHES:
            if key in road:
                monkeypatch.setenv(key, "")
            else:
                monkeypatch.delenv(key, raising=False)
        out.append(conn.execute(text))
    for key in SWITCHES:
        monkeypatch.delenv(key, raising=False)
    return out


def both_steps(conn, monkeypatch, text, env):
    """The rows of `text` with every speed-up and without any, after checking that every road
    between gives them too."""
    rows = each_step(conn, monkeypatch, text, env)
    for road, got in zip(ROADS[1:], rows[1:]):
        assert got == rows[0], (road, text[:60])
    return rows[0], rows[-1]


def literal(v):
    return "[" + ", ".join(repr(x) for x in v) + "]"


HNSW = {"TORVEL_VEC_SOURCE": "hnsw"}
SHAPES = [
    # (query, environment): the plain stream, a long pull behind a filter, rows mode.
    ("MATCH (n:Item) NEAREST {k} n.{attr} TO {q} AS d RETURN n.id AS id, d", HNSW),
    ("MATCH (n:Item) WHERE n.k = 3 NEAREST {k} n.{attr} TO {q} AS d RETURN n.id AS id, d", HNSW),
    ("MATCH (n:Item)-[:R]->(m:Item) NEAREST {k} ROWS m.{attr} TO {q} AS d RETURN n.id AS id, m.id AS m, d",
     HNSW | {"TORVEL_VEC_STRATEGY": "interleave"}),
]


@pytest.mark.parametrize("text,env", SHAPES)
def test_both_steps_give_the_same_rows_over_many_queries(conn, monkeypatch, text, env):
    c, emb = conn
    rng = random.Random(7)
    # 300 queries per shape: the marks' stamp (one byte) wraps around within the module.
    for i in range(300):
        attr = "emb" if i % 3 else "cos"
        base = emb[rng.randrange(N)]
        q = literal([round(x + rng.gauss(0.0, 0.4), 4) for x in base])
        k = (1, 10, 40, 200)[i % 4]
        fast, slow = both_steps(c, monkeypatch, text.format(k=k, attr=attr, q=q), env)
        assert fast == slow, (i, attr, k)
        assert fast, (i, attr, k)


@pytest.mark.parametrize("k", [300, 700, N])
def test_long_pulls_give_the_same_rows_on_every_road(conn, monkeypatch, k):
    # Far past the lead: the queues of discovered rows pass their heap's limit, spill to the
    # pile and are refilled from it many times; the filter keeps one row in seven.
    c, emb = conn
    rng = random.Random(k)
    for text in ("MATCH (n:Item) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d",
                 "MATCH (n:Item) WHERE n.k = 5 NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"):
        for _ in range(3):
            q = literal([round(x + rng.gauss(0.0, 0.4), 4) for x in emb[rng.randrange(N)]])
            fast, slow = both_steps(c, monkeypatch, text.format(k=k, q=q), HNSW)
            assert fast == slow
            assert len(fast) > 100


@pytest.mark.parametrize("strategy", ["post", "interleave", "memo"])
def test_both_steps_agree_when_every_anchor_searches_with_its_own_vector(conn, monkeypatch, strategy):
    c, _ = conn
    text = ("MATCH (a:Item)-[:R]->(m:Item) WHERE a.k = {j} NEAREST 3 m.emb TO VECTOR(a, 'emb') AS d "
            "RETURN a.id AS a, m.id AS m, d")
    for j in range(7):
        fast, slow = both_steps(c, monkeypatch, text.format(j=j), HNSW | {"TORVEL_VEC_STRATEGY": strategy})
        assert fast == slow, (strategy, j)
        assert fast, (strategy, j)



def test_marks_of_an_earlier_search_never_count_once_the_stamp_wraps(conn, monkeypatch):
    # Searches of the small attribute mark rows below N_SMALL only: a search of emb, a run of
    # them, then emb again. Whatever the stamp's phase, a run of about 255 searches brings it
    # back to the value the first emb search used; the second must still see no row marked.
    c, emb = conn
    q = literal(emb[600])
    text = "MATCH (n:Item) NEAREST 10 n.{attr} TO {q} AS d RETURN n.id AS id, d"
    monkeypatch.setenv("TORVEL_VEC_SOURCE", "hnsw")
    monkeypatch.delenv("TORVEL_DISABLE_HNSW_FAST_STEP", raising=False)
    want = both_steps(c, monkeypatch, text.format(attr="emb", q=q), HNSW)[1]
    small = text.format(attr="cos", q=literal(emb[8]))
    for gap in range(250, 259):
        assert c.execute(text.format(attr="emb", q=q)) == want
        for _ in range(gap):
            c.execute(small)
        assert c.execute(text.format(attr="emb", q=q)) == want, gap


PENDING_SHAPES = [
    ("MATCH (n:Item) NEAREST 40 n.{attr} TO {q} AS d RETURN n.id AS id, n.k AS k, d", HNSW),
    ("MATCH (n:Item) WHERE n.k = 100 NEAREST 25 n.{attr} TO {q} AS d RETURN n.id AS id, d", HNSW),
    ("MATCH (n:Item) WHERE n.k = 3 NEAREST 25 n.{attr} TO {q} AS d RETURN n.id AS id, d",
     HNSW | {"TORVEL_VEC_STRATEGY": "pre"}),
    ("MATCH (n:Item)-[:R]->(m:Item) WHERE m.k = 100 NEAREST 10 n.{attr} TO {q} AS d RETURN n.id AS id, d",
     HNSW | {"TORVEL_VEC_STRATEGY": "interleave"}),
]


def agree_on_every_road(c, emb, monkeypatch, seed, rows=True):
    rng = random.Random(seed)
    for text, env in PENDING_SHAPES:
        for attr in ("emb", "cos"):
            q = literal([round(x + rng.gauss(0.0, 0.4), 4) for x in emb[rng.randrange(N)]])
            fast, slow = both_steps(c, monkeypatch, text.format(attr=attr, q=q), env)
            assert fast == slow, (text, attr)
            assert bool(fast) == rows, (text, attr)


def test_every_road_agrees_over_pending_changes(tmp_path, monkeypatch):
    # Changed nodes are matched by their pending values: the walk is the same, the rows kept
    # differ, on every road alike. Once nodes are inserted or deleted the vectors no longer
    # describe the graph and every road gives nothing.
    c, emb = make_db(str(tmp_path / "pending.gdb"))
    c.execute("MATCH (n:Item) WHERE n.k = 4 SET n.k = 100")
    c.execute("MATCH (n:Item) WHERE n.k = 1 SET n.k = 3")
    agree_on_every_road(c, emb, monkeypatch, 1)
    c.execute("INSERT (:Item {id: 5000, k: 100})")
    c.execute("MATCH (n:Item) WHERE n.k = 2 DETACH DELETE n")
    agree_on_every_road(c, emb, monkeypatch, 4, rows=False)


def test_every_road_agrees_after_save(tmp_path, monkeypatch):
    # A save that keeps the counts keeps the sidecars: the saved values are matched.
    path = str(tmp_path / "saved.gdb")
    c, emb = make_db(path)
    c.execute("MATCH (n:Item) WHERE n.k = 4 SET n.k = 100")
    c.save()
    agree_on_every_road(c, emb, monkeypatch, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        agree_on_every_road(torvel.open(path), emb, monkeypatch, 3)
